// Control calls of the stand-in host libraries, for host programs and tests. The module
// never calls these; it sees only the services declared in host/host.h.
#ifndef KF_STANDIN_HOST_CONTROL_H
#define KF_STANDIN_HOST_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- memory handles (core library) ----
typedef enum KfHostOp { kHostOpAlloc = 1, kHostOpLock, kHostOpUnlock, kHostOpFree } KfHostOp;

typedef struct KfHostCall {
  KfHostOp op;
  uint64_t handle;   // the handle handed out (alloc) or passed in
  uint32_t size;     // alloc only: the size asked for
  int32_t result;    // free only: the answer given
} KfHostCall;

// Handles allocated and not yet freed, and locks not yet unlocked, over all threads.
uint64_t KfHostOutstandingHandles(void);
uint64_t KfHostOutstandingLocks(void);
// Bytes held by outstanding handles, and the largest single allocation asked for since
// the last reset (so tests can prove that no header makes the module ask for much).
uint64_t KfHostOutstandingBytes(void);
uint64_t KfHostLargestAlloc(void);
// Make the n-th SYSNativeAlloc from now (1 = the next one) answer 0; 0 disarms.
void KfHostFailAllocAt(uint32_t n);
// Make the n-th SYSNativeLock from now answer null; 0 disarms.
void KfHostFailLockAt(uint32_t n);
// Refuse every allocation larger than this many bytes (0: no limit, the default).
void KfHostSetAllocLimit(uint64_t bytes);
// Asks gate(size, context) before every SYSNativeAlloc of the calling thread, after the
// armed failures and the limit; an answer of 0 refuses the allocation. A null gate
// removes it. This is how a host program bounds what each document may borrow.
typedef int (*KfHostAllocGate)(uint32_t size, void* context);
void KfHostSetAllocGate(KfHostAllocGate gate, void* context);
// Test aids, both off until turned on: fresh blocks filled with 0xA5 (so nothing may rely
// on them being zero), and the per-thread call log below.
void KfHostSetFillPattern(int on);
void KfHostSetCallLog(int on);
// Call log of the calling thread while it is on, kept up to 4096 entries.
uint32_t KfHostCallCount(void);
int KfHostCallAt(uint32_t index, KfHostCall* out);
void KfHostClearCalls(void);
// Clears the log, the largest-allocation mark, the armed failures and this thread's gate
// (not the handles, nor the test aids).
void KfHostReset(void);

// ---- options (utility library) ----
// Option 112 answers this value once set; "not available" again after the clear. When
// nothing was set, the environment variable KF_HOST_OPTION_112 gives the value if present.
void KfHostSetOption112(uint32_t kib);
void KfHostClearOption112(void);
// Arguments of the last UTGetGlobalOption call on this thread, and the number of calls.
typedef struct KfOptionCall {
  int32_t option;
  uint32_t lengthIn;   // *length as the caller passed it
  uint32_t size;       // the fourth argument
  int32_t answer;
} KfOptionCall;
uint32_t KfHostOptionCallCount(void);
KfOptionCall KfHostLastOptionCall(void);

#ifdef __cplusplus
}
#endif

#endif

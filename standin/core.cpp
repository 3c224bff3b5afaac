// Stand-in for the host framework's core library: the memory-handle service. Handles are
// real heap blocks behind opaque, never-reused 64-bit numbers, so a leak, a double free,
// a free of a locked handle or a use of an unknown handle is seen and counted.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/host.h"
#include "standin/host_control.h"

namespace {

struct Block {
  void* memory;
  uint32_t size;
  uint32_t locks;
};

std::mutex gMutex;
// Destroyed at exit like any static, so memcheck finds nothing of the stand-in left over.
// Nothing allocates after main returns: host programs end their documents first.
std::unordered_map<uint64_t, Block>& Blocks() {
  static std::unordered_map<uint64_t, Block> blocks;
  return blocks;
}
uint64_t gNextHandle = 0x5100000000000001ull;  // far from small integers and pointers
uint64_t gOutstandingLocks = 0;
uint64_t gOutstandingBytes = 0;
std::atomic<uint64_t> gLargestAlloc{0};
std::atomic<uint64_t> gAllocLimit{0};
// Test aids, off unless a control call turns them on: a host program pays for neither.
std::atomic<bool> gFillPattern{false};
std::atomic<bool> gCallLog{false};

constexpr uint32_t kLogCapacity = 4096;
thread_local KfHostCall tLog[kLogCapacity];
thread_local uint32_t tLogCount = 0;
thread_local uint32_t tFailAllocAt = 0;
thread_local uint32_t tFailLockAt = 0;
thread_local KfHostAllocGate tGate = nullptr;
thread_local void* tGateContext = nullptr;

void Record(KfHostOp op, uint64_t handle, uint32_t size, int32_t result) {
  if (!gCallLog.load(std::memory_order_relaxed)) return;
  if (tLogCount < kLogCapacity) tLog[tLogCount] = KfHostCall{op, handle, size, result};
  ++tLogCount;
}

}  // namespace

extern "C" {

HostHandle SYSNativeAlloc(uint32_t size) {
  uint64_t seen = gLargestAlloc.load();
  while (size > seen && !gLargestAlloc.compare_exchange_weak(seen, size)) {
  }
  bool fail = false;
  if (tFailAllocAt != 0 && --tFailAllocAt == 0) fail = true;
  uint64_t limit = gAllocLimit.load();
  if (limit != 0 && size > limit) fail = true;
  if (!fail && tGate != nullptr && tGate(size, tGateContext) == 0) fail = true;
  void* memory = fail ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    Record(kHostOpAlloc, 0, size, 0);
    return 0;
  }
  // Fresh blocks are poisoned when the tests ask, so nothing may rely on them being zero.
  if (gFillPattern.load(std::memory_order_relaxed)) std::memset(memory, 0xA5, size == 0 ? 1 : size);
  std::lock_guard<std::mutex> lock(gMutex);
  uint64_t handle = gNextHandle++;
  Blocks()[handle] = Block{memory, size, 0};
  gOutstandingBytes += size;
  Record(kHostOpAlloc, handle, size, 0);
  return handle;
}

void* SYSNativeLock(HostHandle handle) {
  Record(kHostOpLock, handle, 0, 0);
  if (tFailLockAt != 0 && --tFailLockAt == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = Blocks().find(handle);
  if (it == Blocks().end()) return nullptr;
  ++it->second.locks;
  ++gOutstandingLocks;
  return it->second.memory;
}

void SYSNativeUnlock(HostHandle handle) {
  Record(kHostOpUnlock, handle, 0, 0);
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = Blocks().find(handle);
  if (it == Blocks().end() || it->second.locks == 0) return;
  --it->second.locks;
  --gOutstandingLocks;
}

int32_t SYSNativeFree(HostHandle handle) {
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = Blocks().find(handle);
    if (it == Blocks().end()) {
      result = 1;  // unknown, or freed before
    } else if (it->second.locks != 0) {
      result = 2;  // still locked: refused, the block stays
    } else {
      gOutstandingBytes -= it->second.size;
      std::free(it->second.memory);
      Blocks().erase(it);
    }
  }
  Record(kHostOpFree, handle, 0, result);
  return result;
}

uint64_t KfHostOutstandingHandles(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  return Blocks().size();
}
uint64_t KfHostOutstandingLocks(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gOutstandingLocks;
}
uint64_t KfHostOutstandingBytes(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gOutstandingBytes;
}
uint64_t KfHostLargestAlloc(void) { return gLargestAlloc.load(); }
void KfHostFailAllocAt(uint32_t n) { tFailAllocAt = n; }
void KfHostFailLockAt(uint32_t n) { tFailLockAt = n; }
void KfHostSetAllocLimit(uint64_t bytes) { gAllocLimit.store(bytes); }
void KfHostSetAllocGate(KfHostAllocGate gate, void* context) {
  tGate = gate;
  tGateContext = context;
}
void KfHostSetFillPattern(int on) { gFillPattern.store(on != 0); }
void KfHostSetCallLog(int on) { gCallLog.store(on != 0); }
uint32_t KfHostCallCount(void) { return tLogCount < kLogCapacity ? tLogCount : kLogCapacity; }
int KfHostCallAt(uint32_t index, KfHostCall* out) {
  if (index >= KfHostCallCount()) return 0;
  *out = tLog[index];
  return 1;
}
void KfHostClearCalls(void) { tLogCount = 0; }
void KfHostReset(void) {
  tLogCount = 0;
  tFailAllocAt = 0;
  tFailLockAt = 0;
  tGate = nullptr;
  tGateContext = nullptr;
  gLargestAlloc.store(0);
  gAllocLimit.store(0);
}

}  // extern "C"

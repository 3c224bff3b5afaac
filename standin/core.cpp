// Stand-in for the host framework's core library: the memory-handle service. Handles are
// real heap blocks behind opaque, never-reused 64-bit numbers, so a leak, a double free,
// a free of a locked handle or a use of an unknown handle is seen and counted.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "standin/host_control.h"

namespace {

struct Block {
  void* memory;
  uint32_t size;
  uint32_t locks;
};

// The blocks by handle: a hash table whose entries and buckets come from calloc, each
// call checked, so that a heap with no room fails the allocation that needed it. (A
// standard container would throw std::bad_alloc, and this library, built without
// exceptions, would pass it on with gMutex still held: every later call would wait
// forever.) Used under gMutex only.
class BlockTable {
 public:
  ~BlockTable() {  // at exit, like any static, so memcheck finds nothing left over
    for (size_t b = 0; b < buckets_; ++b)
      for (Entry* e = table_[b]; e != nullptr;) {
        Entry* next = e->next;
        std::free(e);
        e = next;
      }
    std::free(table_);
  }
  // False, with nothing changed, when the heap has no room for the entry.
  bool Insert(uint64_t handle, const Block& block) {
    if (count_ >= buckets_ * 2) Grow();  // a table that cannot grow still works, slower
    if (buckets_ == 0) return false;
    auto* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (entry == nullptr) return false;
    entry->handle = handle;
    entry->block = block;
    Entry*& head = table_[handle % buckets_];
    entry->next = head;
    head = entry;
    ++count_;
    return true;
  }
  Block* Find(uint64_t handle) {
    if (buckets_ == 0) return nullptr;
    for (Entry* e = table_[handle % buckets_]; e != nullptr; e = e->next)
      if (e->handle == handle) return &e->block;
    return nullptr;
  }
  void Erase(uint64_t handle) {
    if (buckets_ == 0) return;
    for (Entry** at = &table_[handle % buckets_]; *at != nullptr; at = &(*at)->next)
      if ((*at)->handle == handle) {
        Entry* gone = *at;
        *at = gone->next;
        std::free(gone);
        --count_;
        return;
      }
  }
  size_t size() const { return count_; }

 private:
  struct Entry {
    uint64_t handle;
    Block block;
    Entry* next;
  };
  void Grow() {
    size_t buckets = buckets_ == 0 ? 64 : buckets_ * 4;
    auto** table = static_cast<Entry**>(std::calloc(buckets, sizeof(Entry*)));
    if (table == nullptr) return;
    for (size_t b = 0; b < buckets_; ++b)
      for (Entry* e = table_[b]; e != nullptr;) {
        Entry* next = e->next;
        e->next = table[e->handle % buckets];
        table[e->handle % buckets] = e;
        e = next;
      }
    std::free(table_);
    table_ = table;
    buckets_ = buckets;
  }
  Entry** table_ = nullptr;
  size_t buckets_ = 0, count_ = 0;
};

std::mutex gMutex;
// Nothing allocates after main returns: host programs end their documents first.
BlockTable& Blocks() {
  static BlockTable blocks;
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
  std::unique_lock<std::mutex> lock(gMutex);
  uint64_t handle = gNextHandle;
  if (!Blocks().Insert(handle, Block{memory, size, 0})) {
    lock.unlock();
    std::free(memory);
    Record(kHostOpAlloc, 0, size, 0);
    return 0;
  }
  ++gNextHandle;
  gOutstandingBytes += size;
  Record(kHostOpAlloc, handle, size, 0);
  return handle;
}

void* SYSNativeLock(HostHandle handle) {
  Record(kHostOpLock, handle, 0, 0);
  if (tFailLockAt != 0 && --tFailLockAt == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  Block* block = Blocks().Find(handle);
  if (block == nullptr) return nullptr;
  ++block->locks;
  ++gOutstandingLocks;
  return block->memory;
}

void SYSNativeUnlock(HostHandle handle) {
  Record(kHostOpUnlock, handle, 0, 0);
  std::lock_guard<std::mutex> lock(gMutex);
  Block* block = Blocks().Find(handle);
  if (block == nullptr || block->locks == 0) return;
  --block->locks;
  --gOutstandingLocks;
}

int32_t SYSNativeFree(HostHandle handle) {
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    Block* block = Blocks().Find(handle);
    if (block == nullptr) {
      result = 1;  // unknown, or freed before
    } else if (block->locks != 0) {
      result = 2;  // still locked: refused, the block stays
    } else {
      gOutstandingBytes -= block->size;
      std::free(block->memory);
      Blocks().Erase(handle);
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

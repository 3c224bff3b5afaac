// Replaces calloc and free in the test program (not in the module): calloc forwards to
// glibc's __libc_calloc and can be told to fail the n-th call after arming; free forwards
// to __libc_free and notes when a block handed out while armed comes back. The module's
// calls reach these because the program's definitions come first in symbol lookup.
#include "tests/hardening/calloc_hook.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KF_NO_CALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KF_NO_CALLOC_HOOK 1
#endif
#endif

namespace {
constexpr int kTracked = 16;
std::atomic<bool> gArmed{false};
std::atomic<uint32_t> gCalls{0};
std::atomic<uint32_t> gFailAt{0};
std::atomic<int> gLive{0};
std::atomic<bool> gRefuseZero{false};
[[maybe_unused]] std::atomic<void*> gBlocks[kTracked];
}  // namespace

#ifndef KF_NO_CALLOC_HOOK
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);

extern "C" void* calloc(size_t count, size_t size) {
  if ((count == 0 || size == 0) && gRefuseZero.load(std::memory_order_relaxed)) return nullptr;
  if (!gArmed.load(std::memory_order_relaxed)) return __libc_calloc(count, size);
  uint32_t call = gCalls.fetch_add(1) + 1;
  if (call == gFailAt.load()) return nullptr;
  void* block = __libc_calloc(count, size);
  if (block != nullptr) {
    for (auto& slot : gBlocks) {
      void* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block)) {
        gLive.fetch_add(1);
        break;
      }
    }
  }
  return block;
}

extern "C" void free(void* block) {
  if (block != nullptr && gLive.load(std::memory_order_relaxed) != 0) {
    for (auto& slot : gBlocks) {
      void* expected = block;
      if (slot.compare_exchange_strong(expected, nullptr)) {
        gLive.fetch_sub(1);
        break;
      }
    }
  }
  __libc_free(block);
}
#endif

namespace hard {
bool CallocHookAvailable() {
#ifdef KF_NO_CALLOC_HOOK
  return false;
#else
  return true;
#endif
}
void CallocHookArm(uint32_t n) {
  gCalls.store(0);
  gFailAt.store(n);
  gArmed.store(CallocHookAvailable());
}
uint32_t CallocHookDisarm() {
  gArmed.store(false);
  return gCalls.load();
}
uint32_t CallocHookLiveBlocks() { return static_cast<uint32_t>(gLive.load()); }
void CallocHookRefuseZeroBytes(bool on) { gRefuseZero.store(on && CallocHookAvailable()); }
}  // namespace hard

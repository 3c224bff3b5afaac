// Heap fault injection for the module's Reader and its buffer, which come from calloc.
// Only builds without a sanitizer (which owns the allocator) can replace calloc; there
// CallocHookAvailable() is false and the other calls do nothing.
#ifndef KF_TESTS_HARDENING_CALLOC_HOOK_H
#define KF_TESTS_HARDENING_CALLOC_HOOK_H

#include <cstdint>

namespace hard {
bool CallocHookAvailable();
// From now on count calloc calls; the n-th answers null. Blocks handed out while armed are
// tracked until they are freed.
void CallocHookArm(uint32_t n);
// Stops counting; answers how many calls were counted.
uint32_t CallocHookDisarm();
// Blocks handed out while armed and not freed since.
uint32_t CallocHookLiveBlocks();
// While on, every request for zero bytes answers null, as a C library may.
void CallocHookRefuseZeroBytes(bool on);
}  // namespace hard

#endif

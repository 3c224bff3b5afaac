// The table of kernel sets and the choice of one for this process. The choice is made once,
// at the first call, from the CPU's features; concurrent first calls all find the same
// table, and the pointer to it is the module's only global state that is written. Nothing
// but the CPU decides: no environment variable, no file.
#include "pbm/kernels.h"

#include <atomic>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace pbm {

// The kernel sets of this build, widest first; each row names the Kernels record that the
// set's own file (pbm/kernels_<set>.cpp) defines.
#if defined(__x86_64__)
#define KF_KERNEL_SETS(row) \
  row(kAvx512Kernels)       \
  row(kAvx2Kernels)         \
  row(kSsse3Kernels)        \
  row(kSse2Kernels)         \
  row(kPortableKernels)
#elif defined(__aarch64__)
#define KF_KERNEL_SETS(row) \
  row(kNeonKernels)         \
  row(kPortableKernels)
#else
#define KF_KERNEL_SETS(row) row(kPortableKernels)
#endif

#define KF_DECLARE_SET(record) extern const Kernels record;
KF_KERNEL_SETS(KF_DECLARE_SET)
#undef KF_DECLARE_SET

namespace {

#define KF_ADDRESS_OF_SET(record) &record,
constexpr const Kernels* kSets[] = {KF_KERNEL_SETS(KF_ADDRESS_OF_SET)};
#undef KF_ADDRESS_OF_SET
constexpr uint32_t kSetCount = sizeof kSets / sizeof kSets[0];

#if defined(__x86_64__)
CpuWords ReadCpu() {
  CpuWords words{};
  unsigned eax, ebx, ecx, edx;
  // Every x86-64 CPU has leaf 1 (the architecture requires CPUID and SSE2).
  __cpuid(1, eax, ebx, ecx, edx);
  words.ecx1 = ecx;
  if ((ecx & bit_OSXSAVE) != 0) {
    // XGETBV exists only where the operating system turned XSAVE on.
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    words.xcr0 = low;
  }
  words.maxLeaf = __get_cpuid_max(0, nullptr);
  if (words.maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.ebx7 = ebx;
    words.ecx7 = ecx;
  }
  return words;
}
#endif

uint32_t ReadFeatures() {
#if defined(__x86_64__)
  return FeaturesFor(ReadCpu());
#elif defined(__aarch64__)
  return kFeatureNeon;  // part of the AArch64 baseline
#else
  return 0;
#endif
}

std::atomic<const Kernels*> gActive{nullptr};

}  // namespace

#if defined(__x86_64__)
uint32_t FeaturesFor(const CpuWords& words) {
  uint32_t features = 0;
  if ((words.ecx1 & bit_SSSE3) != 0) features |= kFeatureSsse3;
  bool avx = (words.ecx1 & bit_AVX) != 0 && (words.ecx1 & bit_OSXSAVE) != 0 &&
             (words.xcr0 & 6) == 6;  // the operating system saves the upper vector halves
  if (avx && (words.ecx1 & bit_POPCNT) != 0 && words.maxLeaf >= 7 && (words.ebx7 & bit_AVX2) != 0 &&
      (words.ebx7 & bit_BMI) != 0)
    features |= kFeatureAvx2;
  // XCR0 bits 1, 2, 5, 6, 7: SSE, AVX, the mask registers, the upper halves of ZMM0-15, ZMM16-31.
  bool avx512 = (words.xcr0 & 0xE6) == 0xE6 && (words.ebx7 & bit_AVX512F) != 0 &&
                (words.ebx7 & bit_AVX512BW) != 0 && (words.ebx7 & bit_BMI2) != 0 &&
                (words.ecx7 & bit_AVX512VBMI) != 0 && (words.ecx7 & bit_AVX512VBMI2) != 0;
  if ((features & kFeatureAvx2) != 0 && avx512) features |= kFeatureAvx512;
  return features;
}
#endif

KernelSets AllKernelSets() { return {kSets, kSetCount}; }

uint32_t CpuFeatures() { return ReadFeatures(); }

const Kernels& FirstSetFor(uint32_t features) {
  // The last set, the portable one, needs nothing: the loop always ends on a set.
  uint32_t k = 0;
  while ((kSets[k]->needs & ~features) != 0) ++k;
  return *kSets[k];
}

const Kernels* KernelsNamed(const char* name) {
  for (const Kernels* set : kSets)
    if (strcmp(set->name, name) == 0) return set;
  return nullptr;
}

const Kernels& ActiveKernels() {
  const Kernels* kernels = gActive.load(std::memory_order_acquire);
  if (kernels == nullptr) {
    kernels = &FirstSetFor(ReadFeatures());
    gActive.store(kernels, std::memory_order_release);
  }
  return *kernels;
}

}  // namespace pbm

#ifdef KF_KERNEL_CONTROL
// Test builds only: makes every later decode use the named set. Answers 0; -1 (changing
// nothing) when the CPU lacks the set; -2 when this build has no set of that name.
#include "filter/export.h"
KF_EXPORT int32_t KfUseKernels(const char* name) {
  const pbm::Kernels* kernels = name != nullptr ? pbm::KernelsNamed(name) : nullptr;
  if (kernels == nullptr) return -2;
  if ((kernels->needs & ~pbm::CpuFeatures()) != 0) return -1;
  pbm::gActive.store(kernels, std::memory_order_release);
  return 0;
}

// Test builds only: the name of the index-th set of the table (priority order), null past
// the last, so that tests and the fuzz target take the names from the table itself.
KF_EXPORT const char* KfKernelSetName(int32_t index) {
  pbm::KernelSets all = pbm::AllKernelSets();
  if (index < 0 || static_cast<uint32_t>(index) >= all.count) return nullptr;
  return all.sets[index]->name;
}
#endif

// The portable kernels, and the choice of a table for this process. The choice is made
// once, at the first call, from CPUID; concurrent first calls all find the same table, and
// the pointer to it is the module's only global state that is written.
#include "pbm/kernels.h"

#include <atomic>

#include "pbm/kernels_core.h"
#include "pbm/kernels_x86.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace pbm {
namespace {

void ScaleNarrowPortable(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  for (uint32_t k = 0; k < count; ++k) out[k] = core::ScaleOne(from[k], scale);
}

void ScaleWidePortable(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  for (uint32_t k = 0; k < count; ++k)
    out[k] = core::ScaleOne(static_cast<uint32_t>(from[2 * k] << 8 | from[2 * k + 1]), scale);
}

// 0x80 in each byte of `word` that equals `byte`.
inline uint64_t BytesEqual(uint64_t word, uint8_t byte) {
  uint64_t diff = word ^ (0x0101010101010101ull * byte);
  uint64_t nonzero = ((diff & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | diff;
  return ~nonzero & 0x8080808080808080ull;
}
// The eight 0x80 flags gathered into bits 0 to 7, the lowest byte in bit 0.
inline uint64_t Gather(uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ull) >> 56; }

DigitRun BilevelDigitsPortable(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels) {
  core::DigitScan scan{{out, 0, 0}, pixels, at};
  const uint8_t* p = at;
  for (; end - p >= 64; p += 64) {
    // Each word byte-swapped, so that its first byte gathers into the highest bit.
    uint64_t words[8];
    uint64_t digits = 0, ones = 0;
    for (int w = 0; w < 8; ++w) {
      memcpy(&words[w], p + 8 * w, 8);
      words[w] = __builtin_bswap64(words[w]);
      digits |= Gather(BytesEqual(words[w] & 0xFEFEFEFEFEFEFEFEull, '0')) << (56 - 8 * w);
      ones |= Gather(BytesEqual(words[w], '1')) << (56 - 8 * w);
    }
    if (digits == ~0ull && scan.left > 64) {
      core::TakeAllDigits(scan, p, ones);
      continue;
    }
    uint64_t separators = 0;
    for (int w = 0; w < 8; ++w) {
      uint64_t word = words[w];
      uint64_t flags = BytesEqual(word, ' ') | BytesEqual(word, '\n') | BytesEqual(word, '\r') | BytesEqual(word, '\t');
      separators |= Gather(flags) << (56 - 8 * w);
    }
    core::Block block = core::LimitBlock(64, digits, separators);
    if (!core::TakeBlock(scan, p, block, digits, ones, separators, core::CountBits64(digits & block.keep)))
      return core::FinishDigits(scan, pixels);
  }
  core::TakeBytes(scan, p, end);
  return core::FinishDigits(scan, pixels);
}

TokenRun PlainTokensPortable(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  return core::TakeTokens(at, end, out, 0, samples, group);
}

constexpr Kernels kPortable = {"portable", ScaleNarrowPortable, ScaleWidePortable, BilevelDigitsPortable,
                               PlainTokensPortable};

#if defined(__x86_64__)
constexpr Kernels kSse2 = {"sse2", x86::ScaleNarrowSse2, x86::ScaleWideSse2, x86::BilevelDigitsSse2,
                           PlainTokensPortable};
constexpr Kernels kSsse3 = {"ssse3", x86::ScaleNarrowSse2, x86::ScaleWideSsse3, x86::BilevelDigitsSsse3,
                            x86::PlainTokensSsse3};
constexpr Kernels kAvx2 = {"avx2", x86::ScaleNarrowAvx2, x86::ScaleWideAvx2, x86::BilevelDigitsAvx2,
                           x86::PlainTokensAvx2};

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
  }
  return words;
}
#endif

// The tables by set, whatever this CPU runs; null for a set this architecture has not.
#if defined(__x86_64__)
constexpr const Kernels* kTables[] = {&kPortable, &kSse2, &kSsse3, &kAvx2};
#else
constexpr const Kernels* kTables[] = {&kPortable, nullptr, nullptr, nullptr};
#endif
static_assert(sizeof kTables / sizeof kTables[0] == static_cast<size_t>(KernelSet::kCount));

// Only called with a set below kCount.
const Kernels* KernelsOf(KernelSet set) { return kTables[static_cast<size_t>(set)]; }

const Kernels* Widest() {
#if defined(__x86_64__)
  return KernelsOf(WidestSetFor(ReadCpu()));
#else
  return &kPortable;
#endif
}

std::atomic<const Kernels*> gActive{nullptr};

}  // namespace

#if defined(__x86_64__)
KernelSet WidestSetFor(const CpuWords& words) {
  bool avx = (words.ecx1 & bit_AVX) != 0 && (words.ecx1 & bit_OSXSAVE) != 0 &&
             (words.xcr0 & 6) == 6;  // the operating system saves the upper vector halves
  bool avx2 = avx && (words.ecx1 & bit_POPCNT) != 0 && words.maxLeaf >= 7 &&
              (words.ebx7 & bit_AVX2) != 0 && (words.ebx7 & bit_BMI) != 0;
  if (avx2) return KernelSet::kAvx2;
  if ((words.ecx1 & bit_SSSE3) != 0) return KernelSet::kSsse3;
  return KernelSet::kSse2;
}
#endif

const Kernels* KernelsFor(KernelSet set) {
#if defined(__x86_64__)
  if (set > WidestSetFor(ReadCpu())) return nullptr;
#endif
  return KernelsOf(set);
}

const Kernels& ActiveKernels() {
  const Kernels* kernels = gActive.load(std::memory_order_acquire);
  if (kernels == nullptr) {
    kernels = Widest();
    gActive.store(kernels, std::memory_order_release);
  }
  return *kernels;
}

}  // namespace pbm

#ifdef KF_KERNEL_CONTROL
// Test builds only: makes every later decode use the table of one set. Answers 0, or -1
// (and changes nothing) when the CPU lacks the set.
#include "filter/export.h"
KF_EXPORT int32_t KfUseKernels(int32_t set) {
  if (set < 0 || set >= static_cast<int32_t>(pbm::KernelSet::kCount)) return -1;
  const pbm::Kernels* kernels = pbm::KernelsFor(static_cast<pbm::KernelSet>(set));
  if (kernels == nullptr) return -1;
  pbm::gActive.store(kernels, std::memory_order_release);
  return 0;
}
#endif

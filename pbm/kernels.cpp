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

// What this CPU and its operating system support.
struct CpuSets {
  bool ssse3, avx2;
};

CpuSets ReadCpu() {
  CpuSets sets{false, false};
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return sets;
  sets.ssse3 = (ecx & bit_SSSE3) != 0;
  bool popcnt = (ecx & bit_POPCNT) != 0;
  bool avx = (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0;
  if (avx) {
    // The operating system must save the vector registers' upper halves (XCR0 bits 1, 2).
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    avx = (low & 6) == 6;
  }
  if (avx && popcnt && __get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    sets.avx2 = (ebx & bit_AVX2) != 0 && (ebx & bit_BMI) != 0;
  }
  return sets;
}
#endif

const Kernels* Widest() {
#if defined(__x86_64__)
  CpuSets sets = ReadCpu();
  if (sets.avx2) return &kAvx2;
  if (sets.ssse3) return &kSsse3;
  return &kSse2;
#else
  return &kPortable;
#endif
}

std::atomic<const Kernels*> gActive{nullptr};

}  // namespace

const Kernels* KernelsFor(KernelSet set) {
  switch (set) {
    case KernelSet::kPortable:
      return &kPortable;
#if defined(__x86_64__)
    case KernelSet::kSse2:
      return &kSse2;
    case KernelSet::kSsse3:
      return ReadCpu().ssse3 ? &kSsse3 : nullptr;
    case KernelSet::kAvx2:
      return ReadCpu().avx2 ? &kAvx2 : nullptr;
#endif
    default:
      return nullptr;
  }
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

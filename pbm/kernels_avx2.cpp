// The AVX2 kernel set (with POPCNT and BMI1): scaling sixteen samples to a vector, bilevel
// digits classified 32 bytes to a vector, plain tokens 64 bytes at a time.
#if defined(__x86_64__)
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_target.h"

KF_TARGET_BEGIN("avx2,popcnt,bmi")
#include "pbm/kernels_x86.h"

namespace pbm {
namespace {

// ------------------------------------------------------------------ scaling, 256 bits
struct Lanes256 {
  __m256i high, low, m16, byteMask;
  __m128i down, up, deep, single;
  bool oneMultiply;
};

KF_X86_INLINE Lanes256 MakeLanes256(RawScale scale) {
  core::LaneScale lanes = core::MakeLaneScale(scale);
  return {_mm256_set1_epi16(static_cast<short>(lanes.high)),
          _mm256_set1_epi16(static_cast<short>(lanes.low)),
          _mm256_set1_epi16(static_cast<short>(lanes.m16)),
          _mm256_set1_epi16(0xFF),
          _mm_cvtsi32_si128(static_cast<int>(lanes.down)),
          _mm_cvtsi32_si128(static_cast<int>(16 - lanes.down)),
          _mm_cvtsi32_si128(static_cast<int>(lanes.deep)),
          _mm_cvtsi32_si128(static_cast<int>(lanes.single)),
          lanes.oneMultiply};
}

KF_X86_INLINE __m256i Scale16(__m256i s, const Lanes256& k) {
  if (k.oneMultiply) return _mm256_min_epu16(_mm256_srl_epi16(_mm256_mulhi_epu16(s, k.m16), k.single), k.byteMask);
  __m256i productLo = _mm256_mullo_epi16(s, k.high);
  __m256i productHi = _mm256_mulhi_epu16(s, k.high);
  __m256i lower = _mm256_add_epi16(productLo, _mm256_mulhi_epu16(s, k.low));
  __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(productLo, flip), _mm256_xor_si256(lower, flip));
  __m256i upper = _mm256_sub_epi16(productHi, carry);
  __m256i sum =
      _mm256_or_si256(_mm256_srl_epi16(_mm256_sll_epi16(upper, k.up), k.deep), _mm256_srl_epi16(lower, k.down));
  return _mm256_min_epu16(sum, k.byteMask);
}

// Two vectors of sixteen results in 16-bit lanes to 32 bytes in order.
KF_X86_INLINE __m256i Pack32(__m256i first, __m256i second) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

}  // namespace

// The scaling has external linkage: the AVX-512 set uses it too.
namespace avx2 {
void ScaleNarrow(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes256 k = MakeLanes256(scale);
  uint32_t n = 0;
  for (; n + 32 <= count; n += 32) {
    __m256i first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n)));
    __m256i second = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n + 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), Pack32(Scale16(first, k), Scale16(second, k)));
  }
  for (; n < count; ++n) out[n] = core::ScaleOne(from[n], scale);
}

void ScaleWide(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes256 k = MakeLanes256(scale);
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                        6, 9, 8, 11, 10, 13, 12, 15, 14);
  uint32_t n = 0;
  for (; n + 32 <= count; n += 32) {
    __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * n)), swap);
    __m256i second =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * n + 32)), swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), Pack32(Scale16(first, k), Scale16(second, k)));
  }
  x86::ScaleWideTail(out, from, n, count, scale);
}
}  // namespace avx2

namespace {

// ------------------------------------------------------------------ bilevel digits
// Two vectors of 32 bytes, each reversed so that its movemask puts its first byte highest.
struct Vectors {
  struct Block {
    __m256i first, second;
  };
  KF_X86_INLINE __m256i Reverse32(__m256i x) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                             10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, reverse), 0x4E);
  }
  KF_X86_INLINE uint64_t Mask64(__m256i a, __m256i b) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(a))) << 32 | uint64_t(uint32_t(_mm256_movemask_epi8(b)));
  }
  KF_X86_INLINE Block Load(const uint8_t* p) {
    return {Reverse32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
            Reverse32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)))};
  }
  KF_X86_INLINE core::DigitMasks Digits(const Block& b) {
    const __m256i evens = _mm256_set1_epi8(static_cast<char>(0xFE)), zero = _mm256_set1_epi8('0'),
                  one = _mm256_set1_epi8('1');
    return {Mask64(_mm256_cmpeq_epi8(_mm256_and_si256(b.first, evens), zero),
                   _mm256_cmpeq_epi8(_mm256_and_si256(b.second, evens), zero)),
            Mask64(_mm256_cmpeq_epi8(b.first, one), _mm256_cmpeq_epi8(b.second, one))};
  }
  KF_X86_INLINE uint64_t Separators(const Block& b) {
    const __m256i table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
    return Mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, b.first), b.first),
                  _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, b.second), b.second));
  }
  KF_X86_INLINE uint32_t Count(uint64_t bits) { return static_cast<uint32_t>(_mm_popcnt_u64(bits)); }
};

// ------------------------------------------------------------------ plain tokens
// 64 bytes at a time in two vectors. The shifts by one and two bytes run across the
// vectors: alignr takes the bytes before each lane from `below`, the lane under it (zeros
// under the block's first lane).
struct Values32 {
  __m256i ten, hundred;
};

KF_X86_INLINE __m256i Values(__m256i a, __m256i isDigit, __m256i aBelow, __m256i digitBelow, const Values32& k) {
  __m256i tens = _mm256_shuffle_epi8(k.ten, _mm256_alignr_epi8(a, aBelow, 15));
  __m256i hundreds = _mm256_shuffle_epi8(
      k.hundred, _mm256_and_si256(_mm256_alignr_epi8(a, aBelow, 14), _mm256_alignr_epi8(isDigit, digitBelow, 15)));
  return _mm256_adds_epu8(hundreds, _mm256_add_epi8(a, tens));
}

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  const uint8_t* p = at;
  uint32_t taken = 0;
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9),
                table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
  const Values32 k = {_mm256_setr_epi8(KF_TIMES_TEN, KF_TIMES_TEN), _mm256_setr_epi8(KF_TIMES_HUNDRED, KF_TIMES_HUNDRED)};
  // The gathers write up to 16 bytes past the values they place; near the end of `out`
  // they go through this.
  alignas(16) uint8_t spill[64 + 16];
  while (end - p >= 64 && samples - taken != 0) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i digit0 = _mm256_sub_epi8(first, zero), digit1 = _mm256_sub_epi8(second, zero);
    __m256i isDigit0 = _mm256_cmpeq_epi8(_mm256_min_epu8(digit0, nine), digit0);
    __m256i isDigit1 = _mm256_cmpeq_epi8(_mm256_min_epu8(digit1, nine), digit1);
    uint64_t digits = uint64_t(uint32_t(_mm256_movemask_epi8(isDigit0))) |
                      uint64_t(uint32_t(_mm256_movemask_epi8(isDigit1))) << 32;
    uint64_t separators =
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, first), first)))) |
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, second), second)))) << 32;
    core::TokenEnds found = core::FindTokenEnds(64, digits, separators);
    if (!found.ok) break;
    uint32_t take;
    uint64_t ends = core::TakeEnds(found.ends, static_cast<uint32_t>(_mm_popcnt_u64(found.ends)), samples - taken,
                                   group, take);
    if (take == 0) break;
    __m256i a0 = _mm256_and_si256(digit0, isDigit0), a1 = _mm256_and_si256(digit1, isDigit1);
    __m256i values0 = Values(a0, isDigit0, _mm256_permute2x128_si256(a0, a0, 0x08),
                             _mm256_permute2x128_si256(isDigit0, isDigit0, 0x08), k);
    __m256i values1 = Values(a1, isDigit1, _mm256_permute2x128_si256(a0, a1, 0x21),
                             _mm256_permute2x128_si256(isDigit0, isDigit1, 0x21), k);
    const __m128i quarters[4] = {_mm256_castsi256_si128(values0), _mm256_extracti128_si256(values0, 1),
                                 _mm256_castsi256_si128(values1), _mm256_extracti128_si256(values1, 1)};
    bool roomy = samples - taken >= 64;
    uint8_t* to = roomy ? out + taken : spill;
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
      uint32_t some = static_cast<uint32_t>(ends >> (16 * quarter)) & 0xFFFF;
      x86::GatherSixteen(to, quarters[quarter], some, static_cast<uint32_t>(_mm_popcnt_u32(some & 0xFF)));
      to += _mm_popcnt_u32(some);
    }
    if (!roomy) memcpy(out + taken, spill, take);
    taken += take;
    p += core::PastLastEnd(ends);
  }
  return core::TakeTokens(p, end, out, taken, samples, group);
}

}  // namespace
}  // namespace pbm
KF_TARGET_END

namespace pbm {
extern const Kernels kAvx2Kernels = {"avx2", kFeatureAvx2, avx2::ScaleNarrow, avx2::ScaleWide, core::DigitLoop<Vectors>,
                                     PlainTokens};
}  // namespace pbm
#endif

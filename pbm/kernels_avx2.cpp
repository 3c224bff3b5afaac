// The AVX2 kernel set (with POPCNT and BMI1): scaling sixteen samples to a vector, bilevel
// digits classified 32 bytes to a vector, plain tokens at a fixed stride of 64 bytes.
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
// At a fixed stride of 64 bytes in two vectors, from the first byte on, whatever the
// tokens, as the AVX-512 set takes them (pbm/kernels_avx512.cpp): a token ends at a
// separator after a digit, and the value of the token whose separator is byte j is
// a[j-1] + 10 a[j-2] + 100 a[j-3], a being the digit values (0 elsewhere) and the last term
// counting only where byte j-2 is a digit. The shifts run across the vectors and across
// the block edge: the bytes below the block's first vector come from the previous block's
// second (zeros before the first block). The values at the ends are gathered sixteen
// bytes at a time. A block with a byte of another kind, or a run of four digits, takes
// only its tokens that end before it; the token rule one token at a time then goes on
// from after the last whole group, which it reads again.

// `x` shifted up by `by` bytes (1 to 3) across its lanes, the bytes below from the top of
// `below`.
template <int kBy>
KF_X86_INLINE __m256i ShiftUp(__m256i x, __m256i below) {
  return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(below, x, 0x21), 16 - kBy);
}

struct Values32 {
  __m256i ten, hundred;
};

// The token values at each separator position of `a` (see above).
KF_X86_INLINE __m256i Values(__m256i a, __m256i aBelow, __m256i isDigit, __m256i digitBelow, const Values32& k) {
  __m256i units = ShiftUp<1>(a, aBelow);
  __m256i tens = _mm256_shuffle_epi8(k.ten, ShiftUp<2>(a, aBelow));
  __m256i hundreds =
      _mm256_shuffle_epi8(k.hundred, _mm256_and_si256(ShiftUp<3>(a, aBelow), ShiftUp<2>(isDigit, digitBelow)));
  return _mm256_adds_epu8(hundreds, _mm256_add_epi8(units, tens));
}

// `bits` without its `n` highest set bits.
KF_X86_INLINE uint64_t DropHighest(uint64_t bits, uint32_t n) {
  for (; n != 0; --n) bits &= ~(0x8000000000000000ull >> __builtin_clzll(bits));
  return bits;
}

// The same for n at most 2 and below the number of set bits, with no branch: n comes
// from the count of tokens taken and would be mispredicted.
KF_X86_INLINE uint64_t DropUpToTwoHighest(uint64_t bits, uint32_t n) {
  uint64_t one = bits & ~(0x8000000000000000ull >> __builtin_clzll(bits));
  uint64_t two = one & ~(0x8000000000000000ull >> __builtin_clzll(one | 1));
  uint64_t result = n == 0 ? bits : one;
  return n == 2 ? two : result;
}

template <uint32_t kGroup>
TokenRun PlainTokensIn(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples) {
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9),
                table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
  const Values32 k = {_mm256_setr_epi8(KF_TIMES_TEN, KF_TIMES_TEN), _mm256_setr_epi8(KF_TIMES_HUNDRED, KF_TIMES_HUNDRED)};
  // The gathers write up to 16 bytes past the values they place; near the end of `out`
  // they go through this.
  alignas(16) uint8_t spill[64 + 16];
  const uint8_t* p = at;
  const uint8_t* wholeAt = at;  // after the separator of the last whole group taken
  uint32_t taken = 0, whole = 0;  // tokens written; of them, those in whole groups
  __m256i aBefore = _mm256_setzero_si256(), digitBefore = _mm256_setzero_si256();  // the previous block's second half
  uint64_t digitsBefore = 0;
  while (end - p >= 64 && taken < samples) {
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
    // Bit j of digitsK: byte j - k is a digit.
    uint64_t digits1 = digits << 1 | digitsBefore >> 63;
    uint64_t digits2 = digits << 2 | digitsBefore >> 62;
    uint64_t digits3 = digits << 3 | digitsBefore >> 61;
    uint64_t ends = separators & digits1;
    uint64_t other = ~(digits | separators);
    uint64_t four = digits & digits1 & digits2 & digits3;  // bit j: a fourth digit in a row
    bool clean = (other | four) == 0;
    if (!clean) {
      // Only the tokens ending before the first byte of another kind, and before the first
      // digit of a token of four or more digits, are of the fast form.
      uint64_t limit = other | four >> 3 | uint64_t{(four & 7) != 0};
      ends &= (uint64_t{1} << __builtin_ctzll(limit)) - 1;
    }
    __m256i a0 = _mm256_and_si256(digit0, isDigit0), a1 = _mm256_and_si256(digit1, isDigit1);
    __m256i values0 = Values(a0, aBefore, isDigit0, digitBefore, k);
    __m256i values1 = Values(a1, a0, isDigit1, isDigit0, k);
    uint32_t count = static_cast<uint32_t>(_mm_popcnt_u64(ends));
    uint32_t room = samples - taken;
    bool last = count >= room;
    if (last) {
      // The line's last sample: keep the ends up to the room-th.
      ends = DropHighest(ends, count - room);
      count = room;
    }
    if (count != 0) {
      const __m128i quarters[4] = {_mm256_castsi256_si128(values0), _mm256_extracti128_si256(values0, 1),
                                   _mm256_castsi256_si128(values1), _mm256_extracti128_si256(values1, 1)};
      bool roomy = room >= 64;
      uint8_t* to = roomy ? out + taken : spill;
      for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        uint32_t some = static_cast<uint32_t>(ends >> (16 * quarter)) & 0xFFFF;
        x86::GatherSixteen(to, quarters[quarter], some, static_cast<uint32_t>(_mm_popcnt_u32(some & 0xFF)));
        to += _mm_popcnt_u32(some);
      }
      if (!roomy) memcpy(out + taken, spill, count);
      taken += count;
      uint32_t wholeNow = kGroup == 1 ? taken : taken - taken % kGroup;
      if (wholeNow != whole) {
        // After the separator of the last token of the last whole group.
        uint64_t through = kGroup == 1 ? ends : DropUpToTwoHighest(ends, taken - wholeNow);
        wholeAt = p + (64 - __builtin_clzll(through));
        whole = wholeNow;
      }
    }
    if (!clean || last) break;
    aBefore = a1;
    digitBefore = isDigit1;
    digitsBefore = digits;
    p += 64;
  }
  return core::TakeTokens(wholeAt, end, out, whole, samples, kGroup);
}

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  return group == 3 ? PlainTokensIn<3>(at, end, out, samples) : PlainTokensIn<1>(at, end, out, samples);
}

}  // namespace
}  // namespace pbm
KF_TARGET_END

namespace pbm {
extern const Kernels kAvx2Kernels = {"avx2", kFeatureAvx2, avx2::ScaleNarrow, avx2::ScaleWide, core::DigitLoop<Vectors>,
                                     PlainTokens};
}  // namespace pbm
#endif

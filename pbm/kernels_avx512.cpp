// The AVX-512 kernel set (BW, VBMI and VBMI2, with BMI2): plain tokens at a fixed stride of
// 64 bytes, bilevel digits classified 64 bytes to a vector and packed with PEXT, and the
// AVX2 set's scaling, which already runs as fast as the input is read.
#if defined(__x86_64__)
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_target.h"

namespace pbm::avx2 {
// Defined in pbm/kernels_avx2.cpp.
void ScaleNarrow(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
void ScaleWide(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
}  // namespace pbm::avx2

KF_TARGET_BEGIN("avx2,popcnt,bmi,bmi2,avx512f,avx512bw,avx512vbmi,avx512vbmi2")
#include "pbm/kernels_x86.h"

namespace pbm {
namespace {

// The intrinsics with no mask leave the lanes they would mask undefined, which g++ 12 reads
// as a use of an uninitialised value; these forms give every lane.
KF_X86_INLINE __m512i Broadcast(__m128i lanes) { return _mm512_maskz_broadcast_i32x4(0xFFFF, lanes); }

// ------------------------------------------------------------------ bilevel digits
// One vector of 64 bytes, reversed so that its first byte gives bit 63 of each mask.
struct Vectors {
  using Block = __m512i;
  KF_X86_INLINE Block Load(const uint8_t* p) {
    const __m512i reverse = _mm512_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                                            39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
                                            57, 58, 59, 60, 61, 62, 63);
    return _mm512_maskz_permutexvar_epi8(~uint64_t{0}, reverse, _mm512_loadu_si512(p));
  }
  KF_X86_INLINE core::DigitMasks Digits(Block b) {
    return {_mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(static_cast<char>(0xFE))),
                                   _mm512_set1_epi8('0')),
            _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('1'))};
  }
  KF_X86_INLINE uint64_t Separators(Block b) {
    const __m512i table = Broadcast(_mm_setr_epi8(KF_SEPARATOR_TABLE));
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, b), b);
  }
  KF_X86_INLINE uint32_t Count(uint64_t bits) { return static_cast<uint32_t>(_mm_popcnt_u64(bits)); }
  // The `count` bits of `ones` at the digits, in order from bit 63 down (the rest 0).
  KF_X86_INLINE uint64_t Squeeze(uint64_t ones, uint64_t digits, uint32_t count) {
    return count == 0 ? 0 : _pext_u64(ones, digits) << (64 - count);
  }
};

// ------------------------------------------------------------------ plain tokens
// The blocks are 64 bytes apart from the first byte on, whatever the tokens are. A token
// ends at a separator that follows a digit; the value of the token whose separator is
// byte j is a[j-1] + 10 a[j-2] + 100 a[j-3], a being the digit values (0 elsewhere) and the
// last term counting only where byte j-2 is a digit. The three shifts take their first
// bytes from the previous block's values (zeros before the first block), so a token may
// straddle two blocks. The values at the ends are compressed to the output in order.
//
// A block with a byte of another kind, or a run of four digits, takes only its tokens
// that end before it; the token rule one token at a time (core::TakeTokens) then goes on
// from after the last whole group, which it reads again. A line's last sample ends the run
// at that token's separator.

// The index vectors of vpermt2b that shift a block up by one, two and three bytes: byte k
// is byte k - by of the block (index 64 + k - by), the bytes below 0 coming from the top
// of the previous block (index 64 + k - by below 64).
struct ShiftIndexes {
  uint8_t by[3][64];
};
consteval ShiftIndexes MakeShiftIndexes() {
  ShiftIndexes indexes{};
  for (int by = 1; by <= 3; ++by)
    for (int k = 0; k < 64; ++k) indexes.by[by - 1][k] = static_cast<uint8_t>(64 + k - by);
  return indexes;
}
alignas(64) constexpr ShiftIndexes kShiftIndexes = MakeShiftIndexes();

// The bit of the n-th end of `ends` counted from bit 0 (n at least 1). In groups of one
// every token taken is whole: n is then the number of ends, and the bit the highest.
template <uint32_t kGroup>
inline __attribute__((always_inline)) uint32_t NthEnd(uint64_t ends, uint32_t n) {
  return static_cast<uint32_t>(_tzcnt_u64(_pdep_u64(uint64_t{1} << (n - 1), ends)));
}
template <>
inline __attribute__((always_inline)) uint32_t NthEnd<1>(uint64_t ends, uint32_t) {
  return 63 - static_cast<uint32_t>(__builtin_clzll(ends));
}

template <uint32_t kGroup>
TokenRun PlainTokensIn(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples) {
  const __m512i zero = _mm512_set1_epi8('0'), nine = _mm512_set1_epi8(9);
  const __m512i table = Broadcast(_mm_setr_epi8(KF_SEPARATOR_TABLE));
  const __m512i ten = Broadcast(_mm_setr_epi8(KF_TIMES_TEN));
  const __m512i hundred = Broadcast(_mm_setr_epi8(KF_TIMES_HUNDRED));
  const __m512i by1 = _mm512_load_si512(kShiftIndexes.by[0]), by2 = _mm512_load_si512(kShiftIndexes.by[1]),
                by3 = _mm512_load_si512(kShiftIndexes.by[2]);
  const uint8_t* p = at;
  const uint8_t* wholeAt = at;  // after the separator of the last whole group taken
  uint32_t taken = 0, whole = 0;  // tokens written; of them, those in whole groups
  __m512i before = _mm512_setzero_si512();  // the previous block's digit values
  uint64_t digitsBefore = 0;
  // taken stays below samples (at least 1) at the top of the loop: a block that reaches
  // samples is the last.
  while (end - p >= 64) {
    __m512i bytes = _mm512_loadu_si512(p);
    __m512i offset = _mm512_sub_epi8(bytes, zero);
    uint64_t digits = _mm512_cmple_epu8_mask(offset, nine);
    uint64_t separators = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, bytes), bytes);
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
      ends = _bzhi_u64(ends, static_cast<uint32_t>(_tzcnt_u64(limit)));
    }
    __m512i a = _mm512_maskz_mov_epi8(digits, offset);
    __m512i a1 = _mm512_permutex2var_epi8(before, by1, a);
    __m512i a2 = _mm512_permutex2var_epi8(before, by2, a);
    __m512i a3 = _mm512_permutex2var_epi8(before, by3, a);
    __m512i hundreds = _mm512_shuffle_epi8(hundred, _mm512_maskz_mov_epi8(digits2, a3));
    __m512i values = _mm512_adds_epu8(hundreds, _mm512_add_epi8(a1, _mm512_shuffle_epi8(ten, a2)));
    uint32_t count = static_cast<uint32_t>(_mm_popcnt_u64(ends));
    uint32_t room = samples - taken;
    bool last = count >= room;
    if (last) {
      // The line's last sample: keep the ends up to the room-th.
      ends = _bzhi_u64(ends, static_cast<uint32_t>(_tzcnt_u64(_pdep_u64(uint64_t{1} << (room - 1), ends))) + 1);
      count = room;
    }
    _mm512_mask_storeu_epi8(out + taken, _bzhi_u64(~uint64_t{0}, count), _mm512_maskz_compress_epi8(ends, values));
    taken += count;
    uint32_t wholeNow = taken - taken % kGroup;
    if (wholeNow != whole) {
      // After the separator of the last token of the last whole group, the n-th end here.
      wholeAt = p + NthEnd<kGroup>(ends, wholeNow - (taken - count)) + 1;
      whole = wholeNow;
    }
    if (!clean || last) break;
    before = a;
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
extern const Kernels kAvx512Kernels = {"avx512", kFeatureAvx2 | kFeatureAvx512, avx2::ScaleNarrow, avx2::ScaleWide,
                                       core::DigitLoop<Vectors>, PlainTokens};
}  // namespace pbm
#endif

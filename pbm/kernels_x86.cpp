// x86-64 kernels of scaling and bilevel digits: SSE2 (every x86-64 CPU), SSSE3 and AVX2.
// The scaling follows core::LaneScale in 16-bit lanes; bilevel digits are classified 64
// bytes at a time into bit masks with compares and movemasks, and the masks go through the
// shared steps of kernels_core.h. Plain tokens are in kernels_tokens_x86.cpp.
#include "pbm/kernels_x86.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pbm/kernels_core.h"
#include "pbm/kernels_x86_inline.h"

namespace pbm::x86 {
namespace {


// ------------------------------------------------------------------ scaling, 128 bits
struct Lanes128 {
  // The factors high, low and m16 and byteMask are repeated in all eight lanes; down, up, deep and
  // single are shift counts, held once in the low bits as the shift instructions expect.
  __m128i high, low, down, up, deep, m16, single, byteMask;
  bool oneMultiply;
};

// Run once per call, before the loop. The values are listed in the order of the struct's members,
// so reordering one means reordering the other.
KF_SSE2 Lanes128 MakeLanes128(RawScale scale) {
  core::LaneScale lanes = core::MakeLaneScale(scale);
  return {_mm_set1_epi16(static_cast<short>(lanes.high)),
          _mm_set1_epi16(static_cast<short>(lanes.low)),
          _mm_cvtsi32_si128(static_cast<int>(lanes.down)),
          _mm_cvtsi32_si128(static_cast<int>(16 - lanes.down)),
          _mm_cvtsi32_si128(static_cast<int>(lanes.deep)),
          _mm_set1_epi16(static_cast<short>(lanes.m16)),
          _mm_cvtsi32_si128(static_cast<int>(lanes.single)),
          _mm_set1_epi16(0xFF),
          lanes.oneMultiply};
}

// min(x, 255) in unsigned 16-bit lanes (SSE2 has no unsigned 16-bit minimum).
KF_SSE2 __m128i Cut255(__m128i x, const Lanes128& k) { return _mm_sub_epi16(x, _mm_subs_epu16(x, k.byteMask)); }

// Eight samples in 16-bit lanes to eight results 0..255 in 16-bit lanes.
KF_SSE2 __m128i Scale8(__m128i s, const Lanes128& k) {
  // The short path: the high half of s * m16, shifted right by single, is the whole result before
  // the cut, with no carry to track.
  if (k.oneMultiply) return Cut255(_mm_srl_epi16(_mm_mulhi_epu16(s, k.m16), k.single), k);
  // sum = s * high + ((s * low) >> 16) = upper * 2^16 + lower, then (sum >> down) & 0xFF.
  __m128i productLo = _mm_mullo_epi16(s, k.high);
  __m128i productHi = _mm_mulhi_epu16(s, k.high);
  // This addition may wrap at 2^16; the lost carry is recovered below by comparing the sum with
  // productLo.
  __m128i lower = _mm_add_epi16(productLo, _mm_mulhi_epu16(s, k.low));
  // SSE2 compares 16-bit lanes only as signed; flipping the top bit of both sides makes the signed
  // order equal the unsigned one.
  __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  // A lane is -1 where the addition wrapped, else 0: 0xFFF0 + 0x0020 leaves 0x0010, which is below
  // 0xFFF0.
  __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(productLo, flip), _mm_xor_si128(lower, flip));
  // Subtracting -1 adds the carry to the upper half.
  __m128i upper = _mm_sub_epi16(productHi, carry);
  // Joins the two halves after the shift: with down 4 and deep 0, upper 0x0003 and lower 0x2000
  // give 0x3000 | 0x0200 = 0x3200, which is 0x32000 >> 4.
  __m128i sum = _mm_or_si128(_mm_srl_epi16(_mm_sll_epi16(upper, k.up), k.deep), _mm_srl_epi16(lower, k.down));
  return Cut255(sum, k);
}

KF_SSE2 __m128i SwapSse2(__m128i pairs) { return _mm_or_si128(_mm_slli_epi16(pairs, 8), _mm_srli_epi16(pairs, 8)); }

KF_SSSE3 __m128i SwapSsse3(__m128i pairs) {
  return _mm_shuffle_epi8(pairs, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
}

// Finishes a wide run from sample n, where the vector loop stopped. Samples are two bytes, high
// byte first: 0x01 0x02 is 258.
void ScaleWideTail(uint8_t* out, const uint8_t* from, uint32_t n, uint32_t count, RawScale scale) {
  for (; n < count; ++n) out[n] = core::ScaleOne(static_cast<uint32_t>(from[2 * n] << 8 | from[2 * n + 1]), scale);
}

// The SSE2 and SSSE3 wide runs differ in how they swap the bytes of a sample (a macro: a
// helper without the SSSE3 attribute could not inline the shuffle).
#define KF_WIDE_128(swap)                                                                                        \
  Lanes128 k = MakeLanes128(scale);                                                                              \
  uint32_t n = 0;                                                                                                \
  for (; n + 16 <= count; n += 16) {                                                                             \
    __m128i first = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * n)));                       \
    __m128i second = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * n + 16)));                 \
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(Scale8(first, k), Scale8(second, k))); \
  }                                                                                                              \
  ScaleWideTail(out, from, n, count, scale);

// ------------------------------------------------------------------ scaling, 256 bits
struct Lanes256 {
  __m256i high, low, m16, byteMask;
  // The AVX2 shifts that move all lanes by one count take that count from a 128-bit register, so
  // these stay __m128i.
  __m128i down, up, deep, single;
  bool oneMultiply;
};

// The member order differs from Lanes128: the four wide vectors come first, then the shift counts,
// and the initializer has to follow it.
KF_AVX2 Lanes256 MakeLanes256(RawScale scale) {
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

// The arithmetic of Scale8 on sixteen lanes. AVX2 has an unsigned 16-bit minimum, so the cut at
// 255 needs no subtraction trick.
KF_AVX2 __m256i Scale16(__m256i s, const Lanes256& k) {
  if (k.oneMultiply) return _mm256_min_epu16(_mm256_srl_epi16(_mm256_mulhi_epu16(s, k.m16), k.single), k.byteMask);
  __m256i productLo = _mm256_mullo_epi16(s, k.high);
  __m256i productHi = _mm256_mulhi_epu16(s, k.high);
  __m256i lower = _mm256_add_epi16(productLo, _mm256_mulhi_epu16(s, k.low));
  __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  // The compare is signed here too, hence the flipped top bits; -1 marks a lane whose addition
  // wrapped.
  __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(productLo, flip), _mm256_xor_si256(lower, flip));
  __m256i upper = _mm256_sub_epi16(productHi, carry);
  __m256i sum =
      _mm256_or_si256(_mm256_srl_epi16(_mm256_sll_epi16(upper, k.up), k.deep), _mm256_srl_epi16(lower, k.down));
  return _mm256_min_epu16(sum, k.byteMask);
}

// Two vectors of sixteen results in 16-bit lanes to 32 bytes in order.
KF_AVX2 __m256i Pack32(__m256i first, __m256i second) {
  // The pack works within each 128-bit half, leaving the 64-bit parts as first low, second low,
  // first high, second high; 0xD8 picks parts 0, 2, 1, 3 to restore the order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

// ------------------------------------------------------------------ bilevel digits
// A block of 64 bytes is classified in vectors whose byte order is reversed first, so that
// each movemask puts the vector's first byte at its highest bit (see core::Block).
struct Classes {
  // One bit per byte of the block, its first byte at bit 63. digits marks '0' and '1', ones only
  // '1', so each bit set in ones is also set in digits.
  uint64_t digits, ones;
};

// Reverses the 32-bit parts, then the 16-bit halves in each, then the bytes in each half, since
// SSE2 cannot shuffle single bytes.
KF_SSE2 __m128i Reverse16Sse2(__m128i x) {
  x = _mm_shuffle_epi32(x, 0x1B);
  x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
  return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

KF_SSSE3 __m128i Reverse16Ssse3(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

KF_AVX2 __m256i Reverse32(__m256i x) {
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                           10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // The byte shuffle cannot cross the 128-bit halves, so it reverses each half by itself and 0x4E
  // then exchanges the halves.
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, reverse), 0x4E);
}

// Four reversed vectors of 16 bytes, the block's first in v[0].
KF_SSE2 uint64_t Mask64(__m128i a, __m128i b, __m128i c, __m128i d) {
  // The vector with the block's first bytes goes to the top 16 bits, continuing the reversed order
  // across vectors: byte 0 is bit 63, byte 16 is bit 47 and byte 63 is bit 0.
  return uint64_t(uint32_t(_mm_movemask_epi8(a))) << 48 | uint64_t(uint32_t(_mm_movemask_epi8(b))) << 32 |
         uint64_t(uint32_t(_mm_movemask_epi8(c))) << 16 | uint64_t(uint32_t(_mm_movemask_epi8(d)));
}

KF_SSE2 Classes Classify128(const __m128i v[4]) {
  __m128i evens = _mm_set1_epi8(static_cast<char>(0xFE)), zero = _mm_set1_epi8('0'), one = _mm_set1_epi8('1');
  __m128i d[4], o[4];
  for (int k = 0; k < 4; ++k) {
    // Clearing the lowest bit maps '0' (0x30) and '1' (0x31) both to 0x30, while '2' (0x32) stays
    // different, so one compare finds both digits.
    d[k] = _mm_cmpeq_epi8(_mm_and_si128(v[k], evens), zero);
    o[k] = _mm_cmpeq_epi8(v[k], one);
  }
  return {Mask64(d[0], d[1], d[2], d[3]), Mask64(o[0], o[1], o[2], o[3])};
}

KF_SSE2 uint64_t SeparatorsSse2(const __m128i v[4]) {
  __m128i s[4];
  // Four compares per vector, as there is no byte shuffle for a table lookup in SSE2.
  for (int k = 0; k < 4; ++k)
    s[k] = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[k], _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v[k], _mm_set1_epi8('\n'))),
                        _mm_or_si128(_mm_cmpeq_epi8(v[k], _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v[k], _mm_set1_epi8('\t'))));
  return Mask64(s[0], s[1], s[2], s[3]);
}

KF_SSSE3 uint64_t SeparatorsSsse3(const __m128i v[4]) {
  const __m128i table = _mm_setr_epi8(KF_SEPARATOR_TABLE);
  __m128i s[4];
  // A byte is a separator where it equals the table entry its low four bits select; bytes with the
  // top bit set look up 0 and so never match.
  for (int k = 0; k < 4; ++k) s[k] = _mm_cmpeq_epi8(_mm_shuffle_epi8(table, v[k]), v[k]);
  return Mask64(s[0], s[1], s[2], s[3]);
}

KF_AVX2 uint64_t Mask64(__m256i a, __m256i b) {
  // The cast to uint32_t matters: movemask returns an int, negative when the top byte matches, and
  // widening that directly would set the upper 32 bits of the result as well.
  return uint64_t(uint32_t(_mm256_movemask_epi8(a))) << 32 | uint64_t(uint32_t(_mm256_movemask_epi8(b)));
}

// The SSE2 and SSSE3 loops differ in how they reverse a vector and find separators.
#define KF_DIGITS_128(reverse, separators)                                                          \
  core::DigitScan scan{{out, 0, 0}, pixels, at};                                                    \
  const uint8_t* p = at;                                                                            \
  for (; end - p >= 64; p += 64) {                                                                \
    __m128i v[4];                                                                                   \
    for (int k = 0; k < 4; ++k) v[k] = reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k))); \
    Classes c = Classify128(v);                                                                     \
    if (c.digits == ~0ull && scan.left > 64) {                                                      \
      core::TakeAllDigits(scan, p, c.ones);                                                            \
      continue;                                                                                     \
    }                                                                                               \
    uint64_t seps = separators(v);                                                                  \
    core::Block block = core::LimitBlock(64, c.digits, seps);                                       \
    if (!core::TakeBlock(scan, p, block, c.digits, c.ones, seps, core::CountBits64(c.digits & block.keep))) \
      return core::FinishDigits(scan, pixels);                                                      \
  }                                                                                                 \
  core::TakeBytes(scan, p, end);                                                                  \
  return core::FinishDigits(scan, pixels);

}  // namespace

// ------------------------------------------------------------------ SSE2
void ScaleNarrowSse2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes128 k = MakeLanes128(scale);
  uint32_t n = 0;
  __m128i zero = _mm_setzero_si128();
  // Only whole groups of sixteen go through vectors, so neither the load nor the store passes
  // count; the remainder is scaled singly below.
  for (; n + 16 <= count; n += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n));
    // Interleaving with zeros widens each byte to a 16-bit lane, the low eight bytes here and the
    // high eight next, the lane width Scale8 works in.
    __m128i first = Scale8(_mm_unpacklo_epi8(bytes, zero), k);
    __m128i second = Scale8(_mm_unpackhi_epi8(bytes, zero), k);
    // Scale8 leaves lanes of 0..255, so the saturating pack narrows them without changing a value.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(first, second));
  }
  for (; n < count; ++n) out[n] = core::ScaleOne(from[n], scale);
}

void ScaleWideSse2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  // The macro is the whole body and uses the parameters out, from, count and scale by name;
  // renaming one here breaks it.
  KF_WIDE_128(SwapSse2)
}

DigitRun BilevelDigitsSse2(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels) {
  // The macro supplies the returns as well as the loop, and reads at, end, out and pixels by name.
  // It leaves early when core::TakeBlock returns false; otherwise core::TakeBytes handles the last
  // bytes, fewer than 64.
  KF_DIGITS_128(Reverse16Sse2, SeparatorsSse2)
}

// ------------------------------------------------------------------ SSSE3
__attribute__((target("ssse3"))) void ScaleWideSsse3(uint8_t* out, const uint8_t* from, uint32_t count,
                                                     RawScale scale) {
  // SwapSsse3 is built for SSSE3, so this function carries the same target attribute to let it be
  // inlined.
  KF_WIDE_128(SwapSsse3)
}

__attribute__((target("ssse3"))) DigitRun BilevelDigitsSsse3(const uint8_t* at, const uint8_t* end, uint8_t* out,
                                                             uint32_t pixels) {
  // The same loop as the SSE2 version, with one shuffle for each reversal and one table lookup in
  // place of four compares.
  KF_DIGITS_128(Reverse16Ssse3, SeparatorsSsse3)
}

// ------------------------------------------------------------------ AVX2
__attribute__((target("avx2,popcnt,bmi"))) void ScaleNarrowAvx2(uint8_t* out, const uint8_t* from, uint32_t count,
                                                               RawScale scale) {
  Lanes256 k = MakeLanes256(scale);
  uint32_t n = 0;
  for (; n + 32 <= count; n += 32) {
    // Widens sixteen bytes straight into sixteen lanes in order, so the two results only need the
    // reordering in Pack32.
    __m256i first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n)));
    __m256i second = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n + 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), Pack32(Scale16(first, k), Scale16(second, k)));
  }
  for (; n < count; ++n) out[n] = core::ScaleOne(from[n], scale);
}

__attribute__((target("avx2,popcnt,bmi"))) void ScaleWideAvx2(uint8_t* out, const uint8_t* from, uint32_t count,
                                                             RawScale scale) {
  Lanes256 k = MakeLanes256(scale);
  // The pattern appears twice because the shuffle indexes within each 128-bit half; a swap of
  // neighbouring bytes never crosses the halves.
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                        6, 9, 8, 11, 10, 13, 12, 15, 14);
  uint32_t n = 0;
  // Each round turns 64 input bytes into 32 output bytes, which is why from advances by 2 * n and
  // out by n.
  for (; n + 32 <= count; n += 32) {
    __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * n)), swap);
    __m256i second =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * n + 32)), swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), Pack32(Scale16(first, k), Scale16(second, k)));
  }
  ScaleWideTail(out, from, n, count, scale);
}

__attribute__((target("avx2,popcnt,bmi"))) DigitRun BilevelDigitsAvx2(const uint8_t* at, const uint8_t* end,
                                                                     uint8_t* out, uint32_t pixels) {
  // The scan carries the output position and the pixels still wanted from block to block, so
  // blocks have to be taken in input order.
  core::DigitScan scan{{out, 0, 0}, pixels, at};
  const uint8_t* p = at;
  const __m256i evens = _mm256_set1_epi8(static_cast<char>(0xFE)), zero = _mm256_set1_epi8('0'),
                one = _mm256_set1_epi8('1');
  // Repeated for both 128-bit halves, as each half of the shuffle looks up only its own sixteen
  // entries.
  const __m256i table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
  for (; end - p >= 64; p += 64) {
    __m256i first = Reverse32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    __m256i second = Reverse32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    uint64_t digits = Mask64(_mm256_cmpeq_epi8(_mm256_and_si256(first, evens), zero),
                             _mm256_cmpeq_epi8(_mm256_and_si256(second, evens), zero));
    uint64_t ones = Mask64(_mm256_cmpeq_epi8(first, one), _mm256_cmpeq_epi8(second, one));
    // The quick path for a block of nothing but digits: separators need no search. It asks for
    // more than 64 pixels left, so the run cannot finish inside such a block; with exactly 64
    // left, the block takes the general path.
    if (digits == ~0ull && scan.left > 64) {
      core::TakeAllDigits(scan, p, ones);
      continue;
    }
    uint64_t separators = Mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, first), first),
                                 _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, second), second));
    core::Block block = core::LimitBlock(64, digits, separators);
    // Counts only the digits within the part of the block that LimitBlock keeps.
    uint32_t count = static_cast<uint32_t>(_mm_popcnt_u64(digits & block.keep));
    // A false result ends the run at once: the bytes that follow are not scanned, and FinishDigits
    // makes the result from the scan as it stands.
    if (!core::TakeBlock(scan, p, block, digits, ones, separators, count)) return core::FinishDigits(scan, pixels);
  }
  // Fewer than 64 bytes remain from p here, too few for a full load, so they are taken without
  // vectors.
  core::TakeBytes(scan, p, end);
  return core::FinishDigits(scan, pixels);
}

#undef KF_DIGITS_128
#undef KF_WIDE_128

}  // namespace pbm::x86
#endif

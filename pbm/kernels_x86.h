// What the x86-64 kernel set files share: scaling in 16-bit lanes of 128-bit vectors, the
// classification of a block of bilevel digits in four such vectors, and the value and
// gather steps of plain tokens sixteen bytes at a time. Each set file includes this inside
// its target region (kernels_target.h), after <immintrin.h>, so that every helper is built
// and inlined for that set; the SSSE3 ones are used only by sets that have SSSE3.
#ifndef KF_PBM_KERNELS_X86_H
#define KF_PBM_KERNELS_X86_H

#include "pbm/kernels_core.h"

namespace pbm::x86 {

#define KF_X86_INLINE static inline __attribute__((always_inline))

// The separators are found with a shuffle of KF_SEPARATOR_TABLE (separators.h): only the
// four separators equal their entry (a byte from 0x80 up looks up 0).

// ------------------------------------------------------------------ scaling, 128 bits
// The scaling follows core::LaneScale.
struct Lanes128 {
  __m128i high, low, down, up, deep, m16, single, byteMask;
  bool oneMultiply;
};

KF_X86_INLINE Lanes128 MakeLanes128(RawScale scale) {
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
KF_X86_INLINE __m128i Cut255(__m128i x, const Lanes128& k) { return _mm_sub_epi16(x, _mm_subs_epu16(x, k.byteMask)); }

// Eight samples in 16-bit lanes to eight results 0..255 in 16-bit lanes.
KF_X86_INLINE __m128i Scale8(__m128i s, const Lanes128& k) {
  if (k.oneMultiply) return Cut255(_mm_srl_epi16(_mm_mulhi_epu16(s, k.m16), k.single), k);
  // sum = s * high + ((s * low) >> 16) = upper * 2^16 + lower, then (sum >> down) & 0xFF.
  __m128i productLo = _mm_mullo_epi16(s, k.high);
  __m128i productHi = _mm_mulhi_epu16(s, k.high);
  __m128i lower = _mm_add_epi16(productLo, _mm_mulhi_epu16(s, k.low));
  __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(productLo, flip), _mm_xor_si128(lower, flip));
  __m128i upper = _mm_sub_epi16(productHi, carry);
  __m128i sum = _mm_or_si128(_mm_srl_epi16(_mm_sll_epi16(upper, k.up), k.deep), _mm_srl_epi16(lower, k.down));
  return Cut255(sum, k);
}

KF_X86_INLINE void ScaleNarrow128(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes128 k = MakeLanes128(scale);
  uint32_t n = 0;
  __m128i zero = _mm_setzero_si128();
  for (; n + 16 <= count; n += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n));
    __m128i first = Scale8(_mm_unpacklo_epi8(bytes, zero), k);
    __m128i second = Scale8(_mm_unpackhi_epi8(bytes, zero), k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(first, second));
  }
  for (; n < count; ++n) out[n] = core::ScaleOne(from[n], scale);
}

KF_X86_INLINE void ScaleWideTail(uint8_t* out, const uint8_t* from, uint32_t n, uint32_t count, RawScale scale) {
  for (; n < count; ++n) out[n] = core::ScaleOne(static_cast<uint32_t>(from[2 * n] << 8 | from[2 * n + 1]), scale);
}

// Sixteen 16-bit samples at a time; Swap(v) puts each sample's bytes in lane order.
template <__m128i (*Swap)(__m128i)>
KF_X86_INLINE void ScaleWide128(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes128 k = MakeLanes128(scale);
  uint32_t n = 0;
  for (; n + 16 <= count; n += 16) {
    __m128i first = Swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * n)));
    __m128i second = Swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * n + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(Scale8(first, k), Scale8(second, k)));
  }
  ScaleWideTail(out, from, n, count, scale);
}

// ------------------------------------------------------------------ bilevel digits, 128 bits
// A block of 64 bytes is classified in four vectors whose byte order is reversed first, so
// that each movemask puts the vector's first byte at its highest bit (see core::Block).
struct Block128 {
  __m128i v[4];  // the block's first sixteen bytes in v[0]
};

KF_X86_INLINE uint64_t Mask64(__m128i a, __m128i b, __m128i c, __m128i d) {
  return uint64_t(uint32_t(_mm_movemask_epi8(a))) << 48 | uint64_t(uint32_t(_mm_movemask_epi8(b))) << 32 |
         uint64_t(uint32_t(_mm_movemask_epi8(c))) << 16 | uint64_t(uint32_t(_mm_movemask_epi8(d)));
}

template <__m128i (*Reverse)(__m128i)>
KF_X86_INLINE Block128 Load128(const uint8_t* p) {
  Block128 block;
  for (int k = 0; k < 4; ++k) block.v[k] = Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)));
  return block;
}

KF_X86_INLINE core::DigitMasks Digits128(const Block128& block) {
  __m128i evens = _mm_set1_epi8(static_cast<char>(0xFE)), zero = _mm_set1_epi8('0'), one = _mm_set1_epi8('1');
  __m128i d[4], o[4];
  for (int k = 0; k < 4; ++k) {
    d[k] = _mm_cmpeq_epi8(_mm_and_si128(block.v[k], evens), zero);
    o[k] = _mm_cmpeq_epi8(block.v[k], one);
  }
  return {Mask64(d[0], d[1], d[2], d[3]), Mask64(o[0], o[1], o[2], o[3])};
}

// ------------------------------------------------------------------ plain tokens, SSSE3
// Per block: digit values a (0 for separators), the same shifted by one and two bytes,
// and value = a + 10 a[-1] + 100 a[-2] (the last only where byte -1 is a digit), through
// two table lookups, 100 a[-2] cut at 255 and added with unsigned saturation, so that a
// value above 255 comes out as 255; at a token's last digit that is the token's value.
// The values at the token ends are then gathered eight bytes at a time.
#define KF_TIMES_TEN 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0
#define KF_TIMES_HUNDRED 0, 100, -56, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0  // 0, 100, 200, then 255

// The bytes of `values` at the ends among its sixteen gathered to `out`: the lower eight's
// to out[0..], the upper eight's right after them (`lower` of them). Writes 16 bytes at most.
// The shuffles come from `lowers` and `uppers`: core::kGathers and core::kUpperGathers, or
// the same in one object (core::kGatherTables), which one address reaches.
KF_X86_INLINE void GatherSixteen(uint8_t* out, __m128i values, uint32_t ends, uint32_t lower,
                                 const core::Gathers& lowers = core::kGathers,
                                 const core::Gathers& uppers = core::kUpperGathers) {
  __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lowers.of[ends & 0xFF]));
  order = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(order), reinterpret_cast<const double*>(&uppers.of[ends >> 8])));
  __m128i gathered = _mm_shuffle_epi8(values, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), gathered);
  _mm_storeh_pd(reinterpret_cast<double*>(out + lower), _mm_castsi128_pd(gathered));
}

}  // namespace pbm::x86

#endif

// Exact sample scaling, sample * outMax / maxVal, without a division per sample: the
// scale record made once per read call, its scalar forms, and the SSE2 form of the raw
// one. Internal to pbm/.
#ifndef KF_PBM_SCALE_H
#define KF_PBM_SCALE_H

#include <stdint.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace pbm {

// Exact sample scaling, sample * outMax / maxVal in unsigned 32-bit arithmetic, without a
// division: for any 32-bit product p and divisor d, floor(p / d) = (p * magic) >> shift
// with shift = 32 + ceil(log2 d) and magic = ceil(2^shift / d). maxVal 0 gives magic 0,
// so every sample scales to 0.
struct Scale {
  uint32_t outMax;
  uint32_t shift;
  uint64_t magic;
  // For raw samples, below 2^16: floor(s * outMax / maxVal) = (s * magicRaw) >> shiftRaw
  // with shiftRaw = 16 + ceil(log2 maxVal) and magicRaw = ceil(outMax * 2^shiftRaw / maxVal),
  // which stays below 2^25: one 32 x 32 -> 64-bit multiplication per sample.
  uint32_t shiftRaw;
  uint32_t magicRaw;
  bool identity;  // maxVal == outMax: a raw sample (at most 16 bits) passes unchanged
};

static Scale MakeScale(uint32_t maxVal, uint32_t outMax) {
  Scale scale{outMax, 0, 0, 0, 0, maxVal == outMax};
  if (maxVal == 0) return scale;
  uint32_t log2Ceil = maxVal == 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(maxVal - 1));
  scale.shift = 32 + log2Ceil;
  unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << scale.shift) + maxVal - 1;
  scale.magic = static_cast<uint64_t>(numerator / maxVal);
  scale.shiftRaw = 16 + log2Ceil;
  scale.magicRaw = static_cast<uint32_t>(((uint64_t{outMax} << scale.shiftRaw) + maxVal - 1) / maxVal);
  return scale;
}

// Scaling of a raw sample (below 2^16).
static inline uint32_t ApplyRaw(const Scale& scale, uint32_t sample) {
  return static_cast<uint32_t>((uint64_t{sample} * scale.magicRaw) >> scale.shiftRaw);
}

// Scaling of any 32-bit sample (plain tokens are read modulo 2^32).
static inline uint32_t Apply(const Scale& scale, uint32_t sample) {
  uint32_t product = sample * scale.outMax;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(product) * scale.magic) >> scale.shift);
}

// A plain sample scaled; the identity needs no multiplication where the product cannot wrap.
static inline uint32_t ApplyPlain(const Scale& scale, uint32_t sample) {
  if (scale.identity && sample <= 0xFFFFFFu) return sample;
  return Apply(scale, sample);
}

// With SSE2 eight raw samples scale at a time in 16-bit lanes. (s * magicRaw) >> shiftRaw
// is split exactly as (s * high + ((s * low) >> 16)) >> (shiftRaw - 16), high and low being
// the upper and lower 16 bits of magicRaw (high < 2^9, so every sum fits in 32 bits).
#ifdef __SSE2__
struct VectorScale {
  __m128i high, low, shift;
};

static inline VectorScale MakeVectorScale(const Scale& scale) {
  return {_mm_set1_epi16(static_cast<short>(scale.magicRaw >> 16)),
          _mm_set1_epi16(static_cast<short>(scale.magicRaw & 0xFFFF)), _mm_cvtsi32_si128(static_cast<int>(scale.shiftRaw - 16))};
}

static inline __m128i ApplyRawEight(__m128i samples, const VectorScale& vector) {
  __m128i lowPart = _mm_mulhi_epu16(samples, vector.low);
  __m128i productLo = _mm_mullo_epi16(samples, vector.high);
  __m128i productHi = _mm_mulhi_epu16(samples, vector.high);
  __m128i zero = _mm_setzero_si128();
  __m128i first = _mm_add_epi32(_mm_unpacklo_epi16(productLo, productHi), _mm_unpacklo_epi16(lowPart, zero));
  __m128i second = _mm_add_epi32(_mm_unpackhi_epi16(productLo, productHi), _mm_unpackhi_epi16(lowPart, zero));
  __m128i byteMask = _mm_set1_epi32(0xFF);
  first = _mm_and_si128(_mm_srl_epi32(first, vector.shift), byteMask);
  second = _mm_and_si128(_mm_srl_epi32(second, vector.shift), byteMask);
  return _mm_packs_epi32(first, second);  // eight results 0..255 in 16-bit lanes
}
#endif

}  // namespace pbm

#endif

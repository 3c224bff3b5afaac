// Exact sample scaling, sample * outMax / maxVal, without a division per sample: the
// scale record made once per read call and its scalar forms (the vector forms of the raw
// one are in kernels.h). Internal to pbm/.
#ifndef KF_PBM_SCALE_H
#define KF_PBM_SCALE_H

#include <stdint.h>

namespace pbm {

// Exact sample scaling, sample * outMax / maxVal in unsigned 32-bit arithmetic, without a
// division: for any 32-bit product p and divisor d, floor(p / d) = (p * magic) >> shift
// with shift = 32 + ceil(log2 d) and magic = ceil(2^shift / d). maxVal 0 gives magic 0,
// so every sample scales to 0.
// magic is made with one 64-bit division: ceil(a / d) = floor((a - 1) / d) + 1 for any
// a >= 1, and 2^shift - 1 fits in 64 bits since shift is at most 64. (A 128-bit division
// would be a call into the compiler's runtime library, which the module must not need.)
// magic is below 2^33 + 1, as d > 2^(shift - 33); p * magic takes 66 bits.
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
  scale.magic = (UINT64_MAX >> (64 - scale.shift)) / maxVal + 1;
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

}  // namespace pbm

#endif

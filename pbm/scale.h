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
// A sample above maxVal is stored as outMax (as 0 where maxVal is 0, which scales every
// sample to 0), so that no result ever exceeds the output depth: a packed sample would
// otherwise spill into the pixel before it, and an 8-bit one wrap.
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
  uint32_t maxVal;
  uint32_t aboveMax;  // the result for a sample above maxVal
};

static Scale MakeScale(uint32_t maxVal, uint32_t outMax) {
  Scale scale{outMax, 0, 0, 0, 0, maxVal == outMax, maxVal, maxVal == 0 ? 0 : outMax};
  if (maxVal == 0) return scale;
  uint32_t log2Ceil = maxVal == 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(maxVal - 1));
  scale.shift = 32 + log2Ceil;
  scale.magic = (UINT64_MAX >> (64 - scale.shift)) / maxVal + 1;
  scale.shiftRaw = 16 + log2Ceil;
  scale.magicRaw = static_cast<uint32_t>(((uint64_t{outMax} << scale.shiftRaw) + maxVal - 1) / maxVal);
  return scale;
}

// Scaling of a raw sample (below 2^16). The quotient grows with the sample and is outMax
// or more for any sample above maxVal, so the cut at outMax is the test against maxVal.
static inline uint32_t ApplyRaw(const Scale& scale, uint32_t sample) {
  uint32_t scaled = static_cast<uint32_t>((uint64_t{sample} * scale.magicRaw) >> scale.shiftRaw);
  return scaled > scale.outMax ? scale.outMax : scaled;
}

// Scaling of any 32-bit sample (plain tokens are read modulo 2^32). The product wraps for
// large samples, so a sample above maxVal is told apart before it is scaled.
static inline uint32_t Apply(const Scale& scale, uint32_t sample) {
  if (sample > scale.maxVal) return scale.aboveMax;
  uint32_t product = sample * scale.outMax;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(product) * scale.magic) >> scale.shift);
}

// A plain sample scaled; the identity needs no multiplication.
static inline uint32_t ApplyPlain(const Scale& scale, uint32_t sample) {
  if (scale.identity) return sample > scale.outMax ? scale.outMax : sample;
  return Apply(scale, sample);
}

}  // namespace pbm

#endif

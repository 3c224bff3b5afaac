// The NEON kernel set, part of the AArch64 baseline: scaling sixteen samples at a time in
// 32-bit lanes, bilevel digits classified 64 bytes at a time, plain tokens 64 bytes at a
// time (values by table lookups, gathered by table lookups). NEON has no movemask:
// a compare's bytes become mask bits through per-byte bit weights and pairwise additions.
#if defined(__aarch64__)
#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_core.h"

namespace pbm {
namespace {

#define KF_NEON_INLINE static inline __attribute__((always_inline))

// ------------------------------------------------------------------ scaling
// (s * magic) >> shift = (s * high + ((s * low) >> 16)) >> (shift - 16) with magic =
// high * 2^16 + low (core::LaneScale): below 2^26 before the last shift, so exact in 32-bit
// lanes. A right shift by 32 or more gives 0, as the scalar form does. The narrowings
// saturate, which stores a result above 255 as 255.
struct Lanes {
  uint16x8_t high, low;
  int32x4_t down;  // -(shift - 16): USHL shifts right by a negative count
};

KF_NEON_INLINE Lanes MakeLanes(RawScale scale) {
  return {vdupq_n_u16(static_cast<uint16_t>(scale.magic >> 16)), vdupq_n_u16(static_cast<uint16_t>(scale.magic)),
          vdupq_n_s32(16 - static_cast<int32_t>(scale.shift))};
}

// Eight samples in 16-bit lanes to eight results, 0..255 in 16-bit lanes.
KF_NEON_INLINE uint16x8_t Scale8(uint16x8_t s, const Lanes& k) {
  uint32x4_t first =
      vmlal_u16(vshrq_n_u32(vmull_u16(vget_low_u16(s), vget_low_u16(k.low)), 16), vget_low_u16(s), vget_low_u16(k.high));
  uint32x4_t second = vmlal_high_u16(vshrq_n_u32(vmull_high_u16(s, k.low), 16), s, k.high);
  return vqmovn_high_u32(vqmovn_u32(vshlq_u32(first, k.down)), vshlq_u32(second, k.down));
}

KF_NEON_INLINE uint8x16_t Scale16(uint16x8_t first, uint16x8_t second, const Lanes& k) {
  return vqmovn_high_u16(vqmovn_u16(Scale8(first, k)), Scale8(second, k));
}

void ScaleNarrow(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes k = MakeLanes(scale);
  const uint8_t* last = from + (count & ~15u);
  for (; from != last; from += 16, out += 16) {
    uint8x16_t bytes = vld1q_u8(from);
    vst1q_u8(out, Scale16(vmovl_u8(vget_low_u8(bytes)), vmovl_high_u8(bytes), k));
  }
  for (uint32_t n = 0; n < (count & 15); ++n) out[n] = core::ScaleOne(from[n], scale);
}

void ScaleWide(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  Lanes k = MakeLanes(scale);
  const uint8_t* last = from + 2 * (count & ~15u);
  for (; from != last; from += 32, out += 16) {
    // Each sample's two bytes swapped into lane order.
    uint16x8_t first = vreinterpretq_u16_u8(vrev16q_u8(vld1q_u8(from)));
    uint16x8_t second = vreinterpretq_u16_u8(vrev16q_u8(vld1q_u8(from + 16)));
    vst1q_u8(out, Scale16(first, second, k));
  }
  for (uint32_t n = 0; n < (count & 15); ++n)
    out[n] = core::ScaleOne(static_cast<uint32_t>(from[2 * n] << 8 | from[2 * n + 1]), scale);
}

// ------------------------------------------------------------------ masks
// The separator that has a byte's low four bits (separators.h): only the four separators
// equal their entry.
KF_NEON_INLINE uint8x16_t SeparatorBytes(uint8x16_t v) {
  const uint8x16_t table = vld1q_u8(kSeparatorNibbles.of);
  return vceqq_u8(vqtbl1q_u8(table, vandq_u8(v, vdupq_n_u8(0x0F))), v);
}

// Four compares of a 64-byte block to one mask, the block's first byte at bit 63 (see
// core::Block): each byte weighs its bit within its group of eight, first byte highest,
// the pairwise sums make one byte per group, and the byte swap puts the first group on top.
KF_NEON_INLINE uint64_t Mask64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  const uint8x16_t weights = {0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1, 0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1};
  uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  uint8x16_t groups = vpaddq_u8(ab, cd);
  groups = vpaddq_u8(groups, groups);
  return __builtin_bswap64(vgetq_lane_u64(vreinterpretq_u64_u8(groups), 0));
}

// The same with bit k for byte k of the block, as the plain tokens' masks are.
KF_NEON_INLINE uint64_t MaskInOrder(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  const uint8x16_t weights = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80};
  uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  uint8x16_t groups = vpaddq_u8(ab, cd);
  groups = vpaddq_u8(groups, groups);
  return vgetq_lane_u64(vreinterpretq_u64_u8(groups), 0);
}

// ------------------------------------------------------------------ bilevel digits
struct Vectors {
  struct Block {
    uint8x16_t v[4];
  };
  KF_NEON_INLINE Block Load(const uint8_t* p) {
    return {{vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32), vld1q_u8(p + 48)}};
  }
  KF_NEON_INLINE core::DigitMasks Digits(const Block& b) {
    const uint8x16_t evens = vdupq_n_u8(0xFE), zero = vdupq_n_u8('0'), one = vdupq_n_u8('1');
    uint8x16_t d[4], o[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = vceqq_u8(vandq_u8(b.v[k], evens), zero);
      o[k] = vceqq_u8(b.v[k], one);
    }
    return {Mask64(d[0], d[1], d[2], d[3]), Mask64(o[0], o[1], o[2], o[3])};
  }
  KF_NEON_INLINE uint64_t Separators(const Block& b) {
    return Mask64(SeparatorBytes(b.v[0]), SeparatorBytes(b.v[1]), SeparatorBytes(b.v[2]),
                  SeparatorBytes(b.v[3]));
  }
  KF_NEON_INLINE uint32_t Count(uint64_t bits) { return static_cast<uint32_t>(__builtin_popcountll(bits)); }
};

// ------------------------------------------------------------------ plain tokens
// As the AVX2 set, 64 bytes at a time in four vectors: digit values a (0 for separators),
// value = a + 10 a[-1] + 100 a[-2] (the last only where byte -1 is a digit) through two
// table lookups, 100 a[-2] cut at 255 and added with unsigned saturation so that a value
// above 255 comes out as 255; the values at the token ends are then gathered sixteen bytes
// at a time by a table lookup, where an index of 0x80 gives 0 as on x86.
struct Tables {
  uint8x16_t ten, hundred;
};

// The values of one vector; `aBelow` and `digitBelow` are the vector before it (zeros
// before the block's first): byte k of vextq_u8(below, x, 16 - n) is x[k - n].
KF_NEON_INLINE uint8x16_t Values(uint8x16_t a, uint8x16_t isDigit, uint8x16_t aBelow, uint8x16_t digitBelow,
                                 const Tables& k) {
  uint8x16_t tens = vqtbl1q_u8(k.ten, vextq_u8(aBelow, a, 15));
  uint8x16_t hundreds = vqtbl1q_u8(k.hundred, vandq_u8(vextq_u8(aBelow, a, 14), vextq_u8(digitBelow, isDigit, 15)));
  return vqaddq_u8(hundreds, vaddq_u8(a, tens));
}

// The bytes of `values` at the ends among its sixteen gathered to `out`: the lower eight's
// to out[0..], the upper eight's right after them (`lower` of them). Writes 16 bytes at most.
KF_NEON_INLINE void GatherSixteen(uint8_t* out, uint8x16_t values, uint32_t ends, uint32_t lower) {
  uint8x16_t order =
      vcombine_u8(vcreate_u8(core::kGathers.of[ends & 0xFF]), vcreate_u8(core::kUpperGathers.of[ends >> 8]));
  uint8x16_t gathered = vqtbl1q_u8(values, order);
  vst1_u8(out, vget_low_u8(gathered));
  vst1_u8(out + lower, vget_high_u8(gathered));
}

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  const uint8_t* p = at;
  uint32_t taken = 0;
  const uint8x16_t zero = vdupq_n_u8('0'), nine = vdupq_n_u8(9), none = vdupq_n_u8(0);
  const Tables k = {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0},
                    {0, 100, 200, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0}};
  // The gathers write up to 16 bytes past the values they place; near the end of `out`
  // they go through this.
  alignas(16) uint8_t spill[64 + 16];
  while (end - p >= 64 && samples - taken != 0) {
    uint8x16_t a[4], isDigit[4], isSeparator[4];
    for (int q = 0; q < 4; ++q) {
      uint8x16_t bytes = vld1q_u8(p + 16 * q);
      uint8x16_t digit = vsubq_u8(bytes, zero);
      isDigit[q] = vcleq_u8(digit, nine);
      isSeparator[q] = SeparatorBytes(bytes);
      a[q] = vandq_u8(digit, isDigit[q]);
    }
    core::TokenEnds found =
        core::FindTokenEnds(64, MaskInOrder(isDigit[0], isDigit[1], isDigit[2], isDigit[3]),
                            MaskInOrder(isSeparator[0], isSeparator[1], isSeparator[2], isSeparator[3]));
    if (!found.ok) break;
    uint32_t take;
    uint64_t ends = core::TakeEnds(found.ends, static_cast<uint32_t>(__builtin_popcountll(found.ends)),
                                   samples - taken, group, take);
    if (take == 0) break;
    bool roomy = samples - taken >= 64;
    uint8_t* to = roomy ? out + taken : spill;
    for (int q = 0; q < 4; ++q) {
      uint32_t some = static_cast<uint32_t>(ends >> (16 * q)) & 0xFFFF;
      uint8x16_t values = Values(a[q], isDigit[q], q == 0 ? none : a[q - 1], q == 0 ? none : isDigit[q - 1], k);
      GatherSixteen(to, values, some, static_cast<uint32_t>(__builtin_popcount(some & 0xFF)));
      to += __builtin_popcount(some);
    }
    if (!roomy) memcpy(out + taken, spill, take);
    taken += take;
    p += core::PastLastEnd(ends);
  }
  return core::TakeTokens(p, end, out, taken, samples, group);
}

#undef KF_NEON_INLINE

}  // namespace

extern const Kernels kNeonKernels = {"neon", kFeatureNeon, ScaleNarrow, ScaleWide, core::DigitLoop<Vectors>,
                                     PlainTokens};

}  // namespace pbm
#endif

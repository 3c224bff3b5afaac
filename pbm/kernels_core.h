// The parts of the kernels that every instruction set shares: the exact scaling of one
// sample, the loop of bilevel digits (DigitLoop), with the bit packing of the digits once
// a set has classified their bytes into bit masks, the choice of plain tokens from such
// masks, and the token rule one token at a time for what the vectors leave. A set's file
// includes this inside its target region (kernels_target.h), so that every step is built
// for that set; every function here has internal linkage, so no two sets share a copy.
// Internal to the kernel files.
#ifndef KF_PBM_KERNELS_CORE_H
#define KF_PBM_KERNELS_CORE_H

#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/separators.h"

namespace pbm::core {

#define KF_CORE_INLINE static inline __attribute__((always_inline))

KF_CORE_INLINE uint8_t ScaleOne(uint32_t sample, RawScale scale) {
  uint64_t scaled = (uint64_t{sample} * scale.magic) >> scale.shift;
  return static_cast<uint8_t>(scaled > 255 ? 255 : scaled);
}

// The scaling split for 16-bit lanes: (s * magic) >> shift, with magic = high * 2^16 + low
// (high below 2^9), equals (s * high + ((s * low) >> 16)) >> (shift - 16).
// The quotient fits 16 bits for every sample the decoder scales (at most 255 * 255 for a
// narrow sample at maximum value 1), so the vector forms cut it at 255 in 16-bit lanes.
struct LaneScale {
  uint16_t high, low;
  uint32_t down;  // shift - 16, at most 16 (maxVal up to 65536)
  uint32_t deep;  // maxVal above 65536: down is above 16, and the result is high part >> deep
  // The same for magic = m16 * 2^k: one multiply-high, (s * m16) >> 16 >> single.
  bool oneMultiply;
  uint16_t m16;
  uint32_t single;
};

KF_CORE_INLINE LaneScale MakeLaneScale(RawScale scale) {
  LaneScale lanes{};
  if (scale.magic == 0) {  // maxVal 0: every sample scales to 0
    lanes.oneMultiply = true;
    return lanes;
  }
  lanes.high = static_cast<uint16_t>(scale.magic >> 16);
  lanes.low = static_cast<uint16_t>(scale.magic);
  lanes.down = scale.shift - 16;
  if (lanes.down > 16) {
    lanes.deep = lanes.down - 16;
    lanes.down = 16;
  }
  // magic = ceil(outMax * 2^shift / maxVal) with 2^(shift - 16) >= maxVal (MakeScale) is at
  // least outMax * 2^16: past the 0 above, high is at least 1, and magic is as many bits
  // longer than 16 as high is long. Those low bits must be zero for m16 to hold it exactly.
  uint32_t drop = 32 - static_cast<uint32_t>(__builtin_clz(uint32_t{lanes.high}));
  if (drop <= static_cast<uint32_t>(__builtin_ctz(scale.magic)) && scale.shift >= 16 + drop) {
    lanes.oneMultiply = true;
    lanes.m16 = static_cast<uint16_t>(scale.magic >> drop);
    lanes.single = scale.shift - 16 - drop;
  }
  return lanes;
}

// Population count without the POPCNT instruction, for the sets below it.
KF_CORE_INLINE uint32_t CountBits(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

KF_CORE_INLINE uint32_t CountBits64(uint64_t x) {
  return CountBits(static_cast<uint32_t>(x)) + CountBits(static_cast<uint32_t>(x >> 32));
}

// Bilevel digits in blocks of up to 64 bytes, each classified into bit masks with the
// block's first byte at bit 63 and its k-th at bit 63 - k: that way the digits, once the
// separators are squeezed out, stand in the order of the output bits, and eight of them
// make an output byte with no bit reversal.

// The digits taken so far and not yet written: the first at bit 63.
struct BitPacker {
  uint8_t* out;
  uint64_t bits;
  uint32_t held;  // below 64
};

// Appends the top `count` bits of `digits` (the bits below them are 0).
KF_CORE_INLINE void Put(BitPacker& p, uint64_t digits, uint32_t count) {
  p.bits |= digits >> p.held;
  uint32_t total = p.held + count;
  if (total >= 64) {
    uint64_t bytes = __builtin_bswap64(p.bits);
    memcpy(p.out, &bytes, 8);
    p.out += 8;
    // The bits left over, shifted in two steps so that none is by 64: none is left when
    // nothing was held.
    p.bits = (digits << 1) << (63 - p.held);
    total -= 64;
  }
  p.held = total;
}

// Writes the digits still held; the bits after the last one are 0.
KF_CORE_INLINE void Flush(BitPacker& p) {
  for (uint32_t k = 0; k * 8 < p.held; ++k) p.out[k] = static_cast<uint8_t>(p.bits >> (56 - 8 * k));
}

// A run of bilevel digits in progress.
struct DigitScan {
  BitPacker pack;
  uint32_t left;      // digits still wanted
  const uint8_t* at;  // the first byte not taken
};

// One block of `width` bytes (1 to 64) at `p`, as masks: `digits` for '0' and '1', `ones`
// for '1', `separators` for space, tab, line feed and carriage return. The run may take
// the bytes before the first byte of another kind.
struct Block {
  uint64_t keep;    // the bytes that the run may take
  uint32_t usable;  // how many they are
  bool whole;       // no byte of another kind: the run may go on after the block
};

KF_CORE_INLINE Block LimitBlock(uint32_t width, uint64_t digits, uint64_t separators) {
  uint64_t all = ~0ull << (64 - width);
  uint64_t other = ~(digits | separators) & all;
  uint32_t usable = other != 0 ? static_cast<uint32_t>(__builtin_clzll(other)) : width;
  return {usable == 0 ? 0 : ~0ull << (64 - usable), usable, other == 0};
}

// The bit index of the n-th set bit of `bits` counted from the top (n at least 1 and at
// most the number of set bits), by halving the window that holds it.
KF_CORE_INLINE uint32_t SelectFromTop(uint64_t bits, uint32_t n) {
  uint32_t top = 64;  // the bit lies below `top`, within the window of the last halving
  for (uint32_t width = 32; width != 0; width >>= 1) {
    uint32_t upper = CountBits64((bits >> (top - width)) & ((uint64_t{1} << width) - 1));
    if (upper < n) {
      n -= upper;
      top -= width;
    }
  }
  return top - 1;
}

// The `count` bits of `ones` at the digits of `digits`, packed from bit 63 down; `gaps` are
// the separators among them. A set with a bit-extract instruction gives
// Set::Squeeze(ones, digits, count) for this; the others squeeze the separators out one at
// a time, the last first: the bits after each move up by one.
template <class Set>
  requires requires(uint64_t bits, uint32_t count) { Set::Squeeze(bits, bits, count); }
KF_CORE_INLINE uint64_t Gather(uint64_t ones, uint64_t digits, uint64_t, uint32_t count) {
  return Set::Squeeze(ones, digits, count);
}

template <class Set>
KF_CORE_INLINE uint64_t Gather(uint64_t ones, uint64_t digits, uint64_t gaps, uint32_t) {
  uint64_t gathered = ones & digits;
  for (; gaps != 0; gaps &= gaps - 1) {
    uint64_t after = (gaps & (0 - gaps)) - 1;
    gathered = (gathered & ~after) | ((gathered & after) << 1);
  }
  return gathered;
}

// Takes the digits of a block; `count` is the number of bits of digits & block.keep. False
// when the run ends in this block: all digits taken, or a byte of another kind met.
template <class Set>
KF_CORE_INLINE bool TakeBlock(DigitScan& scan, const uint8_t* p, Block block, uint64_t digits, uint64_t ones,
                              uint64_t separators, uint32_t count) {
  uint64_t keep = block.keep;
  digits &= keep;
  bool more = block.whole;
  if (count >= scan.left) {
    // The last wanted digit lies in this block: the run ends right after it.
    uint32_t last = SelectFromTop(digits, scan.left);
    keep = ~0ull << last;
    digits &= keep;
    count = scan.left;
    scan.at = p + (64 - last);
    more = false;
  } else {
    scan.at = p + block.usable;
  }
  Put(scan.pack, Gather<Set>(ones, digits, separators & keep, count), count);
  scan.left -= count;
  return more;
}

// A block of 64 digits that does not end the run.
KF_CORE_INLINE void TakeAllDigits(DigitScan& scan, const uint8_t* p, uint64_t ones) {
  Put(scan.pack, ones, 64);
  scan.left -= 64;
  scan.at = p + 64;
}

KF_CORE_INLINE bool IsDigit01(uint8_t byte) { return (byte & 0xFE) == '0'; }
using pbm::IsSeparatorByte;

// The bytes that are left when no whole block fits before the end, one at a time: what
// TakeBlock does with a block of one byte, without its masks.
KF_CORE_INLINE bool TakeBytes(DigitScan& scan, const uint8_t* p, const uint8_t* end) {
  for (; p < end; ++p) {
    uint8_t byte = *p;
    if (IsDigit01(byte)) {
      Put(scan.pack, uint64_t{byte == '1'} << 63, 1);
      scan.at = p + 1;
      if (--scan.left == 0) return false;
    } else if (IsSeparatorByte(byte)) {
      scan.at = p + 1;
    } else {
      scan.at = p;
      return false;
    }
  }
  return true;
}

KF_CORE_INLINE DigitRun FinishDigits(DigitScan& scan, uint32_t pixels) {
  Flush(scan.pack);
  return {pixels - scan.left, scan.at};
}

// The bilevel digit run of Kernels::bilevelDigits, 64 bytes at a time: a block of digits
// only is taken whole, any other is limited at its first byte of another kind. `Set` says
// how a set classifies a block: Set::Block holds its 64 bytes as the set loads them,
// Set::Load(p) loads one, Set::Digits(block) gives the masks of '0'/'1' and of '1',
// Set::Separators(block) the mask of separators, Set::Count(x) the number of set bits.
struct DigitMasks {
  uint64_t digits, ones;
};

template <class Set>
static DigitRun DigitLoop(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels) {
  DigitScan scan{{out, 0, 0}, pixels, at};
  const uint8_t* p = at;
  for (; end - p >= 64; p += 64) {
    typename Set::Block bytes = Set::Load(p);
    DigitMasks c = Set::Digits(bytes);
    if (c.digits == ~0ull && scan.left > 64) {
      TakeAllDigits(scan, p, c.ones);
      continue;
    }
    uint64_t separators = Set::Separators(bytes);
    Block block = LimitBlock(64, c.digits, separators);
    if (!TakeBlock<Set>(scan, p, block, c.digits, c.ones, separators, Set::Count(c.digits & block.keep)))
      return FinishDigits(scan, pixels);
  }
  TakeBytes(scan, p, end);
  return FinishDigits(scan, pixels);
}

// Plain tokens, one at a time, by the rule of Kernels::plainTokens, after `taken` tokens
// (a multiple of group) were written to out[] already.
KF_CORE_INLINE bool IsDecimal(uint8_t byte) { return static_cast<uint8_t>(byte - '0') <= 9; }

KF_CORE_INLINE TokenRun TakeTokens(const uint8_t* p, const uint8_t* end, uint8_t* out, uint32_t taken,
                                   uint32_t samples, uint32_t group) {
  TokenRun run{taken, p};
  uint32_t inGroup = 0;
  while (run.samples + inGroup < samples) {
    const uint8_t* first = p;
    while (first != end && IsSeparatorByte(*first)) ++first;
    const uint8_t* after = first;
    while (after != end && after - first < 4 && IsDecimal(*after)) ++after;
    intptr_t digits = after - first;
    if (digits == 0 || digits > 3 || after == end || !IsSeparatorByte(*after)) break;
    uint32_t value = static_cast<uint32_t>(*first - '0');
    for (const uint8_t* digit = first + 1; digit != after; ++digit) value = value * 10 + (*digit - '0');
    out[run.samples + inGroup] = static_cast<uint8_t>(value > 255 ? 255 : value);
    p = after + 1;
    if (++inGroup == group) {
      run.samples += group;
      run.at = p;
      inGroup = 0;
    }
  }
  return run;
}

// Plain tokens in blocks of `width` bytes (16 to 64) given as masks, bit k for byte k:
// `digits` for '0' to '9', `separators` for the four separators. A block starts at a token
// boundary. The tokens a run may take from it end at a separator before the first byte of
// another kind; their last digits are `ends`. No such token (or one of four or more
// digits among them): ok is false, and the run goes on one token at a time.
struct TokenEnds {
  uint64_t ends;
  bool ok;
};

KF_CORE_INLINE TokenEnds FindTokenEnds(uint32_t width, uint64_t digits, uint64_t separators) {
  uint64_t all = ~0ull >> (64 - width);
  uint64_t other = ~(digits | separators) & all;
  uint64_t before = other != 0 ? (1ull << __builtin_ctzll(other)) - 1 : all;
  uint64_t gaps = separators & before;
  if (gaps == 0) return {0, false};
  uint32_t last = 63 - static_cast<uint32_t>(__builtin_clzll(gaps));
  digits &= ~0ull >> (63 - last);  // bits 0 to last
  if ((digits & (digits >> 1) & (digits >> 2) & (digits >> 3)) != 0) return {0, false};
  return {digits & (gaps >> 1), true};
}

// Of the `count` token ends, those that room and whole groups allow; `take` says how many.
KF_CORE_INLINE uint64_t TakeEnds(uint64_t ends, uint32_t count, uint32_t room, uint32_t group, uint32_t& take) {
  take = count < room ? count : room;
  if (group == 3) take -= take % 3;
  // Drop the last ends: at most two for a whole group, more only where a line ends.
  for (uint32_t k = take; k < count; ++k) ends &= ~(0x8000000000000000ull >> __builtin_clzll(ends));
  return ends;
}

// After the separator that ends the token whose last digit is the highest of `ends`.
KF_CORE_INLINE uint32_t PastLastEnd(uint64_t ends) { return 65 - static_cast<uint32_t>(__builtin_clzll(ends)); }

// The compaction of one group of eight bytes: for each mask of its token ends, the
// shuffle that gathers the bytes at those positions to the front.
struct Gathers {
  uint64_t of[256];
};
consteval Gathers MakeGathers() {
  Gathers gathers{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint64_t order = 0x8080808080808080ull;
    uint32_t slot = 0;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) == 0) continue;
      order = (order & ~(0xFFull << (8 * slot))) | (uint64_t{bit} << (8 * slot));
      ++slot;
    }
    gathers.of[mask] = order;
  }
  return gathers;
}
inline constexpr Gathers kGathers = MakeGathers();
// The same for the upper eight bytes of sixteen.
consteval Gathers MakeUpperGathers() {
  Gathers gathers = MakeGathers();
  for (uint64_t& order : gathers.of) order += 0x0808080808080808ull;
  return gathers;
}
inline constexpr Gathers kUpperGathers = MakeUpperGathers();
// Both in one object, so that a gather of sixteen can reach both tables from one address
// (the AVX2 set's does).
struct GatherTables {
  Gathers lower, upper;
};
inline constexpr GatherTables kGatherTables = {MakeGathers(), MakeUpperGathers()};

#undef KF_CORE_INLINE

}  // namespace pbm::core

#endif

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
  // 0xFF at the bytes '0' and '1', at '1', and at the separators.
  KF_X86_INLINE __m256i DigitBytes(__m256i x) {
    return _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xFE))), _mm256_set1_epi8('0'));
  }
  KF_X86_INLINE __m256i OneBytes(__m256i x) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8('1')); }
  KF_X86_INLINE __m256i SeparatorBytes(__m256i x) {
    const __m256i table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, x), x);
  }
  KF_X86_INLINE core::DigitMasks Digits(const Block& b) {
    return {Mask64(DigitBytes(b.first), DigitBytes(b.second)), Mask64(OneBytes(b.first), OneBytes(b.second))};
  }
  KF_X86_INLINE uint64_t Separators(const Block& b) {
    return Mask64(SeparatorBytes(b.first), SeparatorBytes(b.second));
  }
  KF_X86_INLINE uint32_t Count(uint64_t bits) { return static_cast<uint32_t>(_mm_popcnt_u64(bits)); }
};

// The ones' mask of a block of digits and separators with its separators squeezed out,
// lowest first, each by moving the bits below it up by one: the separator's own bit is 0,
// so adding the bits below it to themselves moves them up without touching those above.
KF_X86_INLINE uint64_t SqueezeSeparators(uint64_t ones, uint64_t separators) {
  uint64_t gathered = ones;
  for (uint64_t gaps = separators; gaps != 0;) {
    uint64_t cleared = gaps - 1;
    gathered += gathered & _andn_u64(gaps, cleared);  // the bits below the lowest separator left
    gaps &= cleared;
  }
  return gathered;
}

// The run of Kernels::bilevelDigits: core::DigitLoop with a shorter way through its usual
// block, one of digits and separators only, whose separators are squeezed out of the ones'
// mask. While more than 64 digits are still wanted before a block, the block cannot hold
// the run's last digit: such a block is judged by vector tests alone (its digits are then
// the bytes that are no separator, and need no mask of their own). Where a block holds the
// run's last digit, that digit's byte is found by counting the separators before it.
DigitRun BilevelDigits(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels) {
  core::DigitScan scan{{out, 0, 0}, pixels, at};
  const uint8_t* p = at;
  size_t early = static_cast<size_t>(end - at) / 64;
  if (early > (pixels - 1) / 64) early = (pixels - 1) / 64;
  for (; early != 0; --early, p += 64) {
    Vectors::Block bytes = Vectors::Load(p);
    __m256i firstSeparators = Vectors::SeparatorBytes(bytes.first);
    __m256i secondSeparators = Vectors::SeparatorBytes(bytes.second);
    __m256i known = _mm256_and_si256(_mm256_or_si256(firstSeparators, Vectors::DigitBytes(bytes.first)),
                                     _mm256_or_si256(secondSeparators, Vectors::DigitBytes(bytes.second)));
    // A byte of another kind: the loop below judges the block again, in full.
    if (!_mm256_testc_si256(known, _mm256_set1_epi8(-1))) break;
    uint64_t separators = Vectors::Mask64(firstSeparators, secondSeparators);
    uint32_t count = 64 - Vectors::Count(separators);
    uint64_t ones = Vectors::Mask64(Vectors::OneBytes(bytes.first), Vectors::OneBytes(bytes.second));
    core::Put(scan.pack, SqueezeSeparators(ones, separators), count);
    scan.left -= count;
  }
  for (size_t blocks = static_cast<size_t>(end - p) / 64; blocks != 0; --blocks, p += 64) {
    Vectors::Block bytes = Vectors::Load(p);
    core::DigitMasks c = Vectors::Digits(bytes);
    uint64_t separators = Vectors::Separators(bytes);
    uint32_t count = Vectors::Count(c.digits);
    if ((c.digits | separators) == ~uint64_t{0}) {
      uint64_t gathered = SqueezeSeparators(c.ones, separators);
      if (count >= scan.left) {
        // The run's last digit is the left-th here: its byte lies as many bytes further as
        // there are separators before it.
        uint32_t last = scan.left - 1;  // counted from the block's first byte
        for (uint64_t gaps = separators; gaps != 0 && static_cast<uint32_t>(__builtin_clzll(gaps)) <= last;
             gaps &= ~(0x8000000000000000ull >> __builtin_clzll(gaps)))
          ++last;
        core::Put(scan.pack, gathered & (~uint64_t{0} << (64 - scan.left)), scan.left);
        scan.left = 0;
        scan.at = p + last + 1;
        return core::FinishDigits(scan, pixels);
      }
      core::Put(scan.pack, gathered, count);
      scan.left -= count;
      continue;
    }
    // A block with a byte of another kind: the run takes the digits before it and ends in
    // it. Its limit comes straight from the mask (core::LimitBlock's test for a whole block
    // would always fail here).
    uint32_t usable = static_cast<uint32_t>(__builtin_clzll(~(c.digits | separators)));
    core::Block block = {usable == 0 ? 0 : ~uint64_t{0} << (64 - usable), usable, false};
    core::TakeBlock<Vectors>(scan, p, block, c.digits, c.ones, separators, Vectors::Count(c.digits & block.keep));
    return core::FinishDigits(scan, pixels);
  }
  scan.at = p;
  core::TakeBytes(scan, p, end);
  return core::FinishDigits(scan, pixels);
}

// ------------------------------------------------------------------ plain tokens
// At a fixed stride of 64 bytes in two vectors, from the first byte on, whatever the
// tokens, as the AVX-512 set takes them (pbm/kernels_avx512.cpp): a token ends at a
// separator after a digit, and the value of the token whose separator is byte j is
// a[j-1] + 10 a[j-2] + 100 a[j-3], a being the digit values (0 elsewhere) and the last term
// counting only where byte j-2 is a digit. The bytes before each position are read again
// at one, two and three bytes below it (the first block from a copy with three spaces
// before it); their offsets from '0' index the tables directly, since every separator
// lies below '0' and so looks up 0 (at an end, byte j-1 is a digit and its offset is
// its value). Two token ends are never next to each other, so each
// pair of bytes holds at most one: the values at the ends are folded to one byte a pair,
// 32 bytes, and gathered sixteen at a time.
//
// A block is taken only when it holds digits and separators alone and no fourth digit in
// a row; the first block that does not ends the run, and the token rule one token at a
// time (core::TakeTokens) goes on from after the last whole group before it, found by
// walking back from the block over the bytes already judged. A line's last sample ends
// the run at that token's separator.

struct TokenTables {
  __m256i minusZero, nine, separators, tens, hundreds, one, signs;
};

// One half of a block, 32 bytes at `q` (with the three bytes below it readable).
struct TokenHalf {
  __m256i fine;    // top bit set at a digit or separator that is not a fourth digit in a row
  __m256i ends;    // 0xFF at a token end: a separator after a digit
  __m256i values;  // the token's value at each end, 0 elsewhere
};

KF_X86_INLINE TokenHalf JudgeHalf(const uint8_t* q, const TokenTables& k) {
  __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  __m256i at0 = _mm256_add_epi8(bytes, k.minusZero);
  __m256i at1 = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1)), k.minusZero);
  __m256i at2 = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 2)), k.minusZero);
  __m256i at3 = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 3)), k.minusZero);
  __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(at0, k.nine), at0);
  __m256i separator = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.separators, bytes), bytes);
  // Among digits and separators a digit's offset is 0 to 9 and a separator's negative:
  // the smallest of four in a row has its top bit clear only for four digits.
  __m256i notFour = _mm256_min_epi8(_mm256_min_epi8(at0, at1), _mm256_min_epi8(at2, at3));
  __m256i fine = _mm256_and_si256(_mm256_or_si256(digit, separator), notFour);
  __m256i ends = _mm256_blendv_epi8(separator, _mm256_setzero_si256(), at1);
  // The hundreds only where byte j-2 is a digit: a separator's offset there makes the
  // index negative, which looks up 0.
  __m256i hundreds = _mm256_shuffle_epi8(k.hundreds, _mm256_blendv_epi8(at3, at2, at2));
  // At an end byte j-1 is a digit, whose offset is its value.
  __m256i values = _mm256_adds_epu8(hundreds, _mm256_add_epi8(at1, _mm256_shuffle_epi8(k.tens, at2)));
  return {fine, ends, _mm256_and_si256(values, ends)};
}

// The byte after the separator of the `n`-th token end counted back from `p` (n at least
// 1), over bytes that hold only digits and separators and at least n ends after `at`.
KF_X86_INLINE const uint8_t* AfterEndBefore(const uint8_t* p, uint32_t n) {
  for (const uint8_t* q = p - 1;; --q)
    if (IsSeparatorByte(*q) && core::IsDecimal(q[-1]) && --n == 0) return q + 1;
}

template <uint32_t kGroup>
TokenRun PlainTokensIn(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples) {
  const TokenTables k = {_mm256_set1_epi8(static_cast<char>(-'0')),
                         _mm256_set1_epi8(9),
                         _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE),
                         _mm256_setr_epi8(KF_TIMES_TEN, KF_TIMES_TEN),
                         _mm256_setr_epi8(KF_TIMES_HUNDRED, KF_TIMES_HUNDRED),
                         _mm256_set1_epi8(1),
                         _mm256_set1_epi8(static_cast<char>(0x80))};
  if (end - at < 64) return core::TakeTokens(at, end, out, 0, samples, kGroup);
  // The first block is read from a copy, with three spaces below it for the shifted reads.
  uint8_t head[3 + 64];
  memset(head, ' ', 3);
  memcpy(head + 3, at, 64);
  // The gathers write up to 32 bytes from `to`; near the end of `out` they go through this.
  uint8_t spill[32];
  const uint8_t* p = at;
  const uint8_t* q = head + 3;  // where the block at p is read from
  uint8_t* to = out;
  uint32_t room = samples;  // samples still wanted
  for (size_t blocks = static_cast<size_t>(end - at) / 64;;) {
    TokenHalf first = JudgeHalf(q, k), second = JudgeHalf(q + 32, k);
    if (!_mm256_testc_si256(_mm256_and_si256(first.fine, second.fine), k.signs)) break;
    // Each 16-bit lane holds at most one end: its value, and 255 where there is one.
    __m256i values =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_maddubs_epi16(first.values, k.one),
                                                     _mm256_maddubs_epi16(second.values, k.one)),
                                 0xD8);
    __m256i pairs =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_maddubs_epi16(first.ends, k.one),
                                                     _mm256_maddubs_epi16(second.ends, k.one)),
                                 0xD8);
    uint32_t ends = static_cast<uint32_t>(_mm256_movemask_epi8(pairs));
    uint32_t count = static_cast<uint32_t>(_mm_popcnt_u32(ends));
    uint32_t low = ends & 0xFFFF, high = ends >> 16;
    uint32_t lowCount = static_cast<uint32_t>(_mm_popcnt_u32(low));
    bool roomy = room > 32;
    uint8_t* into = roomy ? to : spill;
    const core::Gathers &lowers = core::kGatherTables.lower, &uppers = core::kGatherTables.upper;
    x86::GatherSixteen(into, _mm256_castsi256_si128(values), low, static_cast<uint32_t>(_mm_popcnt_u32(low & 0xFF)),
                       lowers, uppers);
    x86::GatherSixteen(into + lowCount, _mm256_extracti128_si256(values, 1), high,
                       static_cast<uint32_t>(_mm_popcnt_u32(high & 0xFF)), lowers, uppers);
    if (!roomy) {
      bool last = count >= room;
      uint32_t keep = last ? room : count;
      for (uint32_t n = 0; n < keep; ++n) to[n] = spill[n];
      if (last) {
        // The line's last sample: the run ends after the separator of the room-th end.
        uint64_t at64 = uint64_t(uint32_t(_mm256_movemask_epi8(first.ends))) |
                        uint64_t(uint32_t(_mm256_movemask_epi8(second.ends))) << 32;
        for (uint32_t n = 1; n < room; ++n) at64 &= at64 - 1;
        return {samples, p + __builtin_ctzll(at64) + 1};
      }
    }
    to += count;
    room -= count;
    p += 64;
    q = p;
    if (--blocks == 0) break;
  }
  // After the last whole group of the tokens taken, all of whose separators lie below p.
  uint32_t taken = samples - room;
  uint32_t whole = taken - taken % kGroup;
  const uint8_t* wholeAt = whole == 0 ? at : AfterEndBefore(p, taken - whole + 1);
  return core::TakeTokens(wholeAt, end, out, whole, samples, kGroup);
}

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  return group == 3 ? PlainTokensIn<3>(at, end, out, samples) : PlainTokensIn<1>(at, end, out, samples);
}

}  // namespace
}  // namespace pbm
KF_TARGET_END

namespace pbm {
extern const Kernels kAvx2Kernels = {"avx2", kFeatureAvx2, avx2::ScaleNarrow, avx2::ScaleWide, BilevelDigits,
                                     PlainTokens};
}  // namespace pbm
#endif

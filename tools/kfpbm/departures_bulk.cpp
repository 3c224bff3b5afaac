#include "kfpbm/departures_bulk.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kfpbm::bulk {
namespace {

bool IsSeparator(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// The plain reference for AnyAbove: a running maximum, which the compiler vectorises, and
// its comparison with the maximum value once at the end.
bool AnyAboveScalar(const uint8_t* p, size_t n, bool wide, uint32_t maxval) {
  if (wide) {
    uint16_t top = 0;
    for (size_t k = 0; k + 1 < n; k += 2) {
      uint16_t pair;
      std::memcpy(&pair, p + k, 2);
      top = std::max<uint16_t>(top, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap16(pair) : pair);
    }
    return top > maxval;
  }
  uint8_t top = 0;
  for (size_t k = 0; k < n; ++k) top = std::max(top, p[k]);
  return top > maxval;
}

#if defined(__SSE2__)
inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline uint64_t Mask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
inline __m128i IsDigit(__m128i v) {
  // Signed comparisons: bytes from 0x80 up are negative, so no digit.
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v));
}
// Space and line feed, the separators nearly every writer uses; tab and carriage return
// are looked for only in a block that holds something else.
inline __m128i IsSpaceOrLineFeed(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
}
inline __m128i IsTabOrReturn(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
}
bool AllDigitsOrSeparators(const uint8_t* block) {
  __m128i all = _mm_set1_epi8(-1);
  for (int j = 0; j < 4; ++j) {
    __m128i v = Load(block + 16 * j);
    all = _mm_and_si128(all, _mm_or_si128(_mm_or_si128(IsDigit(v), IsSpaceOrLineFeed(v)), IsTabOrReturn(v)));
  }
  return Mask(all) == 0xFFFF;
}

// 64 bytes at a time, with a bit per byte: which are digits, and which end `kWidth` digits
// (the maximum value's count) that are above the maximum value, compared digit by digit
// from the last: "above from digit k on" is (digit k + above from k + 1 on) > maximum's
// digit k, the carry being 0 or 1. A block that holds another byte, a run of more than
// kWidth digits or a number above the maximum value ends the stretch; it ends after the
// last separator of the blocks before.
template <int kWidth>
PlainCut CleanPlainSse2(const uint8_t* p, size_t n, uint32_t maxval, bool values) {
  uint32_t ten = 1;
  for (int k = 0; k < kWidth; ++k) ten *= 10;
  const bool compare = values && maxval != ten - 1;  // 99, 999: no number of kWidth digits is above
  __m128i limit[kWidth];
  for (int k = kWidth - 1, v = static_cast<int>(maxval); k >= 0; --k, v /= 10)
    limit[k] = _mm_set1_epi8(static_cast<char>('0' + v % 10));
  PlainCut cut;
  uint64_t before = 0;  // the digits of the block before: none, at a token's start
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    const uint8_t* block = p + at;
    uint64_t digits = 0, above = 0;
    __m128i usual = _mm_set1_epi8(-1);
    for (int j = 0; j < 4; ++j) {
      const uint8_t* q = block + 16 * j;
      __m128i v = Load(q);
      __m128i digit = IsDigit(v);
      usual = _mm_and_si128(usual, _mm_or_si128(digit, IsSpaceOrLineFeed(v)));
      digits |= Mask(digit) << 16 * j;
      if (compare) {
        __m128i gt = _mm_cmpgt_epi8(v, limit[kWidth - 1]);
        for (int k = kWidth - 2; k >= 0; --k)  // gt is 0 or -1: subtracting it adds the carry
          gt = _mm_cmpgt_epi8(_mm_sub_epi8(Load(q - (kWidth - 1 - k)), gt), limit[k]);
        above |= Mask(gt) << 16 * j;
      }
    }
    if (Mask(usual) != 0xFFFF && !AllDigitsOrSeparators(block)) break;
    uint64_t run = digits;  // bit i: bytes i - kWidth + 1 to i are digits
    for (int s = 1; s < kWidth; ++s) run &= digits << s | before >> (64 - s);
    uint64_t longer = run & (digits << kWidth | before >> (64 - kWidth));
    if (longer != 0 || (above & run) != 0) break;
    if (digits != ~uint64_t{0}) cut.clean = at + 64 - static_cast<size_t>(__builtin_clzll(~digits));
    before = digits;
  }
  cut.looked = at + 64 <= n ? at + 64 : n;
  return cut;
}

bool OnlyBitsSse2(const uint8_t* p, size_t n) {
  size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    __m128i usual = _mm_set1_epi8(-1), all = usual;
    for (int j = 0; j < 4; ++j) {
      __m128i v = Load(p + k + 16 * j);
      __m128i ok = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(-2)), _mm_set1_epi8('0')),
                                IsSpaceOrLineFeed(v));
      usual = _mm_and_si128(usual, ok);
      all = _mm_and_si128(all, _mm_or_si128(ok, IsTabOrReturn(v)));
    }
    if (Mask(usual) != 0xFFFF && Mask(all) != 0xFFFF) return false;
  }
  for (; k < n; ++k)
    if ((p[k] & 0xFE) != '0' && !IsSeparator(p[k])) return false;
  return true;
}

// Bytes: a maximum over aligned vectors. Pairs: each swapped to its value, and what is
// above the maximum value kept by a saturating subtraction.
bool AnyAboveSse2(const uint8_t* p, size_t n, bool wide, uint32_t maxval) {
  if (!wide) {
    size_t head = std::min(n, static_cast<size_t>(-reinterpret_cast<uintptr_t>(p) & 15));
    if (AnyAboveScalar(p, head, false, maxval)) return true;
    p += head;
    n -= head;
    __m128i top = _mm_setzero_si128();
    size_t k = 0;
    for (; k + 64 <= n; k += 64) {
      const __m128i* v = reinterpret_cast<const __m128i*>(p + k);
      top = _mm_max_epu8(_mm_max_epu8(top, _mm_load_si128(v)), _mm_max_epu8(_mm_load_si128(v + 1), _mm_load_si128(v + 2)));
      top = _mm_max_epu8(top, _mm_load_si128(v + 3));
    }
    for (; k + 16 <= n; k += 16) top = _mm_max_epu8(top, _mm_load_si128(reinterpret_cast<const __m128i*>(p + k)));
    __m128i limit = _mm_set1_epi8(static_cast<char>(maxval));
    if (Mask(_mm_cmpeq_epi8(_mm_max_epu8(top, limit), limit)) != 0xFFFF) return true;
    return AnyAboveScalar(p + k, n - k, false, maxval);
  }
  __m128i over = _mm_setzero_si128();
  const __m128i limit = _mm_set1_epi16(static_cast<short>(maxval));
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    __m128i a = Load(p + k), b = Load(p + k + 16);
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    over = _mm_or_si128(over, _mm_or_si128(_mm_subs_epu16(a, limit), _mm_subs_epu16(b, limit)));
  }
  if (Mask(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) return true;
  return AnyAboveScalar(p + k, n - k, true, maxval);
}
#endif

}  // namespace

bool Supported(Paths paths) {
  switch (paths) {
    case Paths::kScalar: return true;
#if defined(__SSE2__)
    case Paths::kSse2: return true;
#endif
    default: return false;
  }
}

Paths Best() {
#if defined(__SSE2__)
  return Paths::kSse2;
#else
  return Paths::kScalar;
#endif
}

PlainCut CleanPlain(const uint8_t* p, size_t n, uint32_t maxval, bool values, Paths paths) {
#if defined(__SSE2__)
  if (paths == Paths::kSse2) {
    if (maxval < 10) return CleanPlainSse2<1>(p, n, maxval, values);
    if (maxval < 100) return CleanPlainSse2<2>(p, n, maxval, values);
    if (maxval < 1000) return CleanPlainSse2<3>(p, n, maxval, values);
    if (maxval < 10000) return CleanPlainSse2<4>(p, n, maxval, values);
    return CleanPlainSse2<5>(p, n, maxval, values);
  }
#endif
  (void)p, (void)maxval, (void)values, (void)paths;
  return PlainCut{0, n};
}

bool OnlyBits(const uint8_t* p, size_t n, Paths paths) {
#if defined(__SSE2__)
  if (paths == Paths::kSse2) return OnlyBitsSse2(p, n);
#endif
  (void)paths;
  for (size_t k = 0; k < n; ++k)
    if ((p[k] & 0xFE) != '0' && !IsSeparator(p[k])) return false;
  return true;
}

bool AnyAbove(const uint8_t* p, size_t n, bool wide, uint32_t maxval, Paths paths) {
#if defined(__SSE2__)
  if (paths == Paths::kSse2) return AnyAboveSse2(p, n, wide, maxval);
#endif
  (void)paths;
  return AnyAboveScalar(p, n, wide, maxval);
}

}  // namespace kfpbm::bulk

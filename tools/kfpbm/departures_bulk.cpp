#include "kfpbm/departures_bulk.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KF_AVX2 __attribute__((target("avx2")))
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

// The plain paths take 64 bytes at a time, with a bit per byte: which bytes are digits,
// and which end kWidth digits (the maximum value's count) that are above the maximum
// value. Those are compared digit by digit from the last, in the form "not above from
// digit k on" = (maximum's digit k + 1 - carry > digit k), the carry being 1 when the
// digits after k are above; a mask of 0 or -1 holds it, so that subtracting the mask adds
// 1 - carry. A block that holds another byte, a run of more than kWidth digits or a number
// above the maximum value ends the stretch after the last separator of the blocks before.

// The end of each block: false when the stretch ends before it; `before` is the digits of
// the block before (none at a token's start).
template <int kWidth>
inline bool TakeBlock(uint64_t digits, uint64_t above, uint64_t& before, size_t at, PlainCut& cut) {
  uint64_t run = digits;  // bit i: bytes i - kWidth + 1 to i are digits
  for (int s = 1; s < kWidth; ++s) run &= digits << s | before >> (64 - s);
  uint64_t longer = run & (digits << kWidth | before >> (64 - kWidth));
  if (longer != 0 || (above & run) != 0) return false;
  if (digits != ~uint64_t{0}) cut.clean = at + 64 - static_cast<size_t>(__builtin_clzll(~digits));
  before = digits;
  return true;
}

// The maximum value's digits, most significant first, as ASCII.
template <int kWidth>
void LimitDigits(uint32_t maxval, char (&digit)[kWidth]) {
  for (int k = kWidth - 1; k >= 0; --k, maxval /= 10) digit[k] = static_cast<char>('0' + maxval % 10);
}

// '0' + 0x50 is -128: digits are the bytes that become less than -118.
constexpr char kDigitShift = static_cast<char>(0x80 - '0');
constexpr char kDigitBound = static_cast<char>(-128 + 10);

template <int kWidth, bool kCompare>
PlainCut CleanPlainSse2(const uint8_t* p, size_t n, uint32_t maxval) {
  char digit[kWidth];
  LimitDigits(maxval, digit);
  __m128i limit[kWidth];
  for (int k = 0; k < kWidth; ++k) limit[k] = _mm_set1_epi8(digit[k]);
  const __m128i shift = _mm_set1_epi8(kDigitShift), bound = _mm_set1_epi8(kDigitBound);
  PlainCut cut;
  uint64_t before = 0;
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    const uint8_t* block = p + at;
    uint64_t digits = 0, notAbove = 0;
    __m128i usual = _mm_set1_epi8(-1);
    for (int j = 0; j < 4; ++j) {
      const uint8_t* q = block + 16 * j;
      __m128i v = Load(q);
      __m128i isDigit = _mm_cmpgt_epi8(bound, _mm_add_epi8(v, shift));
      usual = _mm_and_si128(usual, _mm_or_si128(isDigit, IsSpaceOrLineFeed(v)));
      digits |= Mask(isDigit) << 16 * j;
      if constexpr (kCompare) {
        __m128i no = _mm_set1_epi8(-1);
        for (int k = kWidth - 1; k >= 0; --k)
          no = _mm_cmpgt_epi8(_mm_sub_epi8(limit[k], no), Load(q - (kWidth - 1 - k)));
        notAbove |= Mask(no) << 16 * j;
      }
    }
    if (Mask(usual) != 0xFFFF && !AllDigitsOrSeparators(block)) break;
    if (!TakeBlock<kWidth>(digits, kCompare ? ~notAbove : 0, before, at, cut)) break;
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

#if defined(__x86_64__)
KF_AVX2 inline __m256i Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KF_AVX2 inline uint64_t Mask32(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }

KF_AVX2 bool AllDigitsOrSeparatorsAvx2(const uint8_t* block) {
  __m256i all = _mm256_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    __m256i v = Load32(block + 32 * j);
    __m256i digit = _mm256_cmpgt_epi8(_mm256_set1_epi8(kDigitBound), _mm256_add_epi8(v, _mm256_set1_epi8(kDigitShift)));
    __m256i separator = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')),
                                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')),
                                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
    all = _mm256_and_si256(all, _mm256_or_si256(digit, separator));
  }
  return Mask32(all) == 0xFFFFFFFF;
}

template <int kWidth, bool kCompare>
KF_AVX2 PlainCut CleanPlainAvx2(const uint8_t* p, size_t n, uint32_t maxval) {
  char digit[kWidth];
  LimitDigits(maxval, digit);
  __m256i limit[kWidth];
  for (int k = 0; k < kWidth; ++k) limit[k] = _mm256_set1_epi8(digit[k]);
  const __m256i shift = _mm256_set1_epi8(kDigitShift), bound = _mm256_set1_epi8(kDigitBound);
  const __m256i space = _mm256_set1_epi8(' '), lineFeed = _mm256_set1_epi8('\n');
  PlainCut cut;
  uint64_t before = 0;
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    const uint8_t* block = p + at;
    __m256i v0 = Load32(block), v1 = Load32(block + 32);
    __m256i d0 = _mm256_cmpgt_epi8(bound, _mm256_add_epi8(v0, shift));
    __m256i d1 = _mm256_cmpgt_epi8(bound, _mm256_add_epi8(v1, shift));
    __m256i usual = _mm256_and_si256(
        _mm256_or_si256(d0, _mm256_or_si256(_mm256_cmpeq_epi8(v0, space), _mm256_cmpeq_epi8(v0, lineFeed))),
        _mm256_or_si256(d1, _mm256_or_si256(_mm256_cmpeq_epi8(v1, space), _mm256_cmpeq_epi8(v1, lineFeed))));
    uint64_t digits = Mask32(d0) | Mask32(d1) << 32;
    uint64_t notAbove = 0;
    if constexpr (kCompare) {
      __m256i no0 = _mm256_set1_epi8(-1), no1 = no0;
      for (int k = kWidth - 1; k >= 0; --k) {
        no0 = _mm256_cmpgt_epi8(_mm256_sub_epi8(limit[k], no0), Load32(block - (kWidth - 1 - k)));
        no1 = _mm256_cmpgt_epi8(_mm256_sub_epi8(limit[k], no1), Load32(block + 32 - (kWidth - 1 - k)));
      }
      notAbove = Mask32(no0) | Mask32(no1) << 32;
    }
    if (Mask32(usual) != 0xFFFFFFFF && !AllDigitsOrSeparatorsAvx2(block)) break;
    if (!TakeBlock<kWidth>(digits, kCompare ? ~notAbove : 0, before, at, cut)) break;
  }
  cut.looked = at + 64 <= n ? at + 64 : n;
  return cut;
}

// Bytes: an unsigned maximum; pairs: each swapped to its value by a shuffle, then an
// unsigned maximum of the values.
KF_AVX2 bool AnyAboveAvx2(const uint8_t* p, size_t n, bool wide, uint32_t maxval) {
  size_t k = 0;
  if (!wide) {
    __m256i top = _mm256_setzero_si256();
    for (; k + 128 <= n; k += 128)
      top = _mm256_max_epu8(_mm256_max_epu8(_mm256_max_epu8(top, Load32(p + k)), Load32(p + k + 32)),
                            _mm256_max_epu8(Load32(p + k + 64), Load32(p + k + 96)));
    for (; k + 32 <= n; k += 32) top = _mm256_max_epu8(top, Load32(p + k));
    __m256i limit = _mm256_set1_epi8(static_cast<char>(maxval));
    if (Mask32(_mm256_cmpeq_epi8(_mm256_max_epu8(top, limit), limit)) != 0xFFFFFFFF) return true;
    return AnyAboveScalar(p + k, n - k, false, maxval);
  }
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  __m256i top = _mm256_setzero_si256(), top2 = top;
  for (; k + 128 <= n; k += 128) {
    top = _mm256_max_epu16(top, _mm256_max_epu16(_mm256_shuffle_epi8(Load32(p + k), swap),
                                                 _mm256_shuffle_epi8(Load32(p + k + 32), swap)));
    top2 = _mm256_max_epu16(top2, _mm256_max_epu16(_mm256_shuffle_epi8(Load32(p + k + 64), swap),
                                                   _mm256_shuffle_epi8(Load32(p + k + 96), swap)));
  }
  for (; k + 32 <= n; k += 32) top = _mm256_max_epu16(top, _mm256_shuffle_epi8(Load32(p + k), swap));
  top = _mm256_max_epu16(top, top2);
  __m256i limit = _mm256_set1_epi16(static_cast<short>(maxval));
  if (Mask32(_mm256_cmpeq_epi16(_mm256_max_epu16(top, limit), limit)) != 0xFFFFFFFF) return true;
  return AnyAboveScalar(p + k, n - k, true, maxval);
}
#endif

// The plain kernels of a path, by the maximum value's digits and whether numbers of that
// many digits can be above it.
using PlainKernel = PlainCut (*)(const uint8_t*, size_t, uint32_t);
#define KF_PLAIN_KERNELS(name)                                                              \
  {{{&name<1, false>, &name<1, true>}, {&name<2, false>, &name<2, true>},                   \
    {&name<3, false>, &name<3, true>}, {&name<4, false>, &name<4, true>},                   \
    {&name<5, false>, &name<5, true>}}}
struct PlainKernels {
  PlainKernel of[5][2];
};
#if defined(__SSE2__)
constexpr PlainKernels kPlainSse2 = KF_PLAIN_KERNELS(CleanPlainSse2);
#endif
#if defined(__x86_64__)
constexpr PlainKernels kPlainAvx2 = KF_PLAIN_KERNELS(CleanPlainAvx2);
#endif
#undef KF_PLAIN_KERNELS

}  // namespace

bool Supported(Paths paths) {
  switch (paths) {
    case Paths::kScalar: return true;
#if defined(__SSE2__)
    case Paths::kSse2: return true;
#endif
#if defined(__x86_64__)
    case Paths::kAvx2: return __builtin_cpu_supports("avx2");
#endif
    default: return false;
  }
}

Paths Best() {
  static const Paths best = Supported(Paths::kAvx2) ? Paths::kAvx2
                            : Supported(Paths::kSse2) ? Paths::kSse2
                                                      : Paths::kScalar;
  return best;
}

PlainCut CleanPlain(const uint8_t* p, size_t n, uint32_t maxval, bool values, Paths paths) {
  const PlainKernels* kernels = nullptr;
#if defined(__SSE2__)
  if (paths == Paths::kSse2) kernels = &kPlainSse2;
#endif
#if defined(__x86_64__)
  if (paths == Paths::kAvx2) kernels = &kPlainAvx2;
#endif
  if (kernels == nullptr) return PlainCut{0, n};
  int width = maxval < 10 ? 1 : maxval < 100 ? 2 : maxval < 1000 ? 3 : maxval < 10000 ? 4 : 5;
  bool compare = values && maxval != 9 && maxval != 99 && maxval != 999 && maxval != 9999;
  return kernels->of[width - 1][compare ? 1 : 0](p, n, maxval);
}

bool OnlyBits(const uint8_t* p, size_t n, Paths paths) {
#if defined(__SSE2__)
  // The SSE2 path serves the AVX2 one too: P1 is rare and cheap enough at 16 bytes a vector.
  if (paths == Paths::kSse2 || paths == Paths::kAvx2) return OnlyBitsSse2(p, n);
#endif
  (void)paths;
  for (size_t k = 0; k < n; ++k)
    if ((p[k] & 0xFE) != '0' && !IsSeparator(p[k])) return false;
  return true;
}

bool AnyAbove(const uint8_t* p, size_t n, bool wide, uint32_t maxval, Paths paths) {
#if defined(__x86_64__)
  if (paths == Paths::kAvx2) return AnyAboveAvx2(p, n, wide, maxval);
#endif
#if defined(__SSE2__)
  if (paths == Paths::kSse2) return AnyAboveSse2(p, n, wide, maxval);
#endif
  (void)paths;
  return AnyAboveScalar(p, n, wide, maxval);
}

}  // namespace kfpbm::bulk

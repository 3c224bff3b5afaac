// x86-64 kernels of plain tokens: SSSE3 16 bytes at a time, AVX2 64 bytes. Digit and
// separator masks choose the tokens (core::FindTokenEnds), the values come from table
// lookups, and shuffles gather them to the output.
#include "pbm/kernels_x86.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pbm/kernels_core.h"
#include "pbm/kernels_x86_inline.h"

namespace pbm::x86 {

// Per block: digit values a (0 for separators), the same shifted by one and two bytes,
// and value = a + 10 a[-1] + 100 a[-2] (the last only where byte -1 is a digit), through
// two table lookups, 100 a[-2] cut at 255 and added with unsigned saturation, so that a
// value above 255 comes out as 255; at a token's last digit that is the token's value.
// The values at the token ends are then gathered eight bytes at a time.
#define KF_TIMES_TEN 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0
#define KF_TIMES_HUNDRED 0, 100, -56, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0  // 0, 100, 200, then 255

// The bytes of `values` at the ends among its sixteen gathered to `out`: the lower eight's
// to out[0..], the upper eight's right after them (`lower` of them). Writes 16 bytes at most.
KF_SSSE3 void GatherSixteen(uint8_t* out, __m128i values, uint32_t ends, uint32_t lower) {
  __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&core::kGathers.of[ends & 0xFF]));
  order = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(order), reinterpret_cast<const double*>(&core::kUpperGathers.of[ends >> 8])));
  __m128i gathered = _mm_shuffle_epi8(values, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), gathered);
  _mm_storeh_pd(reinterpret_cast<double*>(out + lower), _mm_castsi128_pd(gathered));
}

// a + 10 a[-1] + 100 a[-2] cut at 255, a[-2] only where byte -1 is a digit (zeros shift
// in at the block's start).
KF_SSSE3 __m128i Values16(__m128i a, __m128i isDigit) {
  const __m128i ten = _mm_setr_epi8(KF_TIMES_TEN), hundred = _mm_setr_epi8(KF_TIMES_HUNDRED);
  __m128i tens = _mm_shuffle_epi8(ten, _mm_slli_si128(a, 1));
  __m128i hundreds = _mm_shuffle_epi8(hundred, _mm_and_si128(_mm_slli_si128(a, 2), _mm_slli_si128(isDigit, 1)));
  return _mm_adds_epu8(hundreds, _mm_add_epi8(a, tens));
}

__attribute__((target("ssse3"))) TokenRun PlainTokensSsse3(const uint8_t* at, const uint8_t* end, uint8_t* out,
                                                           uint32_t samples, uint32_t group) {
  const uint8_t* p = at;
  uint32_t taken = 0;
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), table = _mm_setr_epi8(KF_SEPARATOR_TABLE);
  while (end - p >= 16 && samples - taken >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i digit = _mm_sub_epi8(bytes, zero);
    __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
    __m128i isSeparator = _mm_cmpeq_epi8(_mm_shuffle_epi8(table, bytes), bytes);
    core::TokenEnds found = core::FindTokenEnds(16, static_cast<uint32_t>(_mm_movemask_epi8(isDigit)),
                                                static_cast<uint32_t>(_mm_movemask_epi8(isSeparator)));
    if (!found.ok) break;
    uint32_t take;
    uint32_t ends = static_cast<uint32_t>(
        core::TakeEnds(found.ends, core::CountBits(static_cast<uint32_t>(found.ends)), samples - taken, group, take));
    if (take == 0) break;
    GatherSixteen(out + taken, Values16(_mm_and_si128(digit, isDigit), isDigit), ends, core::CountBits(ends & 0xFF));
    taken += take;
    p += core::PastLastEnd(ends);
  }
  return core::TakeTokens(p, end, out, taken, samples, group);
}

// 64 bytes at a time in two vectors. The shifts by one and two bytes run across the
// vectors: alignr takes the bytes before each lane from `below`, the lane under it (zeros
// under the block's first lane).
struct Values32 {
  __m256i ten, hundred;
};

KF_AVX2 __m256i Values(__m256i a, __m256i isDigit, __m256i aBelow, __m256i digitBelow, const Values32& k) {
  __m256i tens = _mm256_shuffle_epi8(k.ten, _mm256_alignr_epi8(a, aBelow, 15));
  __m256i hundreds = _mm256_shuffle_epi8(
      k.hundred, _mm256_and_si256(_mm256_alignr_epi8(a, aBelow, 14), _mm256_alignr_epi8(isDigit, digitBelow, 15)));
  return _mm256_adds_epu8(hundreds, _mm256_add_epi8(a, tens));
}

__attribute__((target("avx2,popcnt,bmi"))) TokenRun PlainTokensAvx2(const uint8_t* at, const uint8_t* end,
                                                                   uint8_t* out, uint32_t samples, uint32_t group) {
  const uint8_t* p = at;
  uint32_t taken = 0;
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9),
                table = _mm256_setr_epi8(KF_SEPARATOR_TABLE, KF_SEPARATOR_TABLE);
  const Values32 k = {_mm256_setr_epi8(KF_TIMES_TEN, KF_TIMES_TEN), _mm256_setr_epi8(KF_TIMES_HUNDRED, KF_TIMES_HUNDRED)};
  // The gathers write up to 16 bytes past the values they place; near the end of `out`
  // they go through this.
  alignas(16) uint8_t spill[64 + 16];
  while (end - p >= 64 && samples - taken != 0) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i digit0 = _mm256_sub_epi8(first, zero), digit1 = _mm256_sub_epi8(second, zero);
    __m256i isDigit0 = _mm256_cmpeq_epi8(_mm256_min_epu8(digit0, nine), digit0);
    __m256i isDigit1 = _mm256_cmpeq_epi8(_mm256_min_epu8(digit1, nine), digit1);
    uint64_t digits = uint64_t(uint32_t(_mm256_movemask_epi8(isDigit0))) |
                      uint64_t(uint32_t(_mm256_movemask_epi8(isDigit1))) << 32;
    uint64_t separators =
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, first), first)))) |
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, second), second)))) << 32;
    core::TokenEnds found = core::FindTokenEnds(64, digits, separators);
    if (!found.ok) break;
    uint32_t take;
    uint64_t ends = core::TakeEnds(found.ends, static_cast<uint32_t>(_mm_popcnt_u64(found.ends)), samples - taken,
                                   group, take);
    if (take == 0) break;
    __m256i a0 = _mm256_and_si256(digit0, isDigit0), a1 = _mm256_and_si256(digit1, isDigit1);
    __m256i values0 = Values(a0, isDigit0, _mm256_permute2x128_si256(a0, a0, 0x08),
                             _mm256_permute2x128_si256(isDigit0, isDigit0, 0x08), k);
    __m256i values1 = Values(a1, isDigit1, _mm256_permute2x128_si256(a0, a1, 0x21),
                             _mm256_permute2x128_si256(isDigit0, isDigit1, 0x21), k);
    const __m128i quarters[4] = {_mm256_castsi256_si128(values0), _mm256_extracti128_si256(values0, 1),
                                 _mm256_castsi256_si128(values1), _mm256_extracti128_si256(values1, 1)};
    bool roomy = samples - taken >= 64;
    uint8_t* to = roomy ? out + taken : spill;
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
      uint32_t some = static_cast<uint32_t>(ends >> (16 * quarter)) & 0xFFFF;
      GatherSixteen(to, quarters[quarter], some, static_cast<uint32_t>(_mm_popcnt_u32(some & 0xFF)));
      to += _mm_popcnt_u32(some);
    }
    if (!roomy) memcpy(out + taken, spill, take);
    taken += take;
    p += core::PastLastEnd(ends);
  }
  return core::TakeTokens(p, end, out, taken, samples, group);
}

#undef KF_TIMES_TEN
#undef KF_TIMES_HUNDRED

}  // namespace pbm::x86
#endif

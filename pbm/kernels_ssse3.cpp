// The SSSE3 kernel set: as SSE2, with byte shuffles for the swaps and reversals and for
// the separator lookup, and plain tokens sixteen bytes at a time (values by table lookups,
// gathered by shuffles).
#if defined(__x86_64__)
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_target.h"

// The region opens before kernels_x86.h is included, because its always_inline helpers must be
// built for SSSE3 to use the byte shuffle.
KF_TARGET_BEGIN("ssse3")
#include "pbm/kernels_x86.h"

namespace pbm {
namespace {

KF_X86_INLINE __m128i Swap(__m128i pairs) {
  return _mm_shuffle_epi8(pairs, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
}

KF_X86_INLINE __m128i Reverse16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

struct Vectors {
  using Block = x86::Block128;
  KF_X86_INLINE Block Load(const uint8_t* p) { return x86::Load128<Reverse16>(p); }
  KF_X86_INLINE core::DigitMasks Digits(const Block& block) { return x86::Digits128(block); }
  KF_X86_INLINE uint64_t Separators(const Block& block) {
    const __m128i table = _mm_setr_epi8(KF_SEPARATOR_TABLE);
    __m128i s[4];
    // The shuffle indexes by a byte's low four bits, so ' ' (0x20) and '0' (0x30) both look up
    // entry 0; the compare with the byte itself keeps only the space.
    for (int k = 0; k < 4; ++k) s[k] = _mm_cmpeq_epi8(_mm_shuffle_epi8(table, block.v[k]), block.v[k]);
    return x86::Mask64(s[0], s[1], s[2], s[3]);
  }
  KF_X86_INLINE uint32_t Count(uint64_t bits) { return core::CountBits64(bits); }
};

void ScaleNarrow(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  x86::ScaleNarrow128(out, from, count, scale);
}

void ScaleWide(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  x86::ScaleWide128<Swap>(out, from, count, scale);
}

// a + 10 a[-1] + 100 a[-2] cut at 255, a[-2] only where byte -1 is a digit (zeros shift
// in at the block's start).
KF_X86_INLINE __m128i Values16(__m128i a, __m128i isDigit) {
  const __m128i ten = _mm_setr_epi8(KF_TIMES_TEN), hundred = _mm_setr_epi8(KF_TIMES_HUNDRED);
  __m128i tens = _mm_shuffle_epi8(ten, _mm_slli_si128(a, 1));
  // Without the mask, the 7 of "7 5" would count as hundreds at the 5; the separator between them
  // clears it.
  __m128i hundreds = _mm_shuffle_epi8(hundred, _mm_and_si128(_mm_slli_si128(a, 2), _mm_slli_si128(isDigit, 1)));
  // a + tens is at most 99 and cannot wrap, so only adding the hundreds needs saturation: "255"
  // gives 200 + 55, while "256" gives 200 + 56, cut to 255.
  return _mm_adds_epu8(hundreds, _mm_add_epi8(a, tens));
}

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  const uint8_t* p = at;
  uint32_t taken = 0;
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), table = _mm_setr_epi8(KF_SEPARATOR_TABLE);
  // GatherSixteen may store 16 bytes from out + taken however few tokens end in the block, so at
  // least 16 samples must still fit.
  while (end - p >= 16 && samples - taken >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i digit = _mm_sub_epi8(bytes, zero);
    // An unsigned digit <= 9: bytes below '0' wrap to large values, as ' ' does to 240, and fail
    // too.
    __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
    __m128i isSeparator = _mm_cmpeq_epi8(_mm_shuffle_epi8(table, bytes), bytes);
    core::TokenEnds found = core::FindTokenEnds(16, static_cast<uint32_t>(_mm_movemask_epi8(isDigit)),
                                                static_cast<uint32_t>(_mm_movemask_epi8(isSeparator)));
    if (!found.ok) break;
    uint32_t take;
    uint32_t ends = static_cast<uint32_t>(
        core::TakeEnds(found.ends, core::CountBits(static_cast<uint32_t>(found.ends)), samples - taken, group, take));
    // With nothing taken p would not move and the loop would not end; the rest goes to
    // core::TakeTokens.
    if (take == 0) break;
    x86::GatherSixteen(out + taken, Values16(_mm_and_si128(digit, isDigit), isDigit), ends,
                       core::CountBits(ends & 0xFF));
    taken += take;
    // Moves past the last token taken, not by 16: Values16 shifts zeros in at the block's start,
    // so a block must not begin inside a token.
    p += core::PastLastEnd(ends);
  }
  return core::TakeTokens(p, end, out, taken, samples, group);
}

}  // namespace
}  // namespace pbm
KF_TARGET_END

namespace pbm {
extern const Kernels kSsse3Kernels = {"ssse3", kFeatureSsse3, ScaleNarrow, ScaleWide, core::DigitLoop<Vectors>,
                                      PlainTokens};
}  // namespace pbm
#endif

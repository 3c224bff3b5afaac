// The SSE2 kernel set, which every x86-64 CPU runs: scaling eight samples to a vector,
// bilevel digits classified sixteen bytes to a vector; plain tokens one at a time.
#if defined(__x86_64__)
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_x86.h"

namespace pbm {
namespace {

// Shifts the two bytes of each lane past each other: a sample stored high byte first as 0x12 0x34
// loads as 0x3412 and becomes 0x1234.
KF_X86_INLINE __m128i Swap(__m128i pairs) { return _mm_or_si128(_mm_slli_epi16(pairs, 8), _mm_srli_epi16(pairs, 8)); }

KF_X86_INLINE __m128i Reverse16(__m128i x) {
  // SSE2 has no byte shuffle, so the reversal narrows in steps: 0x1B reverses the four 32-bit
  // parts, 0xB1 swaps the 16-bit halves within each, and the shifts swap the two bytes of each
  // half.
  x = _mm_shuffle_epi32(x, 0x1B);
  x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
  return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// Parameter of core::DigitLoop. Load reverses the bytes, so the masks of Digits and Separators
// agree on the order: the block's first byte is bit 63 in both.
struct Vectors {
  using Block = x86::Block128;
  KF_X86_INLINE Block Load(const uint8_t* p) { return x86::Load128<Reverse16>(p); }
  KF_X86_INLINE core::DigitMasks Digits(const Block& block) { return x86::Digits128(block); }
  KF_X86_INLINE uint64_t Separators(const Block& block) {
    __m128i s[4];
    for (int k = 0; k < 4; ++k) {
      __m128i v = block.v[k];
      s[k] = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    }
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

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  // The 0 is the number of samples already taken; no vector loop has run before this call.
  return core::TakeTokens(at, end, out, 0, samples, group);
}

}  // namespace

extern const Kernels kSse2Kernels = {"sse2", 0, ScaleNarrow, ScaleWide, core::DigitLoop<Vectors>, PlainTokens};

}  // namespace pbm
#endif

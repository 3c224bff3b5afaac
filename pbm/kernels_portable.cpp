// The portable kernel set: plain C++ on 64-bit words, for every architecture, and the
// reference that every other set must match byte for byte.
#include <stdint.h>
#include <string.h>

#include "pbm/kernels.h"
#include "pbm/kernels_core.h"

namespace pbm {
namespace {

void ScaleNarrow(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  for (uint32_t k = 0; k < count; ++k) out[k] = core::ScaleOne(from[k], scale);
}

void ScaleWide(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale) {
  for (uint32_t k = 0; k < count; ++k)
    out[k] = core::ScaleOne(static_cast<uint32_t>(from[2 * k] << 8 | from[2 * k + 1]), scale);
}

// 0x80 in each byte of `word` that equals `byte`.
inline uint64_t BytesEqual(uint64_t word, uint8_t byte) {
  uint64_t diff = word ^ (0x0101010101010101ull * byte);
  uint64_t nonzero = ((diff & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | diff;
  return ~nonzero & 0x8080808080808080ull;
}
// The eight 0x80 flags gathered into bits 0 to 7, the lowest byte in bit 0.
inline uint64_t Gather(uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ull) >> 56; }

// A block as eight words, each byte-swapped so that its first byte gathers into the
// highest bit.
struct Words {
  struct Block {
    uint64_t words[8];
  };
  static inline Block Load(const uint8_t* p) {
    Block block;
    for (int w = 0; w < 8; ++w) {
      memcpy(&block.words[w], p + 8 * w, 8);
      block.words[w] = __builtin_bswap64(block.words[w]);
    }
    return block;
  }
  static inline core::DigitMasks Digits(const Block& block) {
    uint64_t digits = 0, ones = 0;
    for (int w = 0; w < 8; ++w) {
      digits |= Gather(BytesEqual(block.words[w] & 0xFEFEFEFEFEFEFEFEull, '0')) << (56 - 8 * w);
      ones |= Gather(BytesEqual(block.words[w], '1')) << (56 - 8 * w);
    }
    return {digits, ones};
  }
  static inline uint64_t Separators(const Block& block) {
    uint64_t separators = 0;
    for (int w = 0; w < 8; ++w) {
      uint64_t word = block.words[w];
      uint64_t flags = 0;
      for (uint8_t separator : kSeparators) flags |= BytesEqual(word, separator);
      separators |= Gather(flags) << (56 - 8 * w);
    }
    return separators;
  }
  static inline uint32_t Count(uint64_t bits) { return core::CountBits64(bits); }
};

TokenRun PlainTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  return core::TakeTokens(at, end, out, 0, samples, group);
}

}  // namespace

extern const Kernels kPortableKernels = {"portable", 0, ScaleNarrow, ScaleWide, core::DigitLoop<Words>, PlainTokens};

}  // namespace pbm

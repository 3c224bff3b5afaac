// The separators of the token rule (lexer.h), written once: the byte classes of the
// general readers, the kernels' scalar test, the portable kernels' word compares and the
// lookup table of the vector sets are all made from kSeparators, and the table is checked
// against it over all 256 bytes here, at compile time. Internal to pbm/.
#ifndef KF_PBM_SEPARATORS_H
#define KF_PBM_SEPARATORS_H

#include <stdint.h>

namespace pbm {

inline constexpr uint8_t kSeparators[] = {' ', '\t', '\n', '\r'};

constexpr bool IsSeparatorByte(uint8_t byte) {
  for (uint8_t separator : kSeparators)
    if (byte == separator) return true;
  return false;
}

// The vector sets' test: a byte is a separator when the entry at its low four bits is the
// byte itself. The four separators have four different low nibbles, so each has an entry
// of its own; the other entries are 0, which no byte with their index equals.
struct NibbleTable {
  uint8_t of[16];
};
consteval NibbleTable MakeSeparatorNibbles() {
  NibbleTable table{};
  for (uint8_t separator : kSeparators) table.of[separator & 0x0F] = separator;
  return table;
}
inline constexpr NibbleTable kSeparatorNibbles = MakeSeparatorNibbles();

// The table as a byte shuffle reads it, for every byte: x86's gives 0 where the index
// byte has its top bit set, NEON's table lookup of the low nibble takes the entry.
consteval bool NibbleTableIsTheSeparatorSet(bool topBitGivesZero) {
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    uint8_t entry = topBitGivesZero && byte >= 0x80 ? 0 : kSeparatorNibbles.of[byte & 0x0F];
    if ((entry == byte) != IsSeparatorByte(byte)) return false;
  }
  return true;
}
static_assert(NibbleTableIsTheSeparatorSet(true) && NibbleTableIsTheSeparatorSet(false));

// The table as the sixteen arguments of _mm_setr_epi8.
#define KF_SEPARATOR_ENTRY(i) static_cast<char>(::pbm::kSeparatorNibbles.of[i])
#define KF_SEPARATOR_TABLE                                                                            \
  KF_SEPARATOR_ENTRY(0), KF_SEPARATOR_ENTRY(1), KF_SEPARATOR_ENTRY(2), KF_SEPARATOR_ENTRY(3),         \
      KF_SEPARATOR_ENTRY(4), KF_SEPARATOR_ENTRY(5), KF_SEPARATOR_ENTRY(6), KF_SEPARATOR_ENTRY(7),     \
      KF_SEPARATOR_ENTRY(8), KF_SEPARATOR_ENTRY(9), KF_SEPARATOR_ENTRY(10), KF_SEPARATOR_ENTRY(11),   \
      KF_SEPARATOR_ENTRY(12), KF_SEPARATOR_ENTRY(13), KF_SEPARATOR_ENTRY(14), KF_SEPARATOR_ENTRY(15)

}  // namespace pbm

#endif

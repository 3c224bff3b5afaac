// Byte helpers shared by everything that drives the module with test data.
#include <cstdio>

#include "tests/kit/kit.h"

namespace kit {

// Turns text, hex digits and byte vectors into one another, and picks the file identifier a host
// would open some data with. FromHex reads back what Hex writes, as it passes over the spaces.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Anything but a hex digit is skipped, even inside a pair, so "B 0" gives 0xB0; an odd last
    // digit is dropped.
    if (digit < 0) continue;
    value = value * 16 + digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<uint8_t>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char cell[4];
  for (size_t k = 0; k < bytes.size(); ++k) {
    std::snprintf(cell, sizeof cell, k == 0 ? "%02X" : " %02X", bytes[k]);
    out += cell;
  }
  return out;
}

std::string JoinLines(const std::vector<std::vector<uint8_t>>& lines) {
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k != 0) out += '|';
    out += Hex(lines[k]);
  }
  return out;
}

int16_t FileIdForMagic(const uint8_t* data, size_t size) {
  for (size_t k = 0; k + 1 < size; ++k) {
    // Clearing bit 0x20 makes 'p' (0x70) match 'P' (0x50).
    if ((data[k] & ~0x20) != 'P') continue;
    for (size_t j = k + 1; j < size; ++j) {
      uint8_t c = data[j];
      // '1' to '3' and '4' to '6' share three identifiers: '5' gives 4 % 3 = 1, so kFileIdPbm + 1.
      if (c >= '1' && c <= '6') return static_cast<int16_t>(kFileIdPbm + (c - '1') % 3);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    break;
  }
  return kFileIdPgm;
}

}  // namespace kit

/*
 * Turns file names, which may hold arbitrary bytes, into text fit for messages and JSON, and tests
 * paths and text byte by byte without the locale. One UTF-8 check underlies both the escaping and
 * the validity test, so the two agree on which bytes are malformed. The JSON form picks between
 * the raw name and the escaped one by that test.
 */
#include "kfpbm/names.h"

#include <cstdint>

namespace kfpbm {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t Utf8Length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they get 0,
  // as a stray continuation byte does.
  size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  uint8_t second = at(i + 1);
  if (b == 0xE0 && second < 0xA0) return 0;   // overlong
  if (b == 0xED && second > 0x9F) return 0;   // a surrogate
  if (b == 0xF0 && second < 0x90) return 0;   // overlong
  if (b == 0xF4 && second > 0x8F) return 0;   // above U+10FFFF
  return n;
}

void Escape(std::string& out, uint8_t byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

}  // namespace

std::string ShownName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto b = static_cast<uint8_t>(name[i]);
    size_t n = Utf8Length(name, i);
    // U+0085 is C2 85: C2 is escaped here, then 85 alone starts no sequence, giving \xC2\x85.
    bool c1 = n == 2 && b == 0xC2 && static_cast<uint8_t>(name[i + 1]) < 0xA0;
    if (n == 0 || b < 0x20 || b == 0x7F || b == '\\' || c1) {
      // A C1 control is shown byte by byte, like any other byte that does not print.
      Escape(out, b);
      // Only one byte is passed, so a cut sequence loses nothing after it: E2 82 41 becomes
      // \xE2\x82A.
      ++i;
      continue;
    }
    out.append(name, i, n);
    i += n;
  }
  return out;
}

std::string ShownInput(const std::string& path) {
  return path == "-" ? "standard input" : ShownName(path);
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsDescriptorPath(const std::string& path) {
  return path == "/dev/stdin" || path == "/dev/stdout" || path == "/dev/stderr" ||
         path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string HexBytes(const std::string& name) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2);
  // Unsigned, since a negative char would index before kDigits.
  for (unsigned char c : name) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

JsonName JsonNameOf(const std::string& name) {
  // The empty name is valid, so non-empty bytes always mean a name that is not UTF-8.
  if (IsUtf8(name)) return {name, ""};
  return {ShownName(name), HexBytes(name)};
}

}  // namespace kfpbm

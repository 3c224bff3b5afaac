// File names as kfpbm shows them. A name on Linux is bytes: it may hold a line break, an
// escape sequence that would colour the terminal, or bytes that are not UTF-8. Messages
// and `info`'s text show every such byte as \xNN, as header tokens are shown; JSON gets a
// valid string of the same form and, for a name that is not valid UTF-8, its exact bytes.
#ifndef KFPBM_NAMES_H
#define KFPBM_NAMES_H

#include <string>

namespace kfpbm {

// `name` with each byte that does not print as itself written \xNN: control bytes
// (below 0x20, 0x7F, and the C1 controls U+0080..U+009F), every byte that is not part of
// valid UTF-8, and a backslash that would otherwise read as the start of such an escape.
// Printable UTF-8 (accents, other scripts) is kept as it is.
std::string ShownName(const std::string& name);

// "-" is standard input; any other name as ShownName shows it.
std::string ShownInput(const std::string& path);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsUtf8(const std::string& text);

// True for a path that names an open descriptor rather than a file of a folder:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N (process substitution), anything in /proc.
bool IsDescriptorPath(const std::string& path);

// `text` with its ASCII capitals made small, every other byte as it is, whatever the
// locale: for extensions and the names of commands, options and their choices.
std::string AsciiLower(std::string text);

// The bytes of `name` as lower-case hexadecimal, two digits a byte.
std::string HexBytes(const std::string& name);

// A name as JSON holds it: `text` is the name itself when it is valid UTF-8 (and `bytes`
// is empty), else the name as ShownName shows it, with its exact bytes in `bytes` as
// HexBytes writes them (`xxd -r -p` gives the name back).
struct JsonName {
  std::string text;
  std::string bytes;
};
JsonName JsonNameOf(const std::string& name);

}  // namespace kfpbm

#endif

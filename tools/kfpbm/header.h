// kfpbm's own look at a Netpbm header. The module decides whether a file opens; this
// reading is only for choosing the format identifier when --format is auto, for the
// maximum value that `info` prints, and for telling the user in words why a file was
// refused. It follows the module's header syntax: whitespace and '#' comments between
// tokens, 'P' or 'p', then decimal tokens that end at space, tab, CR or LF.
#ifndef KFPBM_HEADER_H
#define KFPBM_HEADER_H

#include <cstdint>
#include <string>

namespace kfpbm {

class Input;

struct HeaderLook {
  enum class Status {
    kOk,        // a whole header with a magic number of 1 to 6
    kNoMagic,   // the data does not begin with P (after whitespace and comments)
    kBadMagic,  // P, then a number that is not 1 to 6, or not a number at all
    kEnded,     // the data ended inside the header
  };
  Status status = Status::kNoMagic;
  bool empty = false;         // no byte at all
  bool magicIsDigits = false; // the magic token is made of decimal digits only
  std::string magicToken;     // the token after P, as written (at most 16 bytes kept)
  int type = 0;               // 1..6 when status is kOk or kEnded after the magic
  uint32_t width = 0, height = 0, maxval = 0;
};

HeaderLook LookAtHeader(const Input& input);

// "PBM", "PGM" or "PPM" for a type 1..6; "" otherwise.
const char* FormatOfType(int type);
int16_t IdentifierOfType(int type);  // 1588, 1589, 1590; 0 for others

}  // namespace kfpbm

#endif

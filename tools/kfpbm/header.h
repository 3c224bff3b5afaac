// kfpbm's own look at a Netpbm header. The module decides whether a file opens; this
// reading is only for choosing the format identifier when --format is auto, for the
// maximum value that `info` prints, for telling the user in words why a file was refused
// or what in it deserves a warning, and for seeing whether another image follows one. It follows the module's header syntax: whitespace and '#' comments between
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
  bool blank = false;         // nothing but whitespace and comments, or no byte at all
  bool magicIsDigits = false; // the magic token is made of decimal digits only
  std::string magicToken;     // the token after P, as written (at most 16 bytes kept)
  int type = 0;               // 1..6 when status is kOk or kEnded after the magic
  uint32_t width = 0, height = 0, maxval = 0;
  uint64_t rasterStart = 0;   // status kOk: the offset of the raster's first byte
  // The first header number with a byte other than a digit, folded into its value as the
  // filter folds it: 0 the magic number, 1 the width, 2 the height, 3 the maximum value;
  // -1 when every number is digits only.
  int foldedField = -1;
  std::string foldedToken;    // that number as written (at most 16 bytes kept)
  uint32_t foldedValue = 0;   // and the value read from it
  // Why the reading stopped short of what it looked for: a read (or the copy of a stream)
  // failed, errno `readError`; or a stream reached the bound of what kfpbm reads of it
  // before a header ends (Input::kStreamHeaderBytes).
  int readError = 0;
  bool keepFailed = false;    // the copy of a stream failed, not the input
  bool cut = false;
};

// Reads the header that starts at `offset` of the input (0: the document's first image).
// A failed read ends the look as the end of the data would, with readError set.
HeaderLook LookAtHeader(const Input& input, uint64_t offset = 0);

// "PBM", "PGM" or "PPM" for a type 1..6; "" otherwise.
const char* FormatOfType(int type);
int16_t IdentifierOfType(int type);  // 1588, 1589, 1590; 0 for others

}  // namespace kfpbm

#endif

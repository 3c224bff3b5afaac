// The token rule and its general reader, shared by the exported routines and the line
// decoder so that the per-sample path makes no call. Internal to pbm/.
//
// The token rule, which every reader of Netpbm text in this project follows:
//   - space, tab, line feed and carriage return separate tokens (kSeparatorByte);
//   - '#' where a token would start opens a comment, which runs up to and including the
//     next line feed or carriage return, or to the end of the data;
//   - every other byte belongs to a token (vertical tab, form feed and NUL among them);
//   - a token is read as a decimal number modulo 2^32, each byte counting as byte - '0',
//     digit or not; in single-digit mode (wBits 1) a token is one byte;
//   - the separator that ends a token is taken with it; a token the end of the data cuts
//     off is an error, but for the image's last raster sample (DataEnd::kEndsSample).
// Its readers: FirstNonWS and GetInt below, byte by byte with refills (the general rule);
// BufferedToken (bulk.h), the same rule over the bytes already in the buffer; QuickToken
// (bulk.h), one common form of it; and kfpbm's header reader (tools/kfpbm/header.cpp).
#ifndef KF_PBM_LEXER_H
#define KF_PBM_LEXER_H

#include <stdint.h>

#include "filter/filter.h"
#include "pbm/separators.h"
#include "reader/reader.h"

namespace pbm {

// The byte classes of the token rule, one table for every reader in the module.
enum : uint8_t { kTokenByte = 0, kSeparatorByte = 1, kCommentByte = 2 };
struct ByteClasses {
  uint8_t of[256];
};
consteval ByteClasses MakeByteClasses() {
  ByteClasses classes{};
  for (uint8_t separator : kSeparators) classes.of[separator] = kSeparatorByte;
  classes.of[uint8_t{'#'}] = kCommentByte;
  return classes;
}
inline constexpr ByteClasses kClasses = MakeByteClasses();
consteval bool ClassesHoldTheSeparatorSet() {
  for (int b = 0; b < 256; ++b)
    if ((kClasses.of[b] == kSeparatorByte) != IsSeparatorByte(static_cast<uint8_t>(b))) return false;
  return true;
}
static_assert(ClassesHoldTheSeparatorSet());

// A fetched byte (or -1) that separates tokens.
static inline bool IsSeparator(int16_t byte) { return byte >= 0 && kClasses.of[byte] == kSeparatorByte; }

// Skips separators and comments ('#' up to and including the next CR or LF, or the end of
// the data) and answers the first token byte, or -1. A read that fails inside a comment
// answers -1 at once: going on after it would take the rest of the comment for tokens.
static inline __attribute__((always_inline)) int16_t FirstNonWS(Reader* reader) {
  for (;;) {
    int16_t byte = ReaderGetByte(reader);
    if (IsSeparator(byte)) continue;
    if (byte != '#') return byte;
    for (;;) {
      int16_t skipped = ReaderGetByte(reader);
      if (skipped == '\n' || skipped == '\r') break;
      if (skipped < 0) {
        if (!reader->bDataEnded) return -1;
        break;
      }
    }
  }
}

// How a number that the end of the data cuts off is taken.
enum class DataEnd {
  kError,       // header numbers: the data must go on after every number
  kEndsSample,  // the image's last raster sample: a true end of the data ends it like a separator
};

// Reads one token as a decimal number, modulo 2^32, consuming the separator that ends it.
// With wBits 1 a token is a single byte. Sets nError when no byte can be had.
static inline __attribute__((always_inline)) uint32_t GetInt(ProcData* data, DataEnd end) {
  Reader* reader = data->pReader;
  int16_t first = FirstNonWS(reader);
  uint32_t value;
  if (first < 0) {
    data->nError = 1;
    value = 0;
  } else {
    value = static_cast<uint32_t>(first) - 0x30u;
  }
  if (data->wBits == 1) return value;
  for (;;) {
    // Once nError is set (no first byte could be had, or the document had failed before
    // this call) no further byte is taken: nothing after a failure counts as a digit.
    if (data->nError != 0) return value;
    int16_t byte = ReaderGetByte(reader);
    if (byte < 0) {
      if (!(end == DataEnd::kEndsSample && reader->bDataEnded)) data->nError = 1;
      return value;
    }
    if (IsSeparator(byte)) return value;
    value = value * 10u + (static_cast<uint32_t>(byte) - 0x30u);
  }
}

}  // namespace pbm

#endif

// The bulk paths: many pixels per call from bytes already in the reader's buffer, with
// no refill and no host call, so that the host sees the same calls in the same order as
// with the per-pixel path alone.
//
// When the line loop calls them:
//   - nError is 0 and pixel `index` of the line is the next to decode (index < dwWidth);
//   - `out` points at that pixel's place in the line buffer; packed lines were cleared
//     where LineNeedsClearing says so;
//   - through the routine ChooseBulk picked for the raster (BulkRoutine), once per read
//     call.
// What they leave:
//   - they stop before any pixel that is not whole in the buffer, so that the per-pixel
//     path decodes it with its refills from the same place; the reader then stands right
//     after the last pixel they took, and so does `out`;
//   - raw bilevel only at a byte boundary (wBitPos 0); after it wBitPos and bCurByte say
//     what is left of the last byte taken, as the per-pixel path would leave them;
//   - plain tokens follow the token rule of lexer.h exactly (see BufferedToken and
//     QuickToken, and the bilevel digit runs of the kernels), and scale like GetInt's
//     results;
//   - the vector work goes through `kernels`, the table chosen for this CPU (kernels.h);
//     every table gives the same bytes.
//
// The line loop in lines.cpp is their one caller and the one file that includes this. It
// calls the chosen routine through a pointer; the routines that store pixel by pixel keep
// the line cursor in a local meanwhile (the stores into the line could otherwise change it,
// for all the compiler knows): compiled apart from the loop with the cursor in memory, the
// raw packed and plain paths ran up to a quarter more instructions.
#ifndef KF_PBM_BULK_H
#define KF_PBM_BULK_H

#include <stdint.h>
#include <string.h>

#include "filter/filter.h"
#include "pbm/kernels.h"
#include "pbm/lexer.h"
#include "pbm/netpbm.h"
#include "pbm/scale.h"
#include "reader/reader.h"

namespace pbm {

// Where the next pixel goes: a byte and, for packed layouts, the left shift within it.
struct LineCursor {
  uint8_t* at;
  uint32_t shift;
};

// ORs a packed pixel (1 or 4 bits) into the line and moves on.
static inline void StorePacked(LineCursor& out, uint32_t pixel, uint32_t bits) {
  *out.at = static_cast<uint8_t>(*out.at | static_cast<uint8_t>((pixel & 0xFF) << out.shift));
  if (out.shift == 0) {
    ++out.at;
    out.shift = 8 - bits;
  } else {
    out.shift -= bits;
  }
}

// Raw P5 and P6 rasters with a maximum value above 255 hold two bytes per sample, most
// significant first.
static inline bool WideSamples(const ProcData* data) { return data->dwMaxVal > 255; }


// The token rule of lexer.h in full over bytes already in the buffer: skips separators
// and comments by the same byte classes, then reads one token (one byte in single-digit
// mode) and the separator after it. False, with nothing taken, when the buffer ends
// first, a comment's end among it: the general lexer then takes over with its refills,
// from the same place, so a token cut by the buffer's end is read as if it were whole.
static inline __attribute__((always_inline)) bool BufferedToken(const uint8_t*& at, const uint8_t* end, bool single,
                                                         uint32_t& value) {
  const uint8_t* p = at;
  for (;;) {
    if (p == end) return false;
    uint8_t cls = kClasses.of[*p];
    if (cls == kTokenByte) break;
    if (cls == kSeparatorByte) {
      ++p;
      continue;
    }
    const uint8_t* lineEnd = p + 1;
    while (lineEnd != end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
    if (lineEnd == end) return false;
    p = lineEnd + 1;
  }
  uint32_t number = static_cast<uint32_t>(*p++) - 0x30u;
  if (!single) {
    for (;;) {
      if (p == end) return false;
      uint8_t byte = *p++;
      if (kClasses.of[byte] == kSeparatorByte) break;
      number = number * 10u + (static_cast<uint32_t>(byte) - 0x30u);
    }
  }
  at = p;
  value = number;
  return true;
}

// The byte after a quick token's k digits, below '0': a separator ends the token (taken
// with it), anything else is no quick token.
static inline __attribute__((always_inline)) bool QuickEnd(const uint8_t* p, uint32_t k, uint32_t byte,
                                                           uint32_t number, const uint8_t*& at, uint32_t& value) {
  if (kClasses.of[byte] != kSeparatorByte) return false;
  at = p + k + 1;
  value = number;
  return true;
}

// Byte k of a quick token whose first digit is p[0] and whose digits so far make `number`:
// '0' or above, one more digit; below it, the end (QuickEnd). Expanded in full for k = 1..5,
// with no loop test; at k = 5 (the instance below) no sixth digit may come.
template <uint32_t k>
static inline __attribute__((always_inline)) bool QuickDigits(const uint8_t* p, uint32_t number,
                                                              const uint8_t*& at, uint32_t& value) {
  uint32_t byte = p[k];
  if (byte >= '0') return QuickDigits<k + 1>(p, number * 10u + byte - 0x30u, at, value);
  return QuickEnd(p, k, byte, number, at, value);
}
template <>
inline __attribute__((always_inline)) bool QuickDigits<5>(const uint8_t* p, uint32_t number, const uint8_t*& at,
                                                          uint32_t& value) {
  uint32_t byte = p[5];
  if (byte >= '0') return false;
  return QuickEnd(p, 5, byte, number, at, value);
}

// The token rule of lexer.h for the one form the usual writers lay plain rasters out in:
// at most one separator before the token, one to five bytes of '0' or above, then a
// separator (a value below 2^24).
// Needs eight bytes in the buffer from `at`. False, with nothing taken, for anything else
// (a comment, a second separator, a longer token, a byte below '0' that is no separator);
// BufferedToken then reads it by the full rule.
static inline __attribute__((always_inline)) bool QuickToken(const uint8_t*& at, uint32_t& value) {
  const uint8_t* p = at;
  uint32_t byte = p[0];
  if (byte < '0') {
    if (kClasses.of[byte] != kSeparatorByte || p[1] < '0') return false;
    byte = *++p;
  }
  uint32_t number = byte - 0x30u;
  return QuickDigits<1>(p, number, at, value);
}

// Which scaling a plain instance makes, as a type, so that each instance is its own
// overload and carries no test it never takes.
template <bool kIdentity>
struct Identity {};

static inline uint32_t ScaleQuick(Identity<true>, const Scale& scale, uint32_t sample) {
  return sample > scale.outMax ? scale.outMax : sample;
}
static inline uint32_t ScaleQuick(Identity<false>, const Scale& scale, uint32_t sample) {
  return Apply(scale, sample);
}

// Quick tokens take at most seven bytes each (a separator, five digits, a separator), so
// this many can be read from `at` with no bound test.
static inline uint32_t QuickRoom(const uint8_t* at, const uint8_t* end) {
  return end - at > 8 ? static_cast<uint32_t>(end - at - 8) / 7 : 0;
}

// One plain pixel of 8-bit samples by the full rule, when all its tokens are in the buffer.
static inline bool BufferedPixel(const uint8_t*& at, const uint8_t* end, const Scale& scale, uint32_t channels,
                                 LineCursor& out) {
  const uint8_t* p = at;
  uint32_t sample[3];
  for (uint32_t c = 0; c < channels; ++c)
    if (!BufferedToken(p, end, false, sample[c])) return false;
  at = p;
  for (uint32_t c = 0; c < channels; ++c) *out.at++ = static_cast<uint8_t>(ApplyPlain(scale, sample[c]));
  return true;
}

// Plain samples of 8 output bits (gray or RGB) by quick tokens: runs of them with one
// room test per run, and one pixel by the full rule wherever a token of another form comes
// or the buffer's end is near.
template <bool kIdentity>
static inline __attribute__((always_inline)) uint32_t QuickPixels(const uint8_t*& at, const uint8_t* end,
                                                                  const Scale& scale, uint32_t left, bool rgb,
                                                                  LineCursor& out) {
  uint32_t done = 0;
  uint32_t channels = rgb ? 3 : 1;
  while (done < left) {
    uint32_t run = QuickRoom(at, end) / channels;
    if (run > left - done) run = left - done;
    uint32_t quick = 0;
    if (rgb) {
      for (; quick < run; ++quick) {
        const uint8_t* p = at;
        uint32_t red, green, blue;
        if (!QuickToken(p, red) || !QuickToken(p, green) || !QuickToken(p, blue)) break;
        at = p;
        out.at[0] = static_cast<uint8_t>(ScaleQuick(Identity<kIdentity>{}, scale, red));
        out.at[1] = static_cast<uint8_t>(ScaleQuick(Identity<kIdentity>{}, scale, green));
        out.at[2] = static_cast<uint8_t>(ScaleQuick(Identity<kIdentity>{}, scale, blue));
        out.at += 3;
      }
    } else {
      for (uint32_t sample; quick < run && QuickToken(at, sample); ++quick)
        *out.at++ = static_cast<uint8_t>(ScaleQuick(Identity<kIdentity>{}, scale, sample));
    }
    done += quick;
    if (quick == run && run != 0) continue;
    // A token of another form, or the end of the buffer near: one pixel by the general rule.
    if (!BufferedPixel(at, end, scale, channels, out)) break;
    ++done;
  }
  return done;
}

// Unscaled plain samples of 8 bits: runs of the usual form from the kernel; after a token
// it does not take, one pixel by the full rule, then the kernel again. Once it takes
// nothing (the tokens are longer, say), quick tokens go on alone.
static inline __attribute__((always_inline)) uint32_t KernelPixels(const uint8_t*& at, const uint8_t* end,
                                                                   const Scale& scale, const Kernels& kernels,
                                                                   uint32_t left, bool rgb, LineCursor& out) {
  uint32_t done = 0;
  uint32_t channels = rgb ? 3 : 1;
  while (done < left) {
    TokenRun run = kernels.plainTokens(at, end, out.at, (left - done) * channels, channels);
    at = run.at;
    out.at += run.samples;
    done += run.samples / channels;
    if (done == left) break;
    if (run.samples == 0) return done + QuickPixels<true>(at, end, scale, left - done, rgb, out);
    if (!BufferedPixel(at, end, scale, channels, out)) break;
    ++done;
  }
  return done;
}

// Raw lines whose bytes are the output line unchanged: P4, and P5 and P6 with a maximum
// value of 255. Decided once per read call.
static inline bool LinesAreCopies(const ProcData* data, const Scale& scale) {
  uint64_t width = data->dwWidth;
  uint64_t bytes;
  switch (data->dwType) {
    case kRawBilevel: bytes = (width + 7) / 8; break;
    case kRawGray: bytes = width; break;
    case kRawRgb: bytes = 3 * width; break;
    default: return false;
  }
  // The identity at 8 bits means a maximum of 255: the samples are single bytes.
  bool unscaled = data->dwType == kRawBilevel || (data->wBits == 8 && scale.identity);
  return unscaled && width != 0 && bytes == data->dwBytesPerLine;
}

// A whole line of such a raster, when all its bytes are in the buffer: one copy, with the
// padding bits after a bilevel line's last pixel cleared and wBitPos and bCurByte left as
// the per-pixel path leaves them. False, with nothing taken, when the buffer holds less.
static inline bool CopyLine(ProcData* data) {
  Reader* reader = data->pReader;
  uint32_t bytes = data->dwBytesPerLine;
  if (BufferedBytes(reader) < bytes) return false;
  const uint8_t* from = reader->pNext;
  uint8_t* line = data->pLine;
  Consume(reader, bytes);
  if (data->dwType == kRawBilevel) {
    uint32_t inLast = data->dwWidth - (bytes - 1) * 8;  // pixels in the last byte, 1 to 8
    uint8_t last = from[bytes - 1];
    data->bCurByte = last;
    data->wBitPos = static_cast<uint16_t>(8 - inLast);
    // The copy comes last, so that nothing need be kept across it.
    line[bytes - 1] = static_cast<uint8_t>(last & (0xFF00u >> inLast));
    memcpy(line, from, bytes - 1);
  } else {
    memcpy(line, from, bytes);
  }
  return true;
}

// The bulk routines, one per kind of raster, chosen once per read call by ChooseBulk:
// each takes pixels of the line from `left` still to decode and moves `out` past them.
// They work on a copy of the cursor, so that the stores into the line need not be assumed
// to change it.
using BulkRoutine = uint32_t (*)(ProcData* data, const Scale& scale, const Kernels& kernels, uint32_t left,
                                 LineCursor& out);

// P4: whole bytes copied; a last byte that holds pixels beyond the line keeps only the
// line's own bits.
static uint32_t BulkRawBits(ProcData* data, const Scale&, const Kernels&, uint32_t left, LineCursor& out) {
  Reader* reader = data->pReader;
  uint32_t buffered = BufferedBytes(reader);
  if (data->wBitPos != 0 || buffered == 0) return 0;  // mid-byte: the general path goes on
  const uint8_t* from = reader->pNext;
  uint8_t* at = out.at;
  uint32_t bytes = left / 8 + (left % 8 != 0 ? 1 : 0);
  if (bytes > buffered) bytes = buffered;
  memcpy(at, from, bytes);
  uint32_t pixels = bytes * 8 < left ? bytes * 8 : left;
  uint32_t inLast = pixels - (bytes - 1) * 8;  // pixels taken from the last byte
  data->bCurByte = from[bytes - 1];
  data->wBitPos = static_cast<uint16_t>(8 - inLast);
  if (inLast < 8) at[bytes - 1] = static_cast<uint8_t>(at[bytes - 1] & (0xFF00u >> inLast));
  out.at = at + bytes;
  Consume(reader, bytes);
  return pixels;
}

// Raw samples of two bytes (a maximum above 255) or one, as a type (see Identity).
template <bool kWide>
struct Wide {};

static inline __attribute__((always_inline)) void RawSamples(Wide<true>, uint8_t* to, const uint8_t* from,
                                                             uint32_t samples, const Scale& scale,
                                                             const Kernels& kernels) {
  kernels.scaleWide(to, from, samples, {scale.magicRaw, scale.shiftRaw});
}
static inline __attribute__((always_inline)) void RawSamples(Wide<false>, uint8_t* to, const uint8_t* from,
                                                             uint32_t samples, const Scale& scale,
                                                             const Kernels& kernels) {
  if (scale.identity) {
    memcpy(to, from, samples);
  } else {
    kernels.scaleNarrow(to, from, samples, {scale.magicRaw, scale.shiftRaw});
  }
}

// P5 (kChannels 1) and P6 (3) at 8 output bits: single-byte samples copied or scaled,
// two-byte ones (kWide) scaled.
template <uint32_t kChannels, bool kWide>
static uint32_t BulkRawSamples(ProcData* data, const Scale& scale, const Kernels& kernels, uint32_t left,
                               LineCursor& out) {
  Reader* reader = data->pReader;
  const uint8_t* from = reader->pNext;
  constexpr uint32_t kPixelBytes = kChannels * (1 + uint32_t{kWide});
  uint32_t pixels = BufferedBytes(reader) / kPixelBytes;
  if (pixels > left) pixels = left;
  uint32_t samples = pixels * kChannels;
  RawSamples(Wide<kWide>{}, out.at, from, samples, scale, kernels);
  out.at += samples;
  Consume(reader, pixels * kPixelBytes);
  return pixels;
}

// P5 at 1 or 4 output bits (a maximum of 1, or 2 to 14): samples scaled one by one and
// packed into the line.
static uint32_t BulkRawPacked(ProcData* data, const Scale& scale, const Kernels&, uint32_t left, LineCursor& out) {
  Reader* reader = data->pReader;
  const uint8_t* from = reader->pNext;
  uint32_t pixels = BufferedBytes(reader);
  if (pixels > left) pixels = left;
  uint32_t bits = data->wBits;
  LineCursor cursor = out;
  for (uint32_t k = 0; k < pixels; ++k) StorePacked(cursor, ApplyRaw(scale, from[k]), bits);
  out = cursor;
  Consume(reader, pixels);
  return pixels;
}

// P1, and P2 at 1 or 4 output bits, packed into the line. Bilevel digits come in runs from
// the kernel wherever the output stands at the start of a byte; a token the run does not
// take (a comment, a byte other than '0' and '1') is read by the full rule.
static uint32_t BulkPlainPacked(ProcData* data, const Scale& scale, const Kernels& kernels, uint32_t left,
                                LineCursor& out) {
  Reader* reader = data->pReader;
  const uint8_t* start = reader->pNext;
  const uint8_t* at = start;
  const uint8_t* end = start + BufferedBytes(reader);
  uint32_t bits = data->wBits;
  bool single = bits == 1;
  bool digitRuns = single && scale.identity;
  LineCursor cursor = out;
  uint32_t done = 0;
  for (uint32_t sample; done < left;) {
    if (digitRuns && cursor.shift == 7 && at != end) {
      DigitRun run = kernels.bilevelDigits(at, end, cursor.at, left - done);
      at = run.at;
      done += run.pixels;
      cursor.at += run.pixels / 8;
      cursor.shift = 7 - run.pixels % 8;
      if (done == left) break;
    }
    bool quick = !single && end - at > 8 && QuickToken(at, sample);
    if (!quick && !BufferedToken(at, end, single, sample)) break;
    StorePacked(cursor, ApplyPlain(scale, sample), bits);
    ++done;
  }
  out = cursor;
  Consume(reader, static_cast<uint32_t>(at - start));
  return done;
}

// The bytes of the line after the one `out` stands in (and that one too at its first bit),
// cleared for the pixels that are ORed into them.
static inline void ClearRestOfLine(const ProcData* data, const LineCursor& out) {
  uint8_t* from = out.at + (out.shift == 7 ? 0 : 1);
  uint8_t* end = data->pLine + data->dwBytesPerLine;
  if (from < end) memset(from, 0, static_cast<size_t>(end - from));
}

// P1 (and P2 with a maximum of 1) delivered at one bit unscaled: a line usually comes in
// one run of the kernel from its first byte to its last digit, which writes every byte of
// the line; so the line is not cleared beforehand (LineNeedsClearing), and this clears what
// a run leaves before BulkPlainPacked and the per-pixel path OR pixels into it, going on
// from where the run stopped.
static uint32_t BulkPlainDigits(ProcData* data, const Scale& scale, const Kernels& kernels, uint32_t left,
                                LineCursor& out) {
  Reader* reader = data->pReader;
  uint32_t buffered = BufferedBytes(reader);
  uint32_t taken = 0;
  if (out.shift == 7 && buffered != 0) {
    const uint8_t* start = reader->pNext;
    DigitRun run = kernels.bilevelDigits(start, start + buffered, out.at, left);
    out.at += run.pixels / 8;
    out.shift = 7 - run.pixels % 8;
    Consume(reader, static_cast<uint32_t>(run.at - start));
    if (run.pixels == left) return left;
    taken = run.pixels;
  }
  ClearRestOfLine(data, out);
  return taken + BulkPlainPacked(data, scale, kernels, left - taken, out);
}

// Whether the line must be cleared before its pixels are decoded: packed lines are ORed
// together pixel by pixel, except where the chosen routine writes whole bytes itself (a
// raw bilevel line whose bytes are all in the buffer is copied whole; BulkPlainDigits).
// DecodeLine calls the routine first on every line it may deliver.
static inline bool LineNeedsClearing(const ProcData* data, BulkRoutine bulk) {
  if (data->wBits >= 8 || bulk == BulkPlainDigits) return false;
  return !(data->dwType == kRawBilevel && data->nError == 0 && BufferedBytes(data->pReader) >= data->dwBytesPerLine);
}

// Unscaled samples through the kernel's runs, scaled ones by quick tokens alone (the kernel
// does not scale).
static inline __attribute__((always_inline)) uint32_t PlainBytes(Identity<true>, const uint8_t*& at,
                                                                 const uint8_t* end, const Scale& scale,
                                                                 const Kernels& kernels, uint32_t left, bool rgb,
                                                                 LineCursor& out) {
  return KernelPixels(at, end, scale, kernels, left, rgb, out);
}
static inline __attribute__((always_inline)) uint32_t PlainBytes(Identity<false>, const uint8_t*& at,
                                                                 const uint8_t* end, const Scale& scale,
                                                                 const Kernels&, uint32_t left, bool rgb,
                                                                 LineCursor& out) {
  return QuickPixels<false>(at, end, scale, left, rgb, out);
}

// P2 and P3 at 8 output bits (PlainBytes).
template <bool kIdentity>
static uint32_t BulkPlainBytes(ProcData* data, const Scale& scale, const Kernels& kernels, uint32_t left,
                               LineCursor& out) {
  Reader* reader = data->pReader;
  const uint8_t* start = reader->pNext;
  const uint8_t* at = start;
  const uint8_t* end = start + BufferedBytes(reader);
  bool rgb = IsRgb(data->dwType);
  LineCursor cursor = out;
  uint32_t done = PlainBytes(Identity<kIdentity>{}, at, end, scale, kernels, left, rgb, cursor);
  out = cursor;
  Consume(reader, static_cast<uint32_t>(at - start));
  return done;
}

// The routine for a raster, by its type and its depths in the file and delivered.
static inline BulkRoutine ChooseBulk(const ProcData* data, const Scale& scale) {
  uint32_t type = data->dwType;
  bool bytes = data->wBits == 8;
  if (!IsRaw(type)) {
    // One-bit samples unscaled come in bilevel digit runs (see BulkPlainPacked).
    if (!bytes) return data->wBits == 1 && scale.identity ? BulkPlainDigits : BulkPlainPacked;
    return scale.identity ? BulkPlainBytes<true> : BulkPlainBytes<false>;
  }
  if (type == kRawBilevel) return BulkRawBits;
  if (!bytes) return BulkRawPacked;
  bool wide = WideSamples(data);
  if (IsRgb(type)) return wide ? BulkRawSamples<3, true> : BulkRawSamples<3, false>;
  return wide ? BulkRawSamples<1, true> : BulkRawSamples<1, false>;
}

}  // namespace pbm

#endif

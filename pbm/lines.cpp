// Pixel decoding and line delivery. Every line is decoded into the line buffer, handed to
// SoRasterLine and followed by SoNotify code 8; the host's answer decides whether to
// return between two lines. Raw rasters whose bytes already sit in the reader's buffer are
// decoded in bulk; every pixel that needs a refill goes through the general per-pixel
// path, so the host sees the same calls in the same order either way.
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pbm/lexer.h"
#include "pbm/pbm.h"

namespace {

// Exact sample scaling, sample * outMax / maxVal in unsigned 32-bit arithmetic, without a
// division: for any 32-bit product p and divisor d, floor(p / d) = (p * magic) >> shift
// with shift = 32 + ceil(log2 d) and magic = ceil(2^shift / d). maxVal 0 gives magic 0,
// so every sample scales to 0.
struct Scale {
  uint32_t outMax;
  uint32_t shift;
  uint64_t magic;
  // For raw samples, below 2^16: floor(s * outMax / maxVal) = (s * magicRaw) >> shiftRaw
  // with shiftRaw = 16 + ceil(log2 maxVal) and magicRaw = ceil(outMax * 2^shiftRaw / maxVal),
  // which stays below 2^25: one 32 x 32 -> 64-bit multiplication per sample.
  uint32_t shiftRaw;
  uint32_t magicRaw;
  bool identity;  // maxVal == outMax: a raw sample (at most 16 bits) passes unchanged
};

Scale MakeScale(uint32_t maxVal, uint32_t outMax) {
  Scale scale{outMax, 0, 0, 0, 0, maxVal == outMax};
  if (maxVal == 0) return scale;
  uint32_t log2Ceil = maxVal == 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(maxVal - 1));
  scale.shift = 32 + log2Ceil;
  unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << scale.shift) + maxVal - 1;
  scale.magic = static_cast<uint64_t>(numerator / maxVal);
  scale.shiftRaw = 16 + log2Ceil;
  scale.magicRaw = static_cast<uint32_t>(((uint64_t{outMax} << scale.shiftRaw) + maxVal - 1) / maxVal);
  return scale;
}

// Scaling of a raw sample (below 2^16).
inline uint32_t ApplyRaw(const Scale& scale, uint32_t sample) {
  return static_cast<uint32_t>((uint64_t{sample} * scale.magicRaw) >> scale.shiftRaw);
}

inline uint32_t Apply(const Scale& scale, uint32_t sample) {
  uint32_t product = sample * scale.outMax;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(product) * scale.magic) >> scale.shift);
}

inline uint32_t PackRgb(uint32_t red, uint32_t green, uint32_t blue) {
  return (red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16;
}

// Raw P5 and P6 rasters with a maximum value above 255 hold two bytes per sample, most
// significant first.
inline bool WideSamples(const ProcData* data) { return data->dwMaxVal > 255; }

// One raw sample, or -1 once any of its fetches found no byte.
inline int32_t RawSample(Reader* reader, bool wide) {
  int16_t high = ReaderGetByte(reader);
  if (!wide) return high;
  int16_t low = ReaderGetByte(reader);
  if (high < 0 || low < 0) return -1;
  return high << 8 | low;
}

// `lastEnd` is how the end of the data counts right after the pixel's last plain sample:
// only the very last sample of the image may end there (a file without a final line
// feed). Anywhere else more samples must follow, so a number cut by the end of the data
// is an error and its line is not delivered.
inline uint32_t GetPixel(ProcData* data, const Scale& scale, pbm::DataEnd lastEnd) {
  Reader* reader = data->pReader;
  switch (data->dwType) {
    case 1:
    case 2:
      return Apply(scale, pbm::GetInt(data, lastEnd));
    case 3: {
      uint32_t red = Apply(scale, pbm::GetInt(data, pbm::DataEnd::kError));
      uint32_t green = Apply(scale, pbm::GetInt(data, pbm::DataEnd::kError));
      uint32_t blue = Apply(scale, pbm::GetInt(data, lastEnd));
      return PackRgb(red, green, blue);
    }
    case 4: {
      uint16_t position = data->wBitPos;
      if (position == 0) {
        int16_t byte = ReaderGetByte(reader);
        if (byte < 0) {
          byte = 0xFF;
          data->nError = 1;
        }
        data->bCurByte = static_cast<uint8_t>(byte);
        position = 8;
      }
      position = static_cast<uint16_t>(position - data->wBits);
      data->wBitPos = position;
      uint32_t sample = (data->bCurByte & (static_cast<uint32_t>(data->bMask) << position)) >> position;
      return Apply(scale, sample);
    }
    case 5: {
      int32_t sample = RawSample(reader, WideSamples(data));
      if (sample < 0) data->nError = 1;
      return Apply(scale, static_cast<uint32_t>(sample));
    }
    case 6: {
      bool wide = WideSamples(data);
      int32_t red = RawSample(reader, wide);
      int32_t green = RawSample(reader, wide);
      int32_t blue = RawSample(reader, wide);
      if (red < 0 || green < 0 || blue < 0) {
        data->nError = 1;
        return 0;
      }
      return PackRgb(Apply(scale, static_cast<uint32_t>(red)), Apply(scale, static_cast<uint32_t>(green)),
                     Apply(scale, static_cast<uint32_t>(blue)));
    }
    default:
      return 0;
  }
}

// Where the next pixel goes: a byte and, for packed layouts, the left shift within it.
struct Output {
  uint8_t* at;
  uint32_t shift;
};

inline void StorePacked(Output& out, uint32_t pixel, uint32_t bits) {
  *out.at = static_cast<uint8_t>(*out.at | static_cast<uint8_t>((pixel & 0xFF) << out.shift));
  if (out.shift == 0) {
    ++out.at;
    out.shift = 8 - bits;
  } else {
    out.shift -= bits;
  }
}

inline void StorePixel(Output& out, uint32_t pixel, uint32_t type, uint32_t bits) {
  if (type == 3 || type == 6) {
    out.at[0] = static_cast<uint8_t>(pixel);
    out.at[1] = static_cast<uint8_t>(pixel >> 8);
    out.at[2] = static_cast<uint8_t>(pixel >> 16);
    out.at += 3;
  } else if (bits == 8) {
    *out.at++ = static_cast<uint8_t>(pixel);
  } else {
    StorePacked(out, pixel, bits);
  }
}

inline uint32_t BufferedBytes(const Reader* reader) {
  return reader->nLeft > 0 ? static_cast<uint32_t>(reader->nLeft) : 0;
}

inline void Consume(Reader* reader, uint32_t bytes) {
  reader->pNext += bytes;
  reader->nLeft -= static_cast<int32_t>(bytes);
}

// Runs of raw samples scaled into output bytes. The scale is taken by value and the
// pointers do not alias, so the loops keep everything in registers and vectorise.
//
// With SSE2 eight samples go at a time in 16-bit lanes. (s * magicRaw) >> shiftRaw is split
// exactly as (s * high + ((s * low) >> 16)) >> (shiftRaw - 16), high and low being the upper
// and lower 16 bits of magicRaw (high < 2^9, so every sum fits in 32 bits).
#ifdef __SSE2__
inline __m128i ScaleEight(__m128i samples, __m128i high, __m128i low, __m128i shift) {
  __m128i lowPart = _mm_mulhi_epu16(samples, low);
  __m128i productLo = _mm_mullo_epi16(samples, high);
  __m128i productHi = _mm_mulhi_epu16(samples, high);
  __m128i zero = _mm_setzero_si128();
  __m128i first = _mm_add_epi32(_mm_unpacklo_epi16(productLo, productHi), _mm_unpacklo_epi16(lowPart, zero));
  __m128i second = _mm_add_epi32(_mm_unpackhi_epi16(productLo, productHi), _mm_unpackhi_epi16(lowPart, zero));
  __m128i byteMask = _mm_set1_epi32(0xFF);
  first = _mm_and_si128(_mm_srl_epi32(first, shift), byteMask);
  second = _mm_and_si128(_mm_srl_epi32(second, shift), byteMask);
  return _mm_packs_epi32(first, second);  // eight results 0..255 in 16-bit lanes
}

struct VectorScale {
  __m128i high, low, shift;
};
inline VectorScale MakeVectorScale(const Scale& scale) {
  return {_mm_set1_epi16(static_cast<short>(scale.magicRaw >> 16)),
          _mm_set1_epi16(static_cast<short>(scale.magicRaw & 0xFFFF)), _mm_cvtsi32_si128(static_cast<int>(scale.shiftRaw - 16))};
}
#endif

void ScaleNarrowRun(uint8_t* __restrict out, const uint8_t* __restrict from, uint32_t count, Scale scale) {
  uint32_t k = 0;
#ifdef __SSE2__
  VectorScale vector = MakeVectorScale(scale);
  for (; k + 16 <= count; k += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    __m128i zero = _mm_setzero_si128();
    __m128i first = ScaleEight(_mm_unpacklo_epi8(bytes, zero), vector.high, vector.low, vector.shift);
    __m128i second = ScaleEight(_mm_unpackhi_epi8(bytes, zero), vector.high, vector.low, vector.shift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(first, second));
  }
#endif
  for (; k < count; ++k) out[k] = static_cast<uint8_t>(ApplyRaw(scale, from[k]));
}

void ScaleWideRun(uint8_t* __restrict out, const uint8_t* __restrict from, uint32_t count, Scale scale) {
  uint32_t k = 0;
#ifdef __SSE2__
  VectorScale vector = MakeVectorScale(scale);
  for (; k + 8 <= count; k += 8) {
    __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * k));
    __m128i samples = _mm_or_si128(_mm_slli_epi16(pairs, 8), _mm_srli_epi16(pairs, 8));  // most significant first
    __m128i scaled = ScaleEight(samples, vector.high, vector.low, vector.shift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(scaled, scaled));
  }
#endif
  for (; k < count; ++k)
    out[k] = static_cast<uint8_t>(ApplyRaw(scale, static_cast<uint32_t>(from[2 * k] << 8 | from[2 * k + 1])));
}

// Bulk decoding of raw pixels that lie whole in the reader's buffer, from pixel `index` of
// the line on. Answers how many pixels it decoded; the caller decodes the next one, which
// needs a refill, through GetPixel.
uint32_t BulkRaw(ProcData* data, const Scale& scale, uint32_t index, Output& out) {
  Reader* reader = data->pReader;
  const uint8_t* from = reader->pNext;
  uint32_t buffered = BufferedBytes(reader);
  uint32_t left = data->dwWidth - index;
  switch (data->dwType) {
    case 4: {
      if (data->wBitPos != 0 || buffered == 0) return 0;  // mid-byte: the general path goes on
      uint32_t bytes = left / 8 + (left % 8 != 0 ? 1 : 0);
      if (bytes > buffered) bytes = buffered;
      memcpy(out.at, from, bytes);
      uint32_t pixels = bytes * 8 < left ? bytes * 8 : left;
      uint32_t inLast = pixels - (bytes - 1) * 8;  // pixels taken from the last byte
      data->bCurByte = from[bytes - 1];
      data->wBitPos = static_cast<uint16_t>(8 - inLast);
      if (inLast < 8) out.at[bytes - 1] = static_cast<uint8_t>(out.at[bytes - 1] & (0xFF00u >> inLast));
      out.at += bytes;
      Consume(reader, bytes);
      return pixels;
    }
    case 5: {
      bool wide = WideSamples(data);
      uint32_t pixels = wide ? buffered / 2 : buffered;
      if (pixels > left) pixels = left;
      if (wide) {
        ScaleWideRun(out.at, from, pixels, scale);
        out.at += pixels;
      } else if (data->wBits == 8) {
        if (scale.identity) {
          memcpy(out.at, from, pixels);
        } else {
          ScaleNarrowRun(out.at, from, pixels, scale);
        }
        out.at += pixels;
      } else {
        for (uint32_t k = 0; k < pixels; ++k) StorePacked(out, ApplyRaw(scale, from[k]), data->wBits);
      }
      Consume(reader, wide ? pixels * 2 : pixels);
      return pixels;
    }
    case 6: {
      bool wide = WideSamples(data);
      uint32_t pixels = buffered / (wide ? 6 : 3);
      if (pixels > left) pixels = left;
      uint32_t samples = pixels * 3;
      if (wide) {
        ScaleWideRun(out.at, from, samples, scale);
      } else if (scale.identity) {
        memcpy(out.at, from, samples);
      } else {
        ScaleNarrowRun(out.at, from, samples, scale);
      }
      out.at += samples;
      Consume(reader, wide ? samples * 2 : samples);
      return pixels;
    }
    default:
      return 0;
  }
}

using pbm::kClasses;
using pbm::kSeparatorByte;
using pbm::kTokenByte;

// The lexer's token rule over bytes already in the buffer: skips separators and comments,
// then reads one token (one byte in single-digit mode) and the separator after it. False,
// with nothing taken, when the buffer ends first; the general lexer then takes over with
// its refills, from the same place.
inline __attribute__((always_inline)) bool BufferedToken(const uint8_t*& at, const uint8_t* end, bool single,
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

// A plain sample scaled; the identity needs no multiplication where the product cannot wrap.
inline uint32_t ScalePlain(const Scale& scale, uint32_t sample) {
  if (scale.identity && sample <= 0xFFFFFFu) return sample;
  return Apply(scale, sample);
}

// The token as the usual writers lay out plain rasters: at most one separator before it,
// one to five bytes of '0' or above, then a separator. Such a value stays below 2^24, so
// the identity scale passes it unchanged. Needs eight bytes in the buffer from `at`.
// False, with nothing taken, for anything else; BufferedToken then reads it.
inline __attribute__((always_inline)) bool QuickToken(const uint8_t*& at, uint32_t& value) {
  const uint8_t* p = at;
  uint32_t byte = p[0];
  if (byte < '0') {
    if (kClasses.of[byte] != kSeparatorByte || p[1] < '0') return false;
    byte = *++p;
  }
  uint32_t number = byte - 0x30u;
#define KF_QUICK_DIGIT(k)                                \
  byte = p[k];                                           \
  if (byte < '0') {                                      \
    if (kClasses.of[byte] != kSeparatorByte) return false; \
    at = p + (k) + 1;                                    \
    value = number;                                      \
    return true;                                         \
  }                                                      \
  number = number * 10u + byte - 0x30u;
  KF_QUICK_DIGIT(1)
  KF_QUICK_DIGIT(2)
  KF_QUICK_DIGIT(3)
  KF_QUICK_DIGIT(4)
#undef KF_QUICK_DIGIT
  byte = p[5];
  if (byte >= '0' || kClasses.of[byte] != kSeparatorByte) return false;
  at = p + 6;
  value = number;
  return true;
}

template <bool kIdentity>
inline uint32_t ScaleQuick(const Scale& scale, uint32_t sample) {
  return kIdentity ? sample : Apply(scale, sample);
}

// Quick tokens take at most seven bytes each (a separator, five digits, a separator), so
// this many can be read from `at` with no bound test.
inline uint32_t QuickRoom(const uint8_t* at, const uint8_t* end) {
  return end - at > 8 ? static_cast<uint32_t>(end - at - 8) / 7 : 0;
}

template <bool kIdentity>
uint32_t BulkPlainBytes(const uint8_t*& at, const uint8_t* end, const Scale& scale, uint32_t left, bool rgb,
                        Output& out) {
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
        out.at[0] = static_cast<uint8_t>(ScaleQuick<kIdentity>(scale, red));
        out.at[1] = static_cast<uint8_t>(ScaleQuick<kIdentity>(scale, green));
        out.at[2] = static_cast<uint8_t>(ScaleQuick<kIdentity>(scale, blue));
        out.at += 3;
      }
    } else {
      for (uint32_t sample; quick < run && QuickToken(at, sample); ++quick)
        *out.at++ = static_cast<uint8_t>(ScaleQuick<kIdentity>(scale, sample));
    }
    done += quick;
    if (quick == run && run != 0) continue;
    if (done == left) break;
    // A token of another form, or the end of the buffer near: one pixel by the general rule.
    const uint8_t* p = at;
    uint32_t sample[3];
    bool whole = true;
    for (uint32_t c = 0; c < channels && whole; ++c) whole = BufferedToken(p, end, false, sample[c]);
    if (!whole) break;
    at = p;
    for (uint32_t c = 0; c < channels; ++c) *out.at++ = static_cast<uint8_t>(ScalePlain(scale, sample[c]));
    ++done;
  }
  return done;
}

// Bulk decoding of plain pixels whose tokens lie whole in the reader's buffer, from pixel
// `index` of the line on. Answers how many pixels it decoded.
uint32_t BulkPlain(ProcData* data, const Scale& scale, uint32_t index, Output& out) {
  Reader* reader = data->pReader;
  const uint8_t* start = reader->pNext;
  const uint8_t* at = start;
  const uint8_t* end = start + BufferedBytes(reader);
  uint32_t left = data->dwWidth - index;
  uint32_t bits = data->wBits;
  bool single = bits == 1;
  uint32_t done = 0;
  if (bits == 8) {
    bool rgb = data->dwType == 3;
    done = scale.identity ? BulkPlainBytes<true>(at, end, scale, left, rgb, out)
                          : BulkPlainBytes<false>(at, end, scale, left, rgb, out);
  } else {
    // Bilevel digits as the usual writers lay them out, eight 0/1 characters in a row, fill
    // a whole output byte at once.
    bool eightAtOnce = single && scale.identity;
    for (uint32_t sample; done < left;) {
      if (eightAtOnce && out.shift == 7 && left - done >= 8 && end - at >= 9) {
        uint64_t word;
        memcpy(&word, at, sizeof word);
        uint64_t notBits = (word & 0xFEFEFEFEFEFEFEFEull) ^ 0x3030303030303030ull;  // nonzero: not '0'/'1'
        uint32_t taken = 8;
        if (notBits != 0) {
          // A group broken by one separator (the line end of the usual 70-column layout):
          // drop that byte and take the eight digits around it.
          uint64_t flags = (((notBits & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | notBits) & 0x8080808080808080ull;
          uint32_t gap = static_cast<uint32_t>(__builtin_ctzll(flags)) / 8;
          if (kClasses.of[at[gap]] == kSeparatorByte) {
            uint64_t next;
            memcpy(&next, at + 1, sizeof next);
            uint64_t before = (uint64_t{1} << (8 * gap)) - 1;
            word = (word & before) | (next & ~before);
            notBits = (word & 0xFEFEFEFEFEFEFEFEull) ^ 0x3030303030303030ull;
            taken = 9;
          }
        }
        if (notBits == 0) {
          *out.at++ = static_cast<uint8_t>(((word & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
          at += taken;
          done += 8;
          continue;
        }
      }
      bool quick = !single && end - at > 8 && QuickToken(at, sample);
      if (!quick && !BufferedToken(at, end, single, sample)) break;
      StorePacked(out, ScalePlain(scale, sample), bits);
      ++done;
    }
  }
  Consume(reader, static_cast<uint32_t>(at - start));
  return done;
}

// Decodes one line into the line buffer. False when the data ended (nError is set).
bool DecodeLine(ProcData* data, const Scale& scale) {
  uint32_t type = data->dwType;
  uint32_t bits = data->wBits;
  // Packed layouts are ORed together pixel by pixel; whole-byte layouts are overwritten,
  // and so is a raw bilevel line whose bytes are all in the buffer (copied whole).
  bool copiedWhole = type == 4 && data->nError == 0 && BufferedBytes(data->pReader) >= data->dwBytesPerLine;
  if (bits < 8 && !copiedWhole) memset(data->pLine, 0, data->dwBytesPerLine);
  data->wBitPos = 0;
  Output out{data->pLine, 8 - bits};
  uint32_t width = data->dwWidth;
  bool raw = type >= 4;
  for (uint32_t index = 0; index < width;) {
    if (data->nError == 0) {
      index += raw ? BulkRaw(data, scale, index, out) : BulkPlain(data, scale, index, out);
      if (index == width) break;
    }
    bool lastOfImage = index + 1 == width && data->save.wLine + 1u == data->dwHeight;
    uint32_t pixel = GetPixel(data, scale, lastOfImage ? pbm::DataEnd::kEndsSample : pbm::DataEnd::kError);
    if (data->nError != 0) return false;
    StorePixel(out, pixel, type, bits);
    ++index;
  }
  return true;
}

bool CanDecode(const ProcData* data) {
  return data->pLine != nullptr && data->pReader != nullptr && data->dwType >= 1 && data->dwType <= 6;
}

}  // namespace

KF_EXPORT uint32_t dwGetPixel(Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return 0;
  // On its own a pixel cannot know whether it is the image's last: the data must go on.
  return GetPixel(&proc->data, MakeScale(proc->data.dwMaxVal, proc->data.dwOutMax), pbm::DataEnd::kError);
}

KF_EXPORT int32_t VwStreamRead(void*, Proc* proc) {
  if (proc == nullptr) return -1;
  ProcData* data = &proc->data;
  // A failed open or a closed document has no line buffer to decode into.
  if (!CanDecode(data)) return -1;
  const Scale scale = MakeScale(data->dwMaxVal, data->dwOutMax);
  for (;;) {
    if (data->save.wLine >= data->dwHeight) {
      CallSoNotify(proc, kNotifyImageDone);
      return 0;
    }
    if (!DecodeLine(data, scale)) {
      CallSoFail(proc, kFailDataEnded);
      return -1;
    }
    CallSoRasterLine(proc, data->pLine);
    data->save.wLine = static_cast<uint16_t>(data->save.wLine + 1);
    // The one place where control goes back to the host between two lines.
    if ((CallSoNotify(proc, kNotifyLineDone) & 0xFFFF) == 1) return 0;
  }
}

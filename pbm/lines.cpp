// Pixel decoding and line delivery. Every line is decoded into the line buffer, handed to
// SoRasterLine and followed by SoNotify code 8; the host's answer decides whether to
// return between two lines. Pixels whose bytes already sit in the reader's buffer are
// decoded in bulk (bulk.h); every pixel that needs a refill goes through the general
// per-pixel path here, so the host sees the same calls in the same order either way.
#include <string.h>

#include "pbm/bulk.h"
#include "pbm/lexer.h"
#include "pbm/netpbm.h"
#include "pbm/pbm.h"
#include "pbm/scale.h"

namespace {

using pbm::Apply;
using pbm::LineCursor;
using pbm::Scale;
using pbm::StorePacked;
using pbm::WideSamples;

inline uint32_t PackRgb(uint32_t red, uint32_t green, uint32_t blue) {
  return (red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16;
}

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
    case pbm::kPlainBilevel:
    case pbm::kPlainGray:
      return Apply(scale, pbm::GetInt(data, lastEnd));
    case pbm::kPlainRgb: {
      uint32_t red = Apply(scale, pbm::GetInt(data, pbm::DataEnd::kError));
      uint32_t green = Apply(scale, pbm::GetInt(data, pbm::DataEnd::kError));
      uint32_t blue = Apply(scale, pbm::GetInt(data, lastEnd));
      return PackRgb(red, green, blue);
    }
    case pbm::kRawBilevel: {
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
    case pbm::kRawGray: {
      int32_t sample = RawSample(reader, WideSamples(data));
      if (sample < 0) data->nError = 1;
      return Apply(scale, static_cast<uint32_t>(sample));
    }
    case pbm::kRawRgb: {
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

inline void StorePixel(LineCursor& out, uint32_t pixel, uint32_t type, uint32_t bits) {
  if (pbm::IsRgb(type)) {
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

// How a read call decodes its lines.
struct LineWork {
  Scale scale;
  const pbm::Kernels* kernels;
  pbm::BulkRoutine bulk;  // pixels already in the buffer (pbm::ChooseBulk)
  bool copies;  // raw lines that are their own output (pbm::LinesAreCopies)
};

// The pixels of a line from `index` on, after the bulk routine left them: the per-pixel
// path with its refills wherever a pixel is not whole in the buffer, and the bulk routine
// again after each. False when the data ended (nError is set).
__attribute__((noinline)) bool DecodeRest(ProcData* data, const LineWork& work, uint32_t index, LineCursor& out) {
  const Scale& scale = work.scale;
  const pbm::Kernels& kernels = *work.kernels;
  uint32_t type = data->dwType;
  uint32_t bits = data->wBits;
  uint32_t width = data->dwWidth;
  while (index < width) {
    bool lastOfImage = index + 1 == width && data->save.wLine + 1u == data->dwHeight;
    uint32_t pixel = GetPixel(data, scale, lastOfImage ? pbm::DataEnd::kEndsSample : pbm::DataEnd::kError);
    if (data->nError != 0) return false;
    StorePixel(out, pixel, type, bits);
    ++index;
    if (index < width) index += work.bulk(data, scale, kernels, width - index, out);
  }
  return true;
}

// Decodes one line into the line buffer; most lines come whole from one call of the bulk
// routine. False when the data ended (nError is set).
bool DecodeLine(ProcData* data, const LineWork& work) {
  if (work.copies && data->nError == 0 && pbm::CopyLine(data)) return true;
  if (pbm::LineNeedsClearing(data, work.bulk)) memset(data->pLine, 0, data->dwBytesPerLine);
  data->wBitPos = 0;
  LineCursor out{data->pLine, 8u - data->wBits};
  uint32_t width = data->dwWidth;
  uint32_t index = 0;
  if (width != 0 && data->nError == 0) {
    index = work.bulk(data, work.scale, *work.kernels, width, out);
    if (index == width) return true;
  }
  return DecodeRest(data, work, index, out);
}

bool CanDecode(const ProcData* data) {
  return data->pLine != nullptr && data->pReader != nullptr && pbm::IsNetpbmType(data->dwType);
}

}  // namespace

KF_EXPORT uint32_t dwGetPixel(Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return 0;
  // On its own a pixel cannot know whether it is the image's last: the data must go on.
  return GetPixel(&proc->data, pbm::MakeScale(proc->data.dwMaxVal, proc->data.dwOutMax), pbm::DataEnd::kError);
}

KF_EXPORT int32_t VwStreamRead(void*, Proc* proc) {
  if (proc == nullptr) return -1;
  ProcData* data = &proc->data;
  // A failed open or a closed document has no line buffer to decode into.
  if (!CanDecode(data)) return -1;
  LineWork work;
  work.scale = pbm::MakeScale(data->dwMaxVal, data->dwOutMax);
  work.kernels = &pbm::ActiveKernels();
  work.bulk = pbm::ChooseBulk(data, work.scale);
  work.copies = pbm::LinesAreCopies(data, work.scale);
  for (;;) {
    if (data->save.wLine >= data->dwHeight) {
      CallSoNotify(proc, kNotifyImageDone);
      return 0;
    }
    if (!DecodeLine(data, work)) {
      CallSoFail(proc, kFailDataEnded);
      return -1;
    }
    CallSoRasterLine(proc, data->pLine);
    data->save.wLine = static_cast<uint16_t>(data->save.wLine + 1);
    // The one place where control goes back to the host between two lines.
    if ((CallSoNotify(proc, kNotifyLineDone) & 0xFFFF) == 1) return 0;
  }
}

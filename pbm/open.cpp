// Opening a document (identifier check, header, type check, FileInfo, line buffer),
// declaring its one raster section, and closing it.
#include <string.h>

#include "pbm/netpbm.h"
#include "pbm/pbm.h"
#include "reader/reader.h"

namespace {

constexpr uint32_t kMaxLines = 0xFFFF;           // wLine counts lines in 16 bits
constexpr uint32_t kMaxRgbWidth = 0x55555555u;   // 3 * width must fit in 32 bits

using pbm::EntryOfType;
using pbm::IsRgb;

uint32_t RasterFlags(uint32_t type, uint16_t bits) {
  if (pbm::IsBilevel(type)) return kRasterFlagsBilevel;
  if (IsRgb(type)) return kRasterFlagsRgb;
  return bits == 1 ? kRasterFlagsGray1 : kRasterFlagsGray;
}

uint32_t CeilDiv(uint32_t value, uint32_t by) { return value / by + (value % by != 0 ? 1 : 0); }

}  // namespace

KF_EXPORT void InitProcData(Proc* proc) {
  if (proc != nullptr) memset(&proc->data, 0, sizeof(ProcData));
}

KF_EXPORT void InitSaveData(Proc* proc) {
  if (proc != nullptr) proc->data.save.wLine = 0;
}

KF_EXPORT uint32_t dwCalcBytesPerLine(Proc* proc) {
  if (proc == nullptr) return 0;
  const ProcData& data = proc->data;
  uint32_t bytes;
  switch (data.wBits) {
    case 8: bytes = data.dwWidth; break;
    case 4: bytes = CeilDiv(data.dwWidth, 2); break;
    case 2: bytes = CeilDiv(data.dwWidth, 4); break;
    default: bytes = CeilDiv(data.dwWidth, 8); break;
  }
  if (IsRgb(data.dwType)) bytes *= 3;
  return bytes;
}

KF_EXPORT int32_t VwStreamOpen(Reader* reader, int16_t fileId, void*, void* fileInfo, Proc* proc) {
  if (proc == nullptr) return -1;
  uint16_t entry = static_cast<uint16_t>(fileId - kFileIdPbm);
  if (entry > 2) return -1;
  if (reader == nullptr) return -1;  // VwLocalUp could not make one: nothing to read from
  ProcData* data = &proc->data;
  InitProcData(proc);
  InitSaveData(proc);
  data->wFileId = static_cast<uint16_t>(fileId);
  data->pReader = reader;
  GetPbmHeader(proc);
  if (data->nError != 0) return -1;
  if (EntryOfType(data->dwType) != entry) return -1;
  // Sizes the decoder cannot serve: more lines than wLine counts, or an RGB line longer
  // than 32 bits can measure.
  if (data->dwHeight > kMaxLines || (IsRgb(data->dwType) && data->dwWidth > kMaxRgbWidth)) {
    CallSoFail(proc, kFailNotAnImage);
    return -1;
  }
  // The FileInfo describes the header just read and checked, so it is written now, before
  // the line buffer is asked for: when the host's memory then fails, the open answers -1
  // and the FileInfo still says truly what the file is.
  if (fileInfo != nullptr) {
    uint8_t* info = static_cast<uint8_t*>(fileInfo);
    uint64_t fixed = KF_FILEINFO_FIXED;
    memcpy(info, &fixed, sizeof fixed);
    const char* name = reinterpret_cast<const char*>(PbmOverlayId + kOverlayEntrySize * entry +
                                                     kOverlayNameOffset);
    // Three letters and their NUL: the name fills the last of the kFileInfoMinSize bytes a
    // host provides, and nothing past them is written.
    memcpy(info + kFileInfoNameOffset, name, kFileInfoMinSize - kFileInfoNameOffset);
  }
  data->dwBytesPerLine = dwCalcBytesPerLine(proc);
  HostHandle line = SYSNativeAlloc(data->dwBytesPerLine);
  if (line == 0) return -1;
  uint8_t* memory = static_cast<uint8_t*>(SYSNativeLock(line));
  if (memory == nullptr) {
    // A line buffer that cannot be reached is no line buffer: give it back and fail.
    SYSNativeUnlock(line);
    SYSNativeFree(line);
    return -1;
  }
  data->hLine = line;
  data->pLine = memory;
  data->bMask = static_cast<uint8_t>(0xFFu >> (8 - data->wBits));
  return 0;
}

KF_EXPORT int32_t VwStreamSection(void*, Proc* proc) {
  if (proc == nullptr) return -1;
  const ProcData& data = proc->data;
  RasterHeader header;
  memset(&header, 0, sizeof header);
  header.dwSize = sizeof header;
  header.dwFlags = RasterFlags(data.dwType, data.wBits);
  header.dwWidth = data.dwWidth;
  header.dwHeight = data.dwHeight;
  header.dwWidth2 = data.dwWidth;
  header.dwOne = 1;
  header.dwBitsPerPixel = data.wBits * (IsRgb(data.dwType) ? 3u : 1u);
  header.dwOne2 = 1;
  // An image without pixels is not a usable image (SoFail 9), yet its section and header
  // are declared as for any other and the reads deliver its (empty) lines, so that a host
  // makes the same calls for every document that opened (docs/differences.md).
  if (data.dwWidth == 0 || data.dwHeight == 0) CallSoFail(proc, kFailNotAnImage);
  CallSoDeclareSection(proc);
  CallSoRasterHeader(proc, &header);
  return 0;
}

KF_EXPORT int32_t VwStreamClose(void*, Proc* proc) {
  if (proc == nullptr) return -1;
  ProcData* data = &proc->data;
  // No buffer (a failed open, or closed already): nothing to give back.
  if (data->hLine == 0) return -1;
  HostHandle line = data->hLine;
  SYSNativeUnlock(line);
  int32_t answer = SYSNativeFree(line);
  data->hLine = 0;
  data->pLine = nullptr;
  return answer;
}

// The per-document record Proc with its decoder state ProcData and host routine table,
// the module information exports, and the entry points that manage a Proc. This is what
// reader/ and pbm/ may use of filter/.
#ifndef KF_FILTER_FILTER_H
#define KF_FILTER_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "filter/export.h"
#include "host/host.h"

struct Reader;

// The resume point, copied to and from the host as one 8-byte unit.
struct SaveData {
  uint32_t dwPosition;  // stream offset of the next line; VwStreamTell writes, VwStreamSeek reads
  uint16_t wLine;       // lines delivered so far = index of the next line
  uint16_t wSpare;      // no field: 0 after open, else what VwSetData last copied in
};
static_assert(sizeof(SaveData) == 8);
static_assert(offsetof(SaveData, dwPosition) == 0);
static_assert(offsetof(SaveData, wLine) == 4);
static_assert(offsetof(SaveData, wSpare) == 6);

// Decoder state of the open document; cleared whole at every open.
struct ProcData {
  SaveData save;            // resume point (see above)
  uint16_t wFileId;         // format identifier given to the open: 1588, 1589 or 1590
  Reader* pReader;          // buffered input; set by the open, not owned
  int16_t nError;           // 1 once the header was bad or the data ended; only an open clears it
  uint32_t dwType;          // Netpbm magic digit 1..6 (0 until a good magic was read)
  uint32_t dwWidth;         // pixels in a line
  uint32_t dwHeight;        // lines in the image
  uint32_t dwMaxVal;        // maximum input sample, 1 for PBM; divisor of the scaling
  uint32_t dwOutMax;        // maximum output sample 1, 15 or 255; multiplier of the scaling
  uint16_t wBits;           // bits per output sample 1, 4 or 8; 1 also selects single-digit tokens
  uint8_t bMask;            // 0xFF >> (8 - wBits)
  uint32_t dwBytesPerLine;  // bytes in one output line
  HostHandle hLine;         // host handle of the line buffer, locked from open to close
  uint8_t* pLine;           // the locked line buffer
  uint16_t wBitPos;         // raw PBM: bits of bCurByte not yet taken (its lowest bits)
  uint8_t bCurByte;         // raw PBM: the raster byte being taken apart
};
static_assert(sizeof(ProcData) == 80);
static_assert(offsetof(ProcData, save) == 0);
static_assert(offsetof(ProcData, wFileId) == 8);
static_assert(offsetof(ProcData, pReader) == 16);
static_assert(offsetof(ProcData, nError) == 24);
static_assert(offsetof(ProcData, dwType) == 28);
static_assert(offsetof(ProcData, dwWidth) == 32);
static_assert(offsetof(ProcData, dwHeight) == 36);
static_assert(offsetof(ProcData, dwMaxVal) == 40);
static_assert(offsetof(ProcData, dwOutMax) == 44);
static_assert(offsetof(ProcData, wBits) == 48);
static_assert(offsetof(ProcData, bMask) == 50);
static_assert(offsetof(ProcData, dwBytesPerLine) == 52);
static_assert(offsetof(ProcData, hLine) == 56);
static_assert(offsetof(ProcData, pLine) == 64);
static_assert(offsetof(ProcData, wBitPos) == 72);
static_assert(offsetof(ProcData, bCurByte) == 74);

enum { kSoSlots = 150, kVacantSlotA = 127, kVacantSlotB = 128 };

// Slots of the five routines the module calls.
enum {
  kSlotSoNotify = 10,
  kSlotSoDeclareSection = 23,
  kSlotSoFail = 25,
  kSlotSoRasterHeader = 31,
  kSlotSoRasterLine = 37,
};

// One document: one 1312-byte host handle, locked from VwAllocProc to VwFreeProc.
struct Proc {
  ProcData data;               // decoder state
  SoRoutine SoRtns[kSoSlots];  // host routines by slot; SODummy where the host set none
  uint64_t qwUser1;            // passed back as the next-to-last argument of every routine call
  uint64_t qwUser2;            // passed back as the last argument
  uint64_t qwReserved;         // 0, never used
  HostHandle hSelf;            // the handle this record lives in
};
static_assert(sizeof(Proc) == 1312);
static_assert(offsetof(Proc, data) == 0);
static_assert(offsetof(Proc, SoRtns) == 80);
static_assert(offsetof(Proc, qwUser1) == 1280);
static_assert(offsetof(Proc, qwUser2) == 1288);
static_assert(offsetof(Proc, qwReserved) == 1296);
static_assert(offsetof(Proc, hSelf) == 1304);

// Module information: three 36-byte entries {identifier, 4, name}.
KF_EXPORT const uint8_t PbmOverlayId[108];
KF_EXPORT const char* const version;
enum { kOverlayEntries = 3, kOverlayEntrySize = 36, kOverlayNameOffset = 3 };
static_assert(sizeof PbmOverlayId == kOverlayEntries * kOverlayEntrySize);

KF_EXPORT intptr_t SODummy(intptr_t first);
KF_EXPORT int32_t VwGetInfo(void* answer, uint16_t code);
KF_EXPORT Proc* VwAllocProc(void);
KF_EXPORT void VwFreeProc(Proc* proc);
KF_EXPORT void VwSetSoRtn(int16_t id, SoRoutine routine, Proc* proc);
KF_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, Proc* proc);
KF_EXPORT void VwGetData(void* saveData, Proc* proc);
KF_EXPORT void VwSetData(const void* saveData, Proc* proc);
KF_EXPORT void VwGetRtns(void** table, uint16_t count);
// The document's stream operations over its reader (stream.cpp).
KF_EXPORT void VwLocalUp(HostStream* stream, Reader** readerOut, Proc* proc);
KF_EXPORT void VwLocalDown(Reader* reader, HostStream** streamOut);
KF_EXPORT int32_t VwStreamTell(void* unused, Proc* proc);
KF_EXPORT int32_t VwStreamSeek(void* unused, Proc* proc);
KF_EXPORT void VwStreamReadRecord(void);
KF_EXPORT int32_t VwDoSpecial(void);
KF_EXPORT void VwGetSectionDataFunc(void);
KF_EXPORT void VwSetSectionDataFunc(void);

// Puts SODummy into every slot but the two vacant ones.
void ResetRoutines(Proc* proc);

// Calls of the host routines, through the document's table. A slot the host left empty
// holds SODummy, whose own signature takes one argument: calling it through a routine's
// signature would be undefined (and -fsanitize=function stops there), so its answer, the
// first argument unchanged, is taken without the call.
inline bool IsDummy(const Proc* proc, int slot) {
  return proc->SoRtns[slot] == reinterpret_cast<SoRoutine>(&SODummy);
}
inline intptr_t CallSoNotify(Proc* proc, intptr_t code) {
  if (IsDummy(proc, kSlotSoNotify)) return code;
  return reinterpret_cast<SoNotifyFn>(proc->SoRtns[kSlotSoNotify])(code, 0, proc->qwUser1,
                                                                   proc->qwUser2);
}
inline void CallSoFail(Proc* proc, intptr_t code) {
  if (IsDummy(proc, kSlotSoFail)) return;
  reinterpret_cast<SoFailFn>(proc->SoRtns[kSlotSoFail])(code, proc->qwUser1, proc->qwUser2);
}
inline void CallSoDeclareSection(Proc* proc) {
  if (IsDummy(proc, kSlotSoDeclareSection)) return;
  reinterpret_cast<SoDeclareSectionFn>(proc->SoRtns[kSlotSoDeclareSection])(
      kSectionRaster, 0, 0, proc->qwUser1, proc->qwUser2);
}
inline void CallSoRasterHeader(Proc* proc, const RasterHeader* header) {
  if (IsDummy(proc, kSlotSoRasterHeader)) return;
  reinterpret_cast<SoRasterHeaderFn>(proc->SoRtns[kSlotSoRasterHeader])(header, proc->qwUser1,
                                                                        proc->qwUser2);
}
inline void CallSoRasterLine(Proc* proc, const uint8_t* line) {
  if (IsDummy(proc, kSlotSoRasterLine)) return;
  reinterpret_cast<SoRasterLineFn>(proc->SoRtns[kSlotSoRasterLine])(line, proc->qwUser1,
                                                                    proc->qwUser2);
}

#endif

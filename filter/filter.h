// What filter/ gives the rest of the module: the module information exports (info.cpp),
// the entry points that make and manage a Proc (proc.cpp; the record itself, with its
// decoder state ProcData and routine table, is part of the host contract in host/host.h),
// the document's stream operations over its reader (stream.cpp), the entry table
// (entry.cpp), and the calls of the host routines through a Proc's table. reader/ and
// pbm/ use this and nothing else of filter/.
#ifndef KF_FILTER_FILTER_H
#define KF_FILTER_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "filter/export.h"
#include "host/host.h"

// Module information: three 36-byte entries {identifier, 4, name} (host/host.h).
KF_EXPORT const uint8_t PbmOverlayId[108];
KF_EXPORT const char* const version;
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

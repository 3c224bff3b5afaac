// The Netpbm decoder's entry points: header reading, open, section, close and line
// delivery, plus the helpers the module exports under their own names. filter/ uses this
// to fill the entry table.
#ifndef KF_PBM_PBM_H
#define KF_PBM_PBM_H

#include <stdint.h>

#include "filter/filter.h"

KF_EXPORT int16_t iGetFirstNonWS(Proc* proc);
KF_EXPORT uint32_t dwGetInt(Proc* proc);
KF_EXPORT void GetPbmHeader(Proc* proc);
KF_EXPORT void InitProcData(Proc* proc);
KF_EXPORT void InitSaveData(Proc* proc);
KF_EXPORT uint32_t dwCalcBytesPerLine(Proc* proc);
KF_EXPORT int32_t VwStreamOpen(Reader* reader, int16_t fileId, void* unused, void* fileInfo,
                               Proc* proc);
KF_EXPORT int32_t VwStreamSection(void* unused, Proc* proc);
KF_EXPORT int32_t VwStreamClose(void* unused, Proc* proc);
KF_EXPORT uint32_t dwGetPixel(Proc* proc);
KF_EXPORT int32_t VwStreamRead(void* unused, Proc* proc);

#endif

// What passes between the filter and the host framework that loads it: the host's
// memory-handle and option services, the I/O object HostStream, the host routines the
// filter calls with their identifiers and codes, the records the filter writes for the
// host, and the entry-point signatures behind the VwRtns table. Host programs and the
// module both build on this header; nothing in it is module-private.
#ifndef KF_HOST_HOST_H
#define KF_HOST_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Memory-handle service (core host library). A handle is an opaque 64-bit value, 0 is "no
// handle". Memory is reached only by locking: allocate, lock, use, unlock, free.
typedef uint64_t HostHandle;

HostHandle SYSNativeAlloc(uint32_t size);  // 0 when no memory can be had
void* SYSNativeLock(HostHandle handle);    // the handle's memory, valid until unlocked
void SYSNativeUnlock(HostHandle handle);
int32_t SYSNativeFree(HostHandle handle);  // 0 on success; passed on by VwStreamClose

// ---------------------------------------------------------------------------------------
// Option service (utility host library). Called with the option number, a result area,
// a pointer to its length (set to 16 by the caller) and that length again. 0 means the
// option is available and the first 32-bit word of the area holds its value.
int32_t UTGetGlobalOption(int32_t option, void* result, uint32_t* length, uint32_t size);

enum { kOptionReaderKiB = 112 };  // size of the filter's input buffer, in KiB

// ---------------------------------------------------------------------------------------
// HostStream: the host's I/O object, a record of pointer-sized operation slots. Every
// operation gets the HostStream itself first and answers a 32-bit integer. Slots 0, 2 and
// 6 belong to the host and are never touched; nothing after slot 8 is assumed.
typedef struct HostStream HostStream;

// Delivers up to `wanted` bytes from the current offset into `buffer` and writes the count
// through `got`; 0 with *got == 0 is the end of the data, a nonzero answer a failure.
typedef int32_t (*HostReadFn)(HostStream* stream, void* buffer, uint32_t wanted, uint32_t* got);
// Moves the next read to `offset` from the start of the stream; `origin` is always 0.
typedef int32_t (*HostSeekFn)(HostStream* stream, int32_t origin, uint32_t offset);
// Writes the offset of the next read; the answer is not looked at.
typedef int32_t (*HostTellFn)(HostStream* stream, uint32_t* position);
// Request 24 with argument 0: nonzero makes the filter use the 32-bit seek/tell pair.
typedef int32_t (*HostControlFn)(HostStream* stream, int32_t request, intptr_t argument);
typedef int32_t (*HostSeek64Fn)(HostStream* stream, int32_t origin, uint64_t offset);
typedef int32_t (*HostTell64Fn)(HostStream* stream, uint64_t* position);

enum { kStreamControlPairRequest = 24 };

struct HostStream {
  void* pHost0;               // host's own, never touched
  HostReadFn pfnRead;         // must be set
  void* pHost2;               // host's own, never touched
  HostSeekFn pfnSeek;         // must be set; the only seek a restore uses
  HostTellFn pfnTell;         // must be set
  HostControlFn pfnControl;   // must be set; asked at every refill
  void* pHost6;               // host's own, never touched
  HostSeek64Fn pfnSeek64;     // may be null; used with pfnTell64 when control answers 0
  HostTell64Fn pfnTell64;     // may be null
};

#ifdef __cplusplus
static_assert(sizeof(void*) == 8, "the host ABI is laid out for 64-bit pointers");
static_assert(offsetof(HostStream, pHost0) == 0);
static_assert(offsetof(HostStream, pfnRead) == 8);
static_assert(offsetof(HostStream, pHost2) == 16);
static_assert(offsetof(HostStream, pfnSeek) == 24);
static_assert(offsetof(HostStream, pfnTell) == 32);
static_assert(offsetof(HostStream, pfnControl) == 40);
static_assert(offsetof(HostStream, pHost6) == 48);
static_assert(offsetof(HostStream, pfnSeek64) == 56);
static_assert(offsetof(HostStream, pfnTell64) == 64);
static_assert(sizeof(HostStream) == 72);
#endif

// ---------------------------------------------------------------------------------------
// Host routines, installed by identifier with VwSetSoRtn. The last two arguments of every
// call are the document's two user values. A slot the host left empty holds SODummy.
typedef void (*SoRoutine)(void);  // generic slot type; cast to the signature below to call

// Declared here so that the routine types below name the record defined further down; in
// C a first mention inside a parameter list would declare a different, local type.
struct RasterHeader;

enum {
  kSoNotify = 5,
  kSoDeclareSection = 18,
  kSoFail = 20,
  kSoRasterHeader = 26,
  kSoRasterLine = 30,
};

// SoNotify(code, 0, user1, user2). After code 8 the low 16 bits of the answer are read: 1
// tells the filter to return to the host at once. The answer to code 2 is ignored.
typedef intptr_t (*SoNotifyFn)(intptr_t code, intptr_t zero, uint64_t user1, uint64_t user2);
// SoDeclareSection(4, 0, 0, user1, user2): one raster section. Answer ignored.
typedef intptr_t (*SoDeclareSectionFn)(intptr_t kind, intptr_t zero1, intptr_t zero2,
                                       uint64_t user1, uint64_t user2);
// SoFail(code, user1, user2). The filter works whether or not it returns.
typedef intptr_t (*SoFailFn)(intptr_t code, uint64_t user1, uint64_t user2);
// SoRasterHeader(header, user1, user2): the record is valid only during the call.
typedef intptr_t (*SoRasterHeaderFn)(const struct RasterHeader* header, uint64_t user1,
                                     uint64_t user2);
// SoRasterLine(line, user1, user2): dwBytesPerLine bytes, valid only during the call.
typedef intptr_t (*SoRasterLineFn)(const uint8_t* line, uint64_t user1, uint64_t user2);

enum {
  kNotifyLineDone = 8,     // one more output line was delivered
  kNotifyImageDone = 2,    // every line has been delivered
  kSectionRaster = 4,      // the only section kind declared
  kFailNotAnImage = 9,     // not a usable image of the format
  kFailDataEnded = 31,     // data ended, or a read failed, during the pixels
};

// ---------------------------------------------------------------------------------------
// Records written for the host.

// FileInfo: the filter writes only bytes 0..7 (fixed) and the format name at 24..27.
enum { kFileInfoMinSize = 28, kFileInfoNameOffset = 24 };
#define KF_FILEINFO_FIXED 0x0003010000000004ull

// RasterHeader: 18 little-endian 32-bit words, sent once per VwStreamSection.
typedef struct RasterHeader {
  uint32_t dwSize;          // 72
  uint32_t dwFlags;         // the layout of the lines, one of kRasterFlags* below
  uint32_t dwZero;          // 0
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwWidth2;        // the width again
  uint32_t dwOne;           // 1
  uint32_t dwBitsPerPixel;  // 1, 4, 8 or 24
  uint32_t dwOne2;          // 1
  uint32_t dwReserved[9];   // zero
} RasterHeader;

// RasterHeader.dwFlags.
enum {
  kRasterFlagsBilevel = 0x44,  // PBM: 1 bit per pixel, 1 is black
  kRasterFlagsGray1 = 0x04,    // PGM at 1 bit per pixel: 0 is black
  kRasterFlagsGray = 0x02,     // PGM at 4 or 8 bits per pixel
  kRasterFlagsRgb = 0x10,      // PPM: 24 bits per pixel, red, green, blue
};

#ifdef __cplusplus
static_assert(sizeof(RasterHeader) == 72);
static_assert(offsetof(RasterHeader, dwSize) == 0);
static_assert(offsetof(RasterHeader, dwFlags) == 4);
static_assert(offsetof(RasterHeader, dwZero) == 8);
static_assert(offsetof(RasterHeader, dwWidth) == 12);
static_assert(offsetof(RasterHeader, dwHeight) == 16);
static_assert(offsetof(RasterHeader, dwWidth2) == 20);
static_assert(offsetof(RasterHeader, dwOne) == 24);
static_assert(offsetof(RasterHeader, dwBitsPerPixel) == 28);
static_assert(offsetof(RasterHeader, dwOne2) == 32);
static_assert(offsetof(RasterHeader, dwReserved) == 36);
#endif

// ---------------------------------------------------------------------------------------
// Format identifiers the filter declares, and the entry table.
enum { kFileIdPbm = 1588, kFileIdPgm = 1589, kFileIdPpm = 1590 };

struct Proc;    // per-document record, opaque to the host
struct Reader;  // buffered input of one document, opaque to the host

typedef int32_t (*VwStreamOpenFn)(struct Reader* reader, int16_t fileId, void* unused,
                                  void* fileInfo, struct Proc* proc);
typedef int32_t (*VwStreamSectionFn)(void* unused, struct Proc* proc);
typedef int32_t (*VwStreamReadFn)(void* unused, struct Proc* proc);
typedef int32_t (*VwStreamTellFn)(void* unused, struct Proc* proc);
typedef int32_t (*VwStreamSeekFn)(void* unused, struct Proc* proc);
typedef int32_t (*VwStreamCloseFn)(void* unused, struct Proc* proc);
typedef int32_t (*VwGetInfoFn)(void* answer, uint16_t code);
typedef void (*VwGetDataFn)(void* saveData, struct Proc* proc);
typedef void (*VwSetDataFn)(const void* saveData, struct Proc* proc);
typedef void (*VwLocalUpFn)(HostStream* stream, struct Reader** readerOut, struct Proc* proc);
typedef void (*VwLocalDownFn)(struct Reader* reader, HostStream** streamOut);
typedef struct Proc* (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(struct Proc* proc);
typedef void (*VwSetUserFn)(uint64_t user1, uint64_t user2, struct Proc* proc);
typedef void (*VwSetSoRtnFn)(int16_t id, SoRoutine routine, struct Proc* proc);
typedef void (*VwStreamReadRecordFn)(void);
typedef int32_t (*VwDoSpecialFn)(void);
typedef void (*VwGetRtnsFn)(void** table, uint16_t count);

// Slots of the VwRtns table. The host's table has room for kVwRtnsSlots pointers.
enum {
  kVwSlotStreamOpen = 0,
  kVwSlotStreamSection = 1,
  kVwSlotStreamRead = 2,
  kVwSlotStreamTell = 3,
  kVwSlotStreamSeek = 4,
  kVwSlotGetInfo = 5,
  kVwSlotGetData = 6,
  kVwSlotSetData = 7,
  kVwSlotLocalUp = 8,
  kVwSlotLocalDown = 9,
  kVwSlotAllocProc = 10,
  kVwSlotFreeProc = 11,
  kVwSlotSetUser = 12,
  kVwSlotSetSoRtn = 13,
  kVwSlotStreamClose = 14,
  kVwSlotStreamReadRecord = 17,
  kVwSlotDoSpecial = 18,
  kVwRtnsSlots = 36,
};

// Slots with no entry point, which VwGetRtns sets to null: 15 and 16 together with the
// named slots, 19 to 22 for counts above 22, 23 to 33 for counts above 29, and 34 and 35
// on every call, the count 0 included.
enum {
  kVwSlotEmpty15 = 15,
  kVwSlotEmpty16 = 16,
  kVwSlotsEmptyFirst = 19,   // first of 19..22
  kVwSlotsEmptyLast = 22,
  kVwSlotsFarFirst = 23,     // first of 23..33
  kVwSlotsFarLast = 33,
  kVwSlotsFarCount = 29,     // 23..33 are written when the count is above this
  kVwSlotAlwaysNullA = 34,
  kVwSlotAlwaysNullB = 35,
};

enum { kSaveDataSize = 8 };

// The entry table as a host keeps it: the slots VwGetRtns fills, under their names.
typedef struct VwEntries {
  VwStreamOpenFn StreamOpen;
  VwStreamSectionFn StreamSection;
  VwStreamReadFn StreamRead;
  VwStreamTellFn StreamTell;
  VwStreamSeekFn StreamSeek;
  VwGetInfoFn GetInfo;
  VwGetDataFn GetData;
  VwSetDataFn SetData;
  VwLocalUpFn LocalUp;
  VwLocalDownFn LocalDown;
  VwAllocProcFn AllocProc;
  VwFreeProcFn FreeProc;
  VwSetUserFn SetUser;
  VwSetSoRtnFn SetSoRtn;
  VwStreamCloseFn StreamClose;
  VwStreamReadRecordFn StreamReadRecord;
  VwDoSpecialFn DoSpecial;
} VwEntries;

// The five routines the filter calls, for installing them in one call.
typedef struct VwRoutines {
  SoNotifyFn notify;
  SoDeclareSectionFn declareSection;
  SoFailFn fail;
  SoRasterHeaderFn rasterHeader;
  SoRasterLineFn rasterLine;
} VwRoutines;

// Installs the five routines in a document with VwSetSoRtn, and its two user values.
static inline void VwInstallRoutines(const VwEntries* entries, struct Proc* proc, const VwRoutines* routines,
                                     uint64_t user1, uint64_t user2) {
  entries->SetSoRtn(kSoNotify, (SoRoutine)routines->notify, proc);
  entries->SetSoRtn(kSoDeclareSection, (SoRoutine)routines->declareSection, proc);
  entries->SetSoRtn(kSoFail, (SoRoutine)routines->fail, proc);
  entries->SetSoRtn(kSoRasterHeader, (SoRoutine)routines->rasterHeader, proc);
  entries->SetSoRtn(kSoRasterLine, (SoRoutine)routines->rasterLine, proc);
  entries->SetUser(user1, user2, proc);
}

// Asks VwGetRtns for the whole table and names its slots. Answers 1 when every entry a host
// drives a document with is there (all but StreamReadRecord and DoSpecial), else 0.
static inline int VwLoadEntries(VwGetRtnsFn getRtns, VwEntries* entries) {
  void* table[kVwRtnsSlots] = {0};
  getRtns(table, kVwRtnsSlots);
  entries->StreamOpen = (VwStreamOpenFn)table[kVwSlotStreamOpen];
  entries->StreamSection = (VwStreamSectionFn)table[kVwSlotStreamSection];
  entries->StreamRead = (VwStreamReadFn)table[kVwSlotStreamRead];
  entries->StreamTell = (VwStreamTellFn)table[kVwSlotStreamTell];
  entries->StreamSeek = (VwStreamSeekFn)table[kVwSlotStreamSeek];
  entries->GetInfo = (VwGetInfoFn)table[kVwSlotGetInfo];
  entries->GetData = (VwGetDataFn)table[kVwSlotGetData];
  entries->SetData = (VwSetDataFn)table[kVwSlotSetData];
  entries->LocalUp = (VwLocalUpFn)table[kVwSlotLocalUp];
  entries->LocalDown = (VwLocalDownFn)table[kVwSlotLocalDown];
  entries->AllocProc = (VwAllocProcFn)table[kVwSlotAllocProc];
  entries->FreeProc = (VwFreeProcFn)table[kVwSlotFreeProc];
  entries->SetUser = (VwSetUserFn)table[kVwSlotSetUser];
  entries->SetSoRtn = (VwSetSoRtnFn)table[kVwSlotSetSoRtn];
  entries->StreamClose = (VwStreamCloseFn)table[kVwSlotStreamClose];
  entries->StreamReadRecord = (VwStreamReadRecordFn)table[kVwSlotStreamReadRecord];
  entries->DoSpecial = (VwDoSpecialFn)table[kVwSlotDoSpecial];
  return entries->StreamOpen && entries->StreamSection && entries->StreamRead && entries->StreamTell &&
         entries->StreamSeek && entries->GetInfo && entries->GetData && entries->SetData &&
         entries->LocalUp && entries->LocalDown && entries->AllocProc && entries->FreeProc &&
         entries->SetUser && entries->SetSoRtn && entries->StreamClose;
}

#ifdef __cplusplus
}
#endif

#endif

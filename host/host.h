// What passes between the filter and the host framework that loads it: the host's
// memory-handle and option services, the I/O object HostStream, the host routines the
// filter calls with their identifiers and codes, the records the filter writes for the
// host, the per-document record Proc with its resume point, the entry-point signatures
// behind the VwRtns table and of the helpers exported by name. Host programs and the
// module both build on this header; nothing in it is module-private. It is plain C99 and
// C++11 and compiles without a warning under -Wall -Wextra -Wpedantic in every later
// standard (tests/contract).
#ifndef KF_HOST_HOST_H
#define KF_HOST_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// The byte layout below is part of the contract: every record has its size and offsets
// checked at compile time, in C and in C++. C99 has no static assertion; there a negative
// array size fails instead.
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KF_HOST_ASSERT(cond) static_assert(cond, #cond)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KF_HOST_ASSERT(cond) _Static_assert(cond, #cond)
#else
#define KF_HOST_ASSERT_JOIN2(a, b) a##b
#define KF_HOST_ASSERT_JOIN(a, b) KF_HOST_ASSERT_JOIN2(a, b)
#define KF_HOST_ASSERT(cond) typedef char KF_HOST_ASSERT_JOIN(kf_host_assert_, __LINE__)[(cond) ? 1 : -1]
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

KF_HOST_ASSERT(sizeof(void*) == 8);  // the host ABI is laid out for 64-bit pointers
KF_HOST_ASSERT(offsetof(HostStream, pHost0) == 0);
KF_HOST_ASSERT(offsetof(HostStream, pfnRead) == 8);
KF_HOST_ASSERT(offsetof(HostStream, pHost2) == 16);
KF_HOST_ASSERT(offsetof(HostStream, pfnSeek) == 24);
KF_HOST_ASSERT(offsetof(HostStream, pfnTell) == 32);
KF_HOST_ASSERT(offsetof(HostStream, pfnControl) == 40);
KF_HOST_ASSERT(offsetof(HostStream, pHost6) == 48);
KF_HOST_ASSERT(offsetof(HostStream, pfnSeek64) == 56);
KF_HOST_ASSERT(offsetof(HostStream, pfnTell64) == 64);
KF_HOST_ASSERT(sizeof(HostStream) == 72);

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

KF_HOST_ASSERT(sizeof(RasterHeader) == 72);
KF_HOST_ASSERT(offsetof(RasterHeader, dwSize) == 0);
KF_HOST_ASSERT(offsetof(RasterHeader, dwFlags) == 4);
KF_HOST_ASSERT(offsetof(RasterHeader, dwZero) == 8);
KF_HOST_ASSERT(offsetof(RasterHeader, dwWidth) == 12);
KF_HOST_ASSERT(offsetof(RasterHeader, dwHeight) == 16);
KF_HOST_ASSERT(offsetof(RasterHeader, dwWidth2) == 20);
KF_HOST_ASSERT(offsetof(RasterHeader, dwOne) == 24);
KF_HOST_ASSERT(offsetof(RasterHeader, dwBitsPerPixel) == 28);
KF_HOST_ASSERT(offsetof(RasterHeader, dwOne2) == 32);
KF_HOST_ASSERT(offsetof(RasterHeader, dwReserved) == 36);

// ---------------------------------------------------------------------------------------
// Format identifiers the filter declares, and its module information: the exported data
// PbmOverlayId (three 36-byte entries: 16-bit identifier at 0, the byte 4 at 2, the name
// "Pbm", "Pgm" or "Ppm" at 3) and version (a pointer to a NUL, the version text after it).
enum { kFileIdPbm = 1588, kFileIdPgm = 1589, kFileIdPpm = 1590 };
enum { kOverlayEntries = 3, kOverlayEntrySize = 36, kOverlayNameOffset = 3 };

// The text after the NUL that `version` points to. It names the contract this header
// describes and changes only when the contract does (a major release, docs/integrating.md
// "Versions"): a host compares it with the loaded module's to know that the two agree.
#define KF_VERSION_TEXT "ZEL_VER=8.5.8.210.2512230113"

// VwGetInfo's codes. Each answers 1 and writes the bytes given at the answer area, which
// needs kVwInfoAreaSize bytes; 0 and codes above kVwInfoLast answer 0 and write nothing.
typedef enum VwInfoCode {
  kVwInfoSaveDataSize = 1,   // 2 bytes: 8, sizeof(SaveData)
  kVwInfoProcDataSize = 2,   // 2 bytes: 80, sizeof(ProcData)
  kVwInfoZero3 = 3,          // 2 bytes: 0
  kVwInfoFixed400 = 4,       // 2 bytes: 400, a fixed answer with no use in the module
  kVwInfoFixed440 = 5,       // 2 bytes: 440, likewise
  kVwInfoOverlayCount = 6,   // 2 bytes: 3, the entries of PbmOverlayId
  kVwInfoOverlayIds = 7,     // 6 bytes: 1588, 1589, 1590, read from PbmOverlayId
  kVwInfoBuildDate = 8,      // 12 bytes: "Mmm dd yyyy" and a NUL
  kVwInfoBuildTime = 9,      // 9 bytes: "hh:mm:ss" and a NUL
  kVwInfoZero10 = 10,        // 2 bytes: 0
  kVwInfoZero11 = 11,        // 2 bytes: 0
  kVwInfoByteOrder = 12,     // 4 bytes: 0x12345678 in the module's byte order, 78 56 34 12
  kVwInfoZero13 = 13,        // 4 bytes: 0
  kVwInfoLast = 13,
  kVwInfoAreaSize = 12
} VwInfoCode;

// ---------------------------------------------------------------------------------------
// The per-document record. A host allocates none of these itself (VwAllocProc does), but
// one that calls the exported helpers reads and sets its fields: it sets data.pReader
// and resets data.wBitPos at the start of a line, and moves data.save.wLine on with
// VwSetData. The Reader stays opaque.
struct Reader;  // buffered input of one document, opaque to the host

// The resume point, copied to and from the host as one 8-byte unit by VwGetData and
// VwSetData.
typedef struct SaveData {
  uint32_t dwPosition;  // stream offset of the next line, modulo 2^32; VwStreamTell writes, VwStreamSeek reads
  uint16_t wLine;       // lines delivered so far = index of the next line
  uint16_t wSpare;      // no field: 0 after open, else what VwSetData last copied in
} SaveData;
enum { kSaveDataSize = 8 };
KF_HOST_ASSERT(sizeof(SaveData) == kSaveDataSize);
KF_HOST_ASSERT(offsetof(SaveData, dwPosition) == 0);
KF_HOST_ASSERT(offsetof(SaveData, wLine) == 4);
KF_HOST_ASSERT(offsetof(SaveData, wSpare) == 6);

// Decoder state of the open document; cleared whole at every open.
typedef struct ProcData {
  SaveData save;            // resume point (see above)
  uint16_t wFileId;         // format identifier given to the open: 1588, 1589 or 1590
  struct Reader* pReader;   // buffered input; set by the open, not owned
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
} ProcData;
KF_HOST_ASSERT(sizeof(ProcData) == 80);
KF_HOST_ASSERT(offsetof(ProcData, save) == 0);
KF_HOST_ASSERT(offsetof(ProcData, wFileId) == 8);
KF_HOST_ASSERT(offsetof(ProcData, pReader) == 16);
KF_HOST_ASSERT(offsetof(ProcData, nError) == 24);
KF_HOST_ASSERT(offsetof(ProcData, dwType) == 28);
KF_HOST_ASSERT(offsetof(ProcData, dwWidth) == 32);
KF_HOST_ASSERT(offsetof(ProcData, dwHeight) == 36);
KF_HOST_ASSERT(offsetof(ProcData, dwMaxVal) == 40);
KF_HOST_ASSERT(offsetof(ProcData, dwOutMax) == 44);
KF_HOST_ASSERT(offsetof(ProcData, wBits) == 48);
KF_HOST_ASSERT(offsetof(ProcData, bMask) == 50);
KF_HOST_ASSERT(offsetof(ProcData, dwBytesPerLine) == 52);
KF_HOST_ASSERT(offsetof(ProcData, hLine) == 56);
KF_HOST_ASSERT(offsetof(ProcData, pLine) == 64);
KF_HOST_ASSERT(offsetof(ProcData, wBitPos) == 72);
KF_HOST_ASSERT(offsetof(ProcData, bCurByte) == 74);

// The Proc's routine table: kSoSlots slots, each routine identifier 1..150 but 119 and
// 120 in a slot of its own; slots kVacantSlotA and kVacantSlotB hold no routine (null).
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
typedef struct Proc {
  ProcData data;               // decoder state
  SoRoutine SoRtns[kSoSlots];  // host routines by slot; SODummy where the host set none
  uint64_t qwUser1;            // passed back as the next-to-last argument of every routine call
  uint64_t qwUser2;            // passed back as the last argument
  uint64_t qwReserved;         // 0, never used
  HostHandle hSelf;            // the handle this record lives in
} Proc;
KF_HOST_ASSERT(sizeof(Proc) == 1312);
KF_HOST_ASSERT(offsetof(Proc, data) == 0);
KF_HOST_ASSERT(offsetof(Proc, SoRtns) == 80);
KF_HOST_ASSERT(offsetof(Proc, qwUser1) == 1280);
KF_HOST_ASSERT(offsetof(Proc, qwUser2) == 1288);
KF_HOST_ASSERT(offsetof(Proc, qwReserved) == 1296);
KF_HOST_ASSERT(offsetof(Proc, hSelf) == 1304);

// ---------------------------------------------------------------------------------------
// The entry points behind the VwRtns table, and what each answers.

// Reads the header from `reader` as the type `fileId` names and locks the line buffer:
// 0 when the document is open, -1 when not. Writes the FileInfo on success only.
typedef int32_t (*VwStreamOpenFn)(struct Reader* reader, int16_t fileId, void* unused,
                                  void* fileInfo, struct Proc* proc);
// Declares the raster section and sends the RasterHeader of the header in ProcData (after
// SoFail 9 when the width or height is 0): 0, or -1 for a null Proc.
typedef int32_t (*VwStreamSectionFn)(void* unused, struct Proc* proc);
// Delivers lines until the host asks to return or the image ends: 0, or -1 once the data
// ended or failed (with SoFail 31) or with no open document.
typedef int32_t (*VwStreamReadFn)(void* unused, struct Proc* proc);
// Stores the offset of the next line in the SaveData: 0, or -1 with no Reader attached.
typedef int32_t (*VwStreamTellFn)(void* unused, struct Proc* proc);
// Moves the Reader to the SaveData's offset: 0, or -1 when the host's seek failed or no
// Reader is attached.
typedef int32_t (*VwStreamSeekFn)(void* unused, struct Proc* proc);
// Gives back the line buffer: SYSNativeFree's answer, or -1 when there is none.
typedef int32_t (*VwStreamCloseFn)(void* unused, struct Proc* proc);
// Writes the answer to a VwInfoCode at `answer`: 1 for the codes 1..13, else 0.
typedef int32_t (*VwGetInfoFn)(void* answer, uint16_t code);
// Copies the 8-byte SaveData out to `saveData`; answers nothing.
typedef void (*VwGetDataFn)(void* saveData, struct Proc* proc);
// Copies 8 bytes from `saveData` into the SaveData; answers nothing.
typedef void (*VwSetDataFn)(const void* saveData, struct Proc* proc);
// Makes the document's Reader over `stream` and presets every routine slot; answers the
// Reader through `readerOut`, null when there was no memory.
typedef void (*VwLocalUpFn)(HostStream* stream, struct Reader** readerOut, struct Proc* proc);
// Releases the Reader; answers the stream it was made with through `streamOut`.
typedef void (*VwLocalDownFn)(struct Reader* reader, HostStream** streamOut);
// Answers a new, zeroed Proc in a locked host handle, or null when there was no memory.
typedef struct Proc* (*VwAllocProcFn)(void);
// Unlocks and frees the Proc's handle; answers nothing.
typedef void (*VwFreeProcFn)(struct Proc* proc);
// Sets the two values passed back to every routine; answers nothing.
typedef void (*VwSetUserFn)(uint64_t user1, uint64_t user2, struct Proc* proc);
// Installs a routine by identifier (null installs SODummy); answers nothing.
typedef void (*VwSetSoRtnFn)(int16_t id, SoRoutine routine, struct Proc* proc);
// Does nothing and answers nothing.
typedef void (*VwStreamReadRecordFn)(void);
// Does nothing; answers 0.
typedef int32_t (*VwDoSpecialFn)(void);
// Fills the host's table of kVwRtnsSlots pointers (see below); answers nothing.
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

// A table slot or a looked-up address holds a function as an object pointer. ISO C and
// C++ have no cast between the two, so the bytes are copied, as POSIX does for dlsym.
KF_HOST_ASSERT(sizeof(void*) == sizeof(SoRoutine));
#define KF_HOST_FN_FROM(target, address) memcpy(&(target), &(address), sizeof(target))

// Asks VwGetRtns for the whole table and names its slots. Answers 1 when every entry a host
// drives a document with is there (all but StreamReadRecord and DoSpecial), else 0; 0 too,
// with `entries` untouched, for a null getRtns (dlsym's answer for a module without it).
static inline int VwLoadEntries(VwGetRtnsFn getRtns, VwEntries* entries) {
  if (!getRtns) return 0;
  void* table[kVwRtnsSlots] = {0};
  getRtns(table, kVwRtnsSlots);
  KF_HOST_FN_FROM(entries->StreamOpen, table[kVwSlotStreamOpen]);
  KF_HOST_FN_FROM(entries->StreamSection, table[kVwSlotStreamSection]);
  KF_HOST_FN_FROM(entries->StreamRead, table[kVwSlotStreamRead]);
  KF_HOST_FN_FROM(entries->StreamTell, table[kVwSlotStreamTell]);
  KF_HOST_FN_FROM(entries->StreamSeek, table[kVwSlotStreamSeek]);
  KF_HOST_FN_FROM(entries->GetInfo, table[kVwSlotGetInfo]);
  KF_HOST_FN_FROM(entries->GetData, table[kVwSlotGetData]);
  KF_HOST_FN_FROM(entries->SetData, table[kVwSlotSetData]);
  KF_HOST_FN_FROM(entries->LocalUp, table[kVwSlotLocalUp]);
  KF_HOST_FN_FROM(entries->LocalDown, table[kVwSlotLocalDown]);
  KF_HOST_FN_FROM(entries->AllocProc, table[kVwSlotAllocProc]);
  KF_HOST_FN_FROM(entries->FreeProc, table[kVwSlotFreeProc]);
  KF_HOST_FN_FROM(entries->SetUser, table[kVwSlotSetUser]);
  KF_HOST_FN_FROM(entries->SetSoRtn, table[kVwSlotSetSoRtn]);
  KF_HOST_FN_FROM(entries->StreamClose, table[kVwSlotStreamClose]);
  KF_HOST_FN_FROM(entries->StreamReadRecord, table[kVwSlotStreamReadRecord]);
  KF_HOST_FN_FROM(entries->DoSpecial, table[kVwSlotDoSpecial]);
  return entries->StreamOpen && entries->StreamSection && entries->StreamRead && entries->StreamTell &&
         entries->StreamSeek && entries->GetInfo && entries->GetData && entries->SetData &&
         entries->LocalUp && entries->LocalDown && entries->AllocProc && entries->FreeProc &&
         entries->SetUser && entries->SetSoRtn && entries->StreamClose;
}

// ---------------------------------------------------------------------------------------
// The decoder's helpers, exported under their own names beside the entry table. A host
// that decodes pixels itself calls them on an open document's Proc; each does nothing on
// null and answers as stated there.

// Answers its first argument; the routine every empty slot holds.
typedef intptr_t (*SODummyFn)(intptr_t first);
// Reads the header into ProcData (from a cleared ProcData); sets nError when it is bad.
typedef void (*GetPbmHeaderFn)(struct Proc* proc);
// Answers the next byte that is not whitespace or inside a comment, or -1 at the end of the
// data or with no Reader.
typedef int16_t (*iGetFirstNonWSFn)(struct Proc* proc);
// Answers the next number token (a single digit when wBits is 1); 0, with nError set, when
// the data ends first.
typedef uint32_t (*dwGetIntFn)(struct Proc* proc);
// Answers the next pixel, scaled (red in the low byte for PPM); 0, with nError set, when the
// data ends first.
typedef uint32_t (*dwGetPixelFn)(struct Proc* proc);
// Answers the bytes of one output line for the header in ProcData.
typedef uint32_t (*dwCalcBytesPerLineFn)(struct Proc* proc);
// Clears ProcData whole; answers nothing.
typedef void (*InitProcDataFn)(struct Proc* proc);
// Sets SaveData.wLine to 0; answers nothing.
typedef void (*InitSaveDataFn)(struct Proc* proc);

// The eight helpers under their export names.
typedef struct VwHelpers {
  SODummyFn SODummy;
  GetPbmHeaderFn GetPbmHeader;
  iGetFirstNonWSFn iGetFirstNonWS;
  dwGetIntFn dwGetInt;
  dwGetPixelFn dwGetPixel;
  dwCalcBytesPerLineFn dwCalcBytesPerLine;
  InitProcDataFn InitProcData;
  InitSaveDataFn InitSaveData;
} VwHelpers;

// Answers the address of the module's export `name`, or null: for a module loaded with
// dlopen, dlsym(context, name).
typedef void* (*VwLookupFn)(void* context, const char* name);

// Looks up the eight helpers through `lookup`. Answers 1 when every one was found, else 0
// (the missing ones are null).
static inline int VwLoadHelpers(VwLookupFn lookup, void* context, VwHelpers* helpers) {
  void* address;
  int found = 1;
  address = lookup(context, "SODummy");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->SODummy, address);
  address = lookup(context, "GetPbmHeader");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->GetPbmHeader, address);
  address = lookup(context, "iGetFirstNonWS");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->iGetFirstNonWS, address);
  address = lookup(context, "dwGetInt");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->dwGetInt, address);
  address = lookup(context, "dwGetPixel");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->dwGetPixel, address);
  address = lookup(context, "dwCalcBytesPerLine");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->dwCalcBytesPerLine, address);
  address = lookup(context, "InitProcData");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->InitProcData, address);
  address = lookup(context, "InitSaveData");
  found &= address != NULL;
  KF_HOST_FN_FROM(helpers->InitSaveData, address);
  return found;
}

#ifdef __cplusplus
}
#endif

#endif

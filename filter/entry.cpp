// The entry table the host asks for with VwGetRtns, and the entry points that do nothing.
#include "filter/filter.h"
#include "pbm/pbm.h"

namespace {
// Fills a caller-supplied array with type-erased function pointers, so that a host can reach the
// module's operations by slot number. Because that erasure hides every signature, compile-time
// checks first compare the exports with the types hosts call them through. The count passed in
// decides which groups of slots are written, and the remaining slots keep the caller's contents.
// The functions at the end keep no state, so calling them has no effect.
template <typename Fn>
void* Entry(Fn fn) {
  // Converting a function pointer to void* is only conditionally supported in C++; POSIX
  // platforms, where dlsym relies on it, allow it.
  return reinterpret_cast<void*>(fn);
}

// Every export has the signature that host/host.h gives hosts for it.
template <typename A, typename B>
constexpr bool kSameType = false;
// Chosen only when both arguments are the same type, so a changed parameter width or return type
// stops the build.
template <typename A>
constexpr bool kSameType<A, A> = true;
static_assert(kSameType<decltype(&VwStreamOpen), VwStreamOpenFn>);
static_assert(kSameType<decltype(&VwStreamSection), VwStreamSectionFn>);
static_assert(kSameType<decltype(&VwStreamRead), VwStreamReadFn>);
static_assert(kSameType<decltype(&VwStreamTell), VwStreamTellFn>);
static_assert(kSameType<decltype(&VwStreamSeek), VwStreamSeekFn>);
static_assert(kSameType<decltype(&VwStreamClose), VwStreamCloseFn>);
static_assert(kSameType<decltype(&VwGetInfo), VwGetInfoFn>);
static_assert(kSameType<decltype(&VwGetData), VwGetDataFn>);
static_assert(kSameType<decltype(&VwSetData), VwSetDataFn>);
static_assert(kSameType<decltype(&VwLocalUp), VwLocalUpFn>);
static_assert(kSameType<decltype(&VwLocalDown), VwLocalDownFn>);
static_assert(kSameType<decltype(&VwAllocProc), VwAllocProcFn>);
static_assert(kSameType<decltype(&VwFreeProc), VwFreeProcFn>);
static_assert(kSameType<decltype(&VwSetUser), VwSetUserFn>);
static_assert(kSameType<decltype(&VwSetSoRtn), VwSetSoRtnFn>);
static_assert(kSameType<decltype(&VwStreamReadRecord), VwStreamReadRecordFn>);
static_assert(kSameType<decltype(&VwDoSpecial), VwDoSpecialFn>);
static_assert(kSameType<decltype(&VwGetRtns), VwGetRtnsFn>);
static_assert(kSameType<decltype(&SODummy), SODummyFn>);
static_assert(kSameType<decltype(&GetPbmHeader), GetPbmHeaderFn>);
static_assert(kSameType<decltype(&iGetFirstNonWS), iGetFirstNonWSFn>);
static_assert(kSameType<decltype(&dwGetInt), dwGetIntFn>);
static_assert(kSameType<decltype(&dwGetPixel), dwGetPixelFn>);
static_assert(kSameType<decltype(&dwCalcBytesPerLine), dwCalcBytesPerLineFn>);
static_assert(kSameType<decltype(&InitProcData), InitProcDataFn>);
static_assert(kSameType<decltype(&InitSaveData), InitSaveDataFn>);
}  // namespace

// The array must reach through slot 35 even for a count of 0, since count selects groups and is
// not a bound on the writes.
KF_EXPORT void VwGetRtns(void** table, uint16_t count) {
  if (table == nullptr) return;
  table[kVwSlotAlwaysNullA] = nullptr;
  table[kVwSlotAlwaysNullB] = nullptr;
  if (count == 0) return;
  table[kVwSlotStreamOpen] = Entry(&VwStreamOpen);
  table[kVwSlotStreamSection] = Entry(&VwStreamSection);
  table[kVwSlotStreamRead] = Entry(&VwStreamRead);
  table[kVwSlotStreamTell] = Entry(&VwStreamTell);
  table[kVwSlotStreamSeek] = Entry(&VwStreamSeek);
  table[kVwSlotGetInfo] = Entry(&VwGetInfo);
  table[kVwSlotGetData] = Entry(&VwGetData);
  table[kVwSlotSetData] = Entry(&VwSetData);
  table[kVwSlotLocalUp] = Entry(&VwLocalUp);
  table[kVwSlotLocalDown] = Entry(&VwLocalDown);
  table[kVwSlotAllocProc] = Entry(&VwAllocProc);
  table[kVwSlotFreeProc] = Entry(&VwFreeProc);
  table[kVwSlotSetUser] = Entry(&VwSetUser);
  table[kVwSlotSetSoRtn] = Entry(&VwSetSoRtn);
  table[kVwSlotStreamClose] = Entry(&VwStreamClose);
  // Vacant slots are cleared explicitly, so the host reads null instead of whatever its array
  // held.
  table[kVwSlotEmpty15] = nullptr;
  table[kVwSlotEmpty16] = nullptr;
  table[kVwSlotStreamReadRecord] = Entry(&VwStreamReadRecord);
  // Slot 18 and slots 19..22 are written when the count reaches past them; slots 23..33
  // already from a count of 30 on.
  if (count > kVwSlotDoSpecial) table[kVwSlotDoSpecial] = Entry(&VwDoSpecial);
  // The group is written whole or not at all: a count of 22 leaves slots 19 to 22 untouched, 23
  // clears all four.
  if (count > kVwSlotsEmptyLast)
    for (int slot = kVwSlotsEmptyFirst; slot <= kVwSlotsEmptyLast; ++slot) table[slot] = nullptr;
  // A count of 30 clears slots up to 33, past the count itself.
  if (count > kVwSlotsFarCount)
    for (int slot = kVwSlotsFarFirst; slot <= kVwSlotsFarLast; ++slot) table[slot] = nullptr;
}

KF_EXPORT void VwStreamReadRecord(void) {}
KF_EXPORT int32_t VwDoSpecial(void) { return 0; }
// This and the next function get no table slot; a host finds them by exported name.
KF_EXPORT void VwGetSectionDataFunc(void) {}
KF_EXPORT void VwSetSectionDataFunc(void) {}

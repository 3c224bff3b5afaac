// The entry table the host asks for with VwGetRtns, and the entry points that do nothing.
#include "filter/filter.h"
#include "pbm/pbm.h"

namespace {
template <typename Fn>
void* Entry(Fn fn) {
  return reinterpret_cast<void*>(fn);
}
}  // namespace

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
  table[kVwSlotEmpty15] = nullptr;
  table[kVwSlotEmpty16] = nullptr;
  table[kVwSlotStreamReadRecord] = Entry(&VwStreamReadRecord);
  // Slot 18 and slots 19..22 are written when the count reaches past them; slots 23..33
  // already from a count of 30 on.
  if (count > kVwSlotDoSpecial) table[kVwSlotDoSpecial] = Entry(&VwDoSpecial);
  if (count > kVwSlotsEmptyLast)
    for (int slot = kVwSlotsEmptyFirst; slot <= kVwSlotsEmptyLast; ++slot) table[slot] = nullptr;
  if (count > kVwSlotsFarCount)
    for (int slot = kVwSlotsFarFirst; slot <= kVwSlotsFarLast; ++slot) table[slot] = nullptr;
}

KF_EXPORT void VwStreamReadRecord(void) {}
KF_EXPORT int32_t VwDoSpecial(void) { return 0; }
KF_EXPORT void VwGetSectionDataFunc(void) {}
KF_EXPORT void VwSetSectionDataFunc(void) {}

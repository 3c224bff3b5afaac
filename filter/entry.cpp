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
  table[34] = nullptr;
  table[35] = nullptr;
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
  table[15] = nullptr;
  table[16] = nullptr;
  table[kVwSlotStreamReadRecord] = Entry(&VwStreamReadRecord);
  if (count > 18) table[kVwSlotDoSpecial] = Entry(&VwDoSpecial);
  if (count > 22)
    for (int slot = 19; slot <= 22; ++slot) table[slot] = nullptr;
  if (count > 29)
    for (int slot = 23; slot <= 33; ++slot) table[slot] = nullptr;
}

KF_EXPORT void VwStreamReadRecord(void) {}
KF_EXPORT int32_t VwDoSpecial(void) { return 0; }
KF_EXPORT void VwGetSectionDataFunc(void) {}
KF_EXPORT void VwSetSectionDataFunc(void) {}

// The per-document record: making and freeing a Proc from a host handle, installing host
// routines by identifier, the user values, and copying the resume point out and in.
#include <string.h>

#include "filter/filter.h"

namespace {

// Routine identifiers in slot order, as runs {first slot, first identifier, count}. The
// identifier-to-slot map below is derived from this at compile time.
struct SlotRun {
  int slot, id, count;
};
constexpr SlotRun kSlotRuns[] = {
    {0, 1, 1},      {1, 138, 2},    {3, 129, 1},    {4, 146, 1},    {5, 131, 2},
    {7, 2, 25},     {32, 135, 2},   {34, 27, 4},    {38, 113, 1},   {39, 109, 4},
    {43, 31, 5},    {48, 104, 1},   {49, 36, 34},   {83, 122, 1},   {84, 70, 6},
    {90, 114, 1},   {91, 76, 28},   {119, 105, 4},  {123, 115, 4},  {129, 121, 1},
    {130, 123, 6},  {136, 130, 1},  {137, 133, 2},  {139, 137, 1},  {140, 140, 1},
    {141, 143, 1},  {142, 141, 2},  {144, 144, 2},  {146, 147, 4},
};

struct SlotMap {
  int16_t slotOfId[kSoSlots + 1];
};

consteval SlotMap BuildSlotMap() {
  SlotMap map{};
  for (int id = 0; id <= kSoSlots; ++id) map.slotOfId[id] = -1;
  for (const SlotRun& run : kSlotRuns)
    for (int k = 0; k < run.count; ++k) map.slotOfId[run.id + k] = static_cast<int16_t>(run.slot + k);
  return map;
}
constexpr SlotMap kSlotMap = BuildSlotMap();

consteval bool SlotMapIsSound() {
  bool used[kSoSlots] = {};
  int mapped = 0;
  for (int id = 1; id <= kSoSlots; ++id) {
    int slot = kSlotMap.slotOfId[id];
    if (slot < 0) continue;
    if (slot >= kSoSlots || used[slot] || slot == kVacantSlotA || slot == kVacantSlotB) return false;
    used[slot] = true;
    ++mapped;
  }
  return mapped == 148 && kSlotMap.slotOfId[119] < 0 && kSlotMap.slotOfId[120] < 0 &&
         kSlotMap.slotOfId[5] == kSlotSoNotify && kSlotMap.slotOfId[18] == kSlotSoDeclareSection &&
         kSlotMap.slotOfId[20] == kSlotSoFail && kSlotMap.slotOfId[26] == kSlotSoRasterHeader &&
         kSlotMap.slotOfId[30] == kSlotSoRasterLine && kSlotMap.slotOfId[0] < 0;
}
static_assert(SlotMapIsSound(), "148 distinct slots, none for 119 and 120, 127 and 128 vacant");

// Slot of a routine identifier 1..150, or -1 for an identifier that has none (119, 120
// and everything outside the range).
int RoutineSlot(int id) {
  if (id < 1 || id > kSoSlots) return -1;
  return kSlotMap.slotOfId[id];
}

}  // namespace

void ResetRoutines(Proc* proc) {
  for (int slot = 0; slot < kSoSlots; ++slot)
    if (slot != kVacantSlotA && slot != kVacantSlotB)
      proc->SoRtns[slot] = reinterpret_cast<SoRoutine>(&SODummy);
}

KF_EXPORT intptr_t SODummy(intptr_t first) { return first; }

KF_EXPORT Proc* VwAllocProc(void) {
  HostHandle handle = SYSNativeAlloc(sizeof(Proc));
  if (handle == 0) return nullptr;
  void* memory = SYSNativeLock(handle);
  if (memory == nullptr) {
    // No address: give the handle back so that nothing is held, and report no Proc.
    SYSNativeUnlock(handle);
    SYSNativeFree(handle);
    return nullptr;
  }
  memset(memory, 0, sizeof(Proc));
  Proc* proc = static_cast<Proc*>(memory);
  proc->hSelf = handle;
  return proc;
}

KF_EXPORT void VwFreeProc(Proc* proc) {
  if (proc == nullptr || proc->hSelf == 0) return;
  HostHandle handle = proc->hSelf;
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
}

KF_EXPORT void VwSetSoRtn(int16_t id, SoRoutine routine, Proc* proc) {
  if (proc == nullptr) return;
  if (routine == nullptr) routine = reinterpret_cast<SoRoutine>(&SODummy);
  int slot = RoutineSlot(id);
  if (slot < 0) return;
  proc->SoRtns[slot] = routine;
}

KF_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, Proc* proc) {
  if (proc == nullptr) return;
  proc->qwUser1 = user1;
  proc->qwUser2 = user2;
}

KF_EXPORT void VwGetData(void* saveData, Proc* proc) {
  if (proc == nullptr || saveData == nullptr) return;
  memcpy(saveData, &proc->data.save, sizeof(SaveData));
}

KF_EXPORT void VwSetData(const void* saveData, Proc* proc) {
  if (proc == nullptr || saveData == nullptr) return;
  memcpy(&proc->data.save, saveData, sizeof(SaveData));
}

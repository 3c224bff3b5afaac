// The entry table: which slots VwGetRtns writes for each count, and with what, against a
// table the host filled with a marker; and the entry points that do nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

void* const kMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(0xA11CE5EEDull));

// Slots 0..17 by exported name; null for 15 and 16.
const char* const kNamed[18] = {
    "VwStreamOpen", "VwStreamSection", "VwStreamRead", "VwStreamTell", "VwStreamSeek", "VwGetInfo",
    "VwGetData",    "VwSetData",       "VwLocalUp",    "VwLocalDown",  "VwAllocProc",  "VwFreeProc",
    "VwSetUser",    "VwSetSoRtn",      "VwStreamClose", nullptr,       nullptr,        "VwStreamReadRecord",
};

// What slot k holds after one call with `count` on a table of markers.
void* Expected(int slot, uint32_t count) {
  if (slot >= 34) return nullptr;
  if (count == 0) return kMarker;
  if (slot <= 17) return kNamed[slot] != nullptr ? M().Symbol(kNamed[slot]) : nullptr;
  if (slot == 18) return count > 18 ? M().Symbol("VwDoSpecial") : kMarker;
  if (slot <= 22) return count > 22 ? nullptr : kMarker;
  return count > 29 ? nullptr : kMarker;
}

TEST(EntryTable, SlotsWrittenForEachCount) {
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(M().Symbol("VwGetRtns"));
  ASSERT_NE(getRtns, nullptr);
  for (const char* name : kNamed)
    if (name != nullptr) {
      ASSERT_NE(M().Symbol(name), nullptr) << name;
    }
  ASSERT_NE(M().Symbol("VwDoSpecial"), nullptr);
  for (uint32_t count : {0u, 1u, 17u, 18u, 19u, 22u, 23u, 29u, 30u, 34u, 36u, 256u, 65535u}) {
    void* table[kVwRtnsSlots + 4];
    for (void*& slot : table) slot = kMarker;
    getRtns(table, static_cast<uint16_t>(count));
    for (int slot = 0; slot < kVwRtnsSlots; ++slot)
      EXPECT_EQ(table[slot], Expected(slot, count)) << "count " << count << ", slot " << slot;
    for (int slot = kVwRtnsSlots; slot < kVwRtnsSlots + 4; ++slot)
      EXPECT_EQ(table[slot], kMarker) << "count " << count << ": written past the 36 slots";
    // A second call writes the same again, and never reads the table.
    void* again[kVwRtnsSlots + 4];
    for (void*& slot : again) slot = kMarker;
    getRtns(again, static_cast<uint16_t>(count));
    EXPECT_EQ(0, std::memcmp(table, again, sizeof table)) << "count " << count;
  }
}

// Every member of the named table (VwLoadEntries in host/host.h, which the kit and kfpbm
// load the module with) is the exported function of its name.
TEST(EntryTable, NamedTableMatchesTheNames) {
  const Module& m = M();
  const std::pair<const void*, const char*> members[] = {
      {reinterpret_cast<const void*>(m.StreamOpen), "VwStreamOpen"},
      {reinterpret_cast<const void*>(m.StreamSection), "VwStreamSection"},
      {reinterpret_cast<const void*>(m.StreamRead), "VwStreamRead"},
      {reinterpret_cast<const void*>(m.StreamTell), "VwStreamTell"},
      {reinterpret_cast<const void*>(m.StreamSeek), "VwStreamSeek"},
      {reinterpret_cast<const void*>(m.GetInfo), "VwGetInfo"},
      {reinterpret_cast<const void*>(m.GetData), "VwGetData"},
      {reinterpret_cast<const void*>(m.SetData), "VwSetData"},
      {reinterpret_cast<const void*>(m.LocalUp), "VwLocalUp"},
      {reinterpret_cast<const void*>(m.LocalDown), "VwLocalDown"},
      {reinterpret_cast<const void*>(m.AllocProc), "VwAllocProc"},
      {reinterpret_cast<const void*>(m.FreeProc), "VwFreeProc"},
      {reinterpret_cast<const void*>(m.SetUser), "VwSetUser"},
      {reinterpret_cast<const void*>(m.SetSoRtn), "VwSetSoRtn"},
      {reinterpret_cast<const void*>(m.StreamClose), "VwStreamClose"},
      {reinterpret_cast<const void*>(m.StreamReadRecord), "VwStreamReadRecord"},
      {reinterpret_cast<const void*>(m.DoSpecial), "VwDoSpecial"},
  };
  static_assert(sizeof members / sizeof members[0] == sizeof(VwEntries) / sizeof(void*), "every member listed");
  for (const auto& [member, name] : members) EXPECT_EQ(member, m.Symbol(name)) << name;
}

TEST(EntryTable, DoNothingEntryPoints) {
  auto doSpecial = reinterpret_cast<VwDoSpecialFn>(M().Symbol("VwDoSpecial"));
  ASSERT_NE(doSpecial, nullptr);
  EXPECT_EQ(doSpecial(), 0);
  EXPECT_EQ(doSpecial(), 0);
  for (const char* name : {"VwStreamReadRecord", "VwGetSectionDataFunc", "VwSetSectionDataFunc"}) {
    auto fn = reinterpret_cast<VwStreamReadRecordFn>(M().Symbol(name));
    ASSERT_NE(fn, nullptr) << name;
    fn();
  }
  // The table's slot 17 and 18 are these very functions.
  void* table[kVwRtnsSlots] = {};
  reinterpret_cast<VwGetRtnsFn>(M().Symbol("VwGetRtns"))(table, 19);
  EXPECT_EQ(reinterpret_cast<VwDoSpecialFn>(table[kVwSlotDoSpecial])(), 0);
  reinterpret_cast<VwStreamReadRecordFn>(table[kVwSlotStreamReadRecord])();
}

// A module without VwGetRtns gives dlsym's null: the loader refuses it and writes nothing.
TEST(EntryTable, LoadEntriesRefusesANullFunction) {
  VwEntries entries;
  std::memset(&entries, 0xA5, sizeof entries);
  VwEntries before = entries;
  EXPECT_EQ(VwLoadEntries(nullptr, &entries), 0);
  EXPECT_EQ(std::memcmp(&entries, &before, sizeof entries), 0);
}

}  // namespace

// The per-document record: making and freeing it from a host handle (checked through the
// stand-in's call log), the identifier-to-slot map against the slot table, the user values
// passed back to every routine, the resume-point copies, and null records everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

// Takes the address from the module's own helper table, so the slot checks compare against the
// routine the module itself installs.
SoRoutine Dummy() { return reinterpret_cast<SoRoutine>(M().helpers.SODummy); }

// A routine pointer that is only stored and compared, never called.
SoRoutine Fake(uintptr_t n) { return reinterpret_cast<SoRoutine>(0x7E5700000000ull + 16 * n); }

// The slot table as runs of {first slot, last slot, first identifier}, written out from the
// table of slots and identifiers; vacant slots 127 and 128 have no run.
struct Run {
  // Both slot bounds are inclusive, and identifiers rise in step with slots: {34, 37, 27} puts
  // identifier 27 in slot 34 and identifier 30 in slot 37.
  int firstSlot, lastSlot, firstId;
};
const Run kRuns[] = {
    {0, 0, 1},       {1, 2, 138},     {3, 3, 129},     {4, 4, 146},     {5, 6, 131},
    {7, 31, 2},      {32, 33, 135},   {34, 37, 27},    {38, 38, 113},   {39, 42, 109},
    {43, 47, 31},    {48, 48, 104},   {49, 82, 36},    {83, 83, 122},   {84, 89, 70},
    {90, 90, 114},   {91, 118, 76},   {119, 122, 105}, {123, 126, 115}, {129, 129, 121},
    {130, 135, 123}, {136, 136, 130}, {137, 138, 133}, {139, 139, 137}, {140, 140, 140},
    {141, 141, 143}, {142, 143, 141}, {144, 145, 144}, {146, 149, 147},
};

// Expected slot of every identifier 0..150, -1 where there is none.
std::vector<int> ExpectedSlots() {
  // 151 entries let an identifier index the vector directly. Entry 0 stays -1, because the lowest
  // identifier in a run is 1.
  std::vector<int> slot(151, -1);
  // For the run {7, 31, 2}, slot 10 gives identifier 2 + (10 - 7) = 5.
  for (const Run& r : kRuns)
    for (int s = r.firstSlot; s <= r.lastSlot; ++s) slot[r.firstId + (s - r.firstSlot)] = s;
  return slot;
}

// Holds one record for the length of a test. The destructor also runs when a failed ASSERT leaves
// the test early, so the record still goes back to the host. The allocation can yield null, which
// is why the tests check proc before using it.
struct ProcGuard {
  Proc* proc = M().AllocProc();
  ~ProcGuard() {
    if (proc != nullptr) M().FreeProc(proc);
  }
};

}  // namespace

TEST(SlotTable, OwnCopyIsSound) {
  // The expected map itself: 148 identifiers, distinct slots, 119, 120 and the vacant slots
  // left out. Guards the table above against a typing slip.
  std::vector<int> slots = ExpectedSlots();
  // Counts how many identifiers claim each slot.
  std::vector<int> owner(150, 0);
  int mapped = 0;
  for (int id = 1; id <= 150; ++id) {
    if (slots[id] < 0) continue;
    ++mapped;
    // Has to be an ASSERT: the next line uses the slot as an index into owner.
    ASSERT_LT(slots[id], 150);
    // The comparison sees the count before the increment, so the second identifier to claim a slot
    // is the one reported.
    EXPECT_EQ(owner[slots[id]]++, 0) << "slot " << slots[id] << " twice";
  }
  // Both sides come to 148: 150 identifiers less 119 and 120, and 150 slots less the two vacant
  // ones.
  EXPECT_EQ(mapped, 148);
  EXPECT_EQ(slots[119], -1);
  EXPECT_EQ(slots[120], -1);
  EXPECT_EQ(owner[127] + owner[128], 0);
  EXPECT_EQ(slots[1], 0);
  EXPECT_EQ(slots[150], 149);
  EXPECT_EQ(slots[5], 10);
  EXPECT_EQ(slots[18], 23);
  EXPECT_EQ(slots[20], 25);
  EXPECT_EQ(slots[26], 31);
  EXPECT_EQ(slots[30], 37);
}

TEST(Proc, NewProcIsZeroWithItsOwnHandle) {
  KfHostClearCalls();
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  std::vector<KfHostCall> calls = HostCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, kHostOpAlloc);
  EXPECT_EQ(calls[0].size, 1312u);
  ASSERT_NE(calls[0].handle, 0u);
  EXPECT_EQ(calls[1].op, kHostOpLock);
  EXPECT_EQ(calls[1].handle, calls[0].handle);
  EXPECT_EQ(proc->hSelf, calls[0].handle);
  // The stand-in poisons fresh blocks, so every zero below was written by the module.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(proc);
  // Stops short of hSelf, which holds the non-zero handle compared above.
  for (size_t k = 0; k < offsetof(Proc, hSelf); ++k) ASSERT_EQ(bytes[k], 0) << "byte " << k;
  // The block stays locked after AllocProc returns, since the caller works through the locked
  // pointer. FreeProc is what undoes the lock.
  EXPECT_EQ(KfHostOutstandingLocks(), 1u);

  KfHostClearCalls();
  M().FreeProc(proc);
  calls = HostCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The unlock has to come before the free, and both must name the same handle.
  EXPECT_EQ(calls[0].op, kHostOpUnlock);
  EXPECT_EQ(calls[0].handle, calls[1].handle);
  EXPECT_EQ(calls[1].op, kHostOpFree);
  EXPECT_EQ(calls[1].result, 0);
}

TEST(Proc, FailedAllocationMakesNoOtherHostCall) {
  KfHostClearCalls();
  KfHostFailAllocAt(1);
  EXPECT_EQ(M().AllocProc(), nullptr);
  std::vector<KfHostCall> calls = HostCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, kHostOpAlloc);
  // A refused allocation is still logged, with handle 0, so a log of one entry shows that no lock,
  // unlock or free was tried on it.
  EXPECT_EQ(calls[0].handle, 0u);
}

TEST(Proc, FailedLockLeavesNothingHeld) {
  // Taken as a baseline, so the check at the end concerns only what this AllocProc call left
  // behind.
  uint64_t handles = KfHostOutstandingHandles();
  KfHostClearCalls();
  KfHostFailLockAt(1);
  EXPECT_EQ(M().AllocProc(), nullptr);
  std::vector<KfHostCall> calls = HostCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, kHostOpAlloc);
  EXPECT_EQ(calls[1].op, kHostOpLock);
  EXPECT_EQ(calls[2].op, kHostOpUnlock) << "an unlock follows the failed lock";
  EXPECT_EQ(calls[2].handle, calls[0].handle);
  EXPECT_EQ(calls.back().op, kHostOpFree);
  EXPECT_EQ(calls.back().handle, calls[0].handle);
  EXPECT_EQ(calls.back().result, 0);
  EXPECT_EQ(KfHostOutstandingHandles(), handles);
  EXPECT_EQ(KfHostOutstandingLocks(), 0u);
}

TEST(Proc, FreeWithoutHandleMakesNoHostCall) {
  ProcGuard g;
  ASSERT_NE(g.proc, nullptr);
  // Kept so the handle can be put back: with hSelf at 0 FreeProc asks nothing of the host, and the
  // block would stay locked and allocated.
  HostHandle self = g.proc->hSelf;
  g.proc->hSelf = 0;
  KfHostClearCalls();
  M().FreeProc(g.proc);
  // An EXPECT, so that even on a mismatch the test goes on to restore the handle.
  EXPECT_EQ(KfHostCallCount(), 0u);
  g.proc->hSelf = self;  // the guard frees it for real
}

TEST(Proc, EachIdentifierReachesItsSlotAndNoOther) {
  ProcGuard g;
  ASSERT_NE(g.proc, nullptr);
  std::vector<int> expected = ExpectedSlots();
  for (int id = 1; id <= 150; ++id) {
    if (expected[id] < 0) continue;
    SCOPED_TRACE("identifier " + std::to_string(id));
    // Refilled for each identifier, so every slot starts with a value of its own and a stray write
    // shows up by slot number. The installed values start at Fake(1001) and cannot be mistaken for
    // the fillers Fake(0) to Fake(149).
    for (int s = 0; s < 150; ++s) g.proc->SoRtns[s] = Fake(s);
    M().SetSoRtn(static_cast<int16_t>(id), Fake(1000 + id), g.proc);
    for (int s = 0; s < 150; ++s)
      ASSERT_EQ(g.proc->SoRtns[s], s == expected[id] ? Fake(1000 + id) : Fake(s)) << "slot " << s;
    // Null installs the do-nothing routine in the same slot.
    M().SetSoRtn(static_cast<int16_t>(id), nullptr, g.proc);
    // There is no refill between the two installs, so the other slots must still hold their
    // fillers after both calls.
    for (int s = 0; s < 150; ++s)
      ASSERT_EQ(g.proc->SoRtns[s], s == expected[id] ? Dummy() : Fake(s)) << "slot " << s;
  }
}

TEST(Proc, IgnoredIdentifiersChangeNothing) {
  ProcGuard g;
  ASSERT_NE(g.proc, nullptr);
  for (int s = 0; s < 150; ++s) g.proc->SoRtns[s] = Fake(s);
  // A byte copy of the whole record, so a write that lands outside the slot table is noticed too.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(g.proc),
                              reinterpret_cast<uint8_t*>(g.proc) + sizeof(Proc));
  // Covers both sides of the range 1 to 150, the limits of int16_t, and the two identifiers inside
  // the range that have no slot. 256 + 5 would reach slot 10 if the identifier were cut to its low
  // byte, and -5 would do so if its sign were dropped.
  for (int id : {0, 151, 152, 255, 256 + 5, 32767, -1, -5, -32768, 119, 120}) {
    SCOPED_TRACE("identifier " + std::to_string(id));
    M().SetSoRtn(static_cast<int16_t>(id), Fake(999), g.proc);
    // The null form has to be tried separately: it would store the do-nothing routine, which also
    // differs from the fillers.
    M().SetSoRtn(static_cast<int16_t>(id), nullptr, g.proc);
    ASSERT_EQ(std::memcmp(before.data(), g.proc, sizeof(Proc)), 0);
  }
}

TEST(Proc, LocalUpReplacesEarlierRoutinesAndKeepsTheRest) {
  MemoryStream stream;
  ProcGuard g;
  ASSERT_NE(g.proc, nullptr);
  // These two land in slot 10 and in slot 149, the last of the table, so the reset has to reach
  // that far.
  M().SetSoRtn(kSoNotify, Fake(1), g.proc);
  M().SetSoRtn(150, Fake(2), g.proc);
  M().SetUser(0x1111, 0x2222, g.proc);
  g.proc->SoRtns[127] = Fake(127);  // vacant slots keep what they hold
  g.proc->SoRtns[128] = Fake(128);
  // A recognisable pattern, so that any write to this part by LocalUp shows in the comparison
  // below.
  std::memset(&g.proc->data, 0x5A, sizeof(ProcData));
  ProcData data = g.proc->data;

  Reader* reader = nullptr;
  M().LocalUp(stream.hs(), &reader, g.proc);
  ASSERT_NE(reader, nullptr);
  for (int s = 0; s < 150; ++s) {
    if (s == 127 || s == 128) continue;
    // LocalUp puts the do-nothing routine in each mapped slot, so a host must install its routines
    // after that call; earlier ones are lost, while the user values survive.
    ASSERT_EQ(g.proc->SoRtns[s], Dummy()) << "slot " << s;
  }
  EXPECT_EQ(g.proc->SoRtns[127], Fake(127));
  EXPECT_EQ(g.proc->SoRtns[128], Fake(128));
  EXPECT_EQ(g.proc->qwUser1, 0x1111u);
  EXPECT_EQ(g.proc->qwUser2, 0x2222u);
  EXPECT_EQ(std::memcmp(&data, &g.proc->data, sizeof data), 0) << "LocalUp touched ProcData";
  EXPECT_TRUE(stream.calls.empty());

  M().SetSoRtn(kSoNotify, Fake(3), g.proc);  // installed after: it stays
  EXPECT_EQ(g.proc->SoRtns[10], Fake(3));
  HostStream* back = nullptr;
  M().LocalDown(reader, &back);
  EXPECT_EQ(back, stream.hs());
}

// ---- user values reach every routine call, in order ----
namespace {
struct UserCall {
  int id;
  std::vector<uint64_t> args;  // every argument, the two user values last
};
// The routines are plain function pointers and cannot capture anything, and the user values are
// themselves under test, so the log is reached through this global. It must point at a live vector
// whenever a routine may run.
std::vector<UserCall>* gUserCalls = nullptr;

intptr_t UNotify(intptr_t code, intptr_t zero, uint64_t u1, uint64_t u2) {
  gUserCalls->push_back({5, {uint64_t(code), uint64_t(zero), u1, u2}});
  return 0;
}
intptr_t UDeclare(intptr_t kind, intptr_t z1, intptr_t z2, uint64_t u1, uint64_t u2) {
  gUserCalls->push_back({18, {uint64_t(kind), uint64_t(z1), uint64_t(z2), u1, u2}});
  return 0;
}
intptr_t UFail(intptr_t code, uint64_t u1, uint64_t u2) {
  gUserCalls->push_back({20, {uint64_t(code), u1, u2}});
  return 0;
}
intptr_t UHeader(const RasterHeader* h, uint64_t u1, uint64_t u2) {
  // Only whether a header was passed is recorded, as 1 or 0, because the address itself cannot be
  // predicted.
  gUserCalls->push_back({26, {h != nullptr ? 1u : 0u, u1, u2}});
  return 0;
}
intptr_t ULine(const uint8_t* line, uint64_t u1, uint64_t u2) {
  gUserCalls->push_back({30, {line != nullptr ? 1u : 0u, u1, u2}});
  return 0;
}

// Call it once the document is up, since LocalUp overwrites the slots.
void InstallUserRoutines(Proc* proc, uint64_t a, uint64_t b) {
  kit::InstallRoutines(M(), proc, {&UNotify, &UDeclare, &UFail, &UHeader, &ULine}, a, b);
}
}  // namespace

TEST(Proc, UserValuesEndEveryRoutineCallInOrder) {
  // The values differ in every byte and both have non-zero upper halves, so swapping them or
  // cutting either to 32 bits fails the comparison.
  const uint64_t a = 0x0123456789ABCDEFull, b = 0xFEDCBA9876543210ull;
  std::vector<UserCall> calls;
  gUserCalls = &calls;
  {
    // A whole document: section, two lines, end of image.
    Document doc(Cat(Bytes("P5\n2 2\n255\n"), FromHex("00 80 FF 10")));
    ASSERT_TRUE(doc.Up());
    InstallUserRoutines(doc.proc, a, b);
    ASSERT_EQ(doc.Open(kFileIdPgm), 0);
    doc.Section();
    // The host's own routines replace the recorder's, so watch for code 2 here.
    auto imageDone = [&] {
      // Identifier 5 is the notify routine, and its first argument is the code.
      for (const UserCall& c : calls)
        if (c.id == 5 && c.args[0] == kNotifyImageDone) return true;
      return false;
    };
    // The limit of eight reads makes a module that does not report the end of the image fail the
    // check below instead of looping forever.
    for (int pass = 0; pass < 8 && !imageDone(); ++pass) ASSERT_EQ(doc.Read(), 0);
    EXPECT_TRUE(imageDone());
  }
  {
    // A truncated raster: the failure report.
    Document doc(Cat(Bytes("P5\n2 2\n255\n"), FromHex("00")));
    ASSERT_TRUE(doc.Up());
    InstallUserRoutines(doc.proc, a, b);
    ASSERT_EQ(doc.Open(kFileIdPgm), 0);
    doc.Section();
    // A 2 by 2 raster with maximum 255 needs four bytes and only one is there, so the read must
    // fail.
    EXPECT_EQ(doc.Read(), -1);
  }
  // Cleared after both documents are gone, since the vector is local to this test.
  gUserCalls = nullptr;
  std::vector<int> ids;
  for (const UserCall& c : calls) {
    ids.push_back(c.id);
    // Ensures the index size() - 2 below cannot wrap, and that at least one argument precedes the
    // user values.
    ASSERT_GE(c.args.size(), 3u);
    EXPECT_EQ(c.args[c.args.size() - 2], a) << "routine " << c.id;
    EXPECT_EQ(c.args.back(), b) << "routine " << c.id;
  }
  // Every one of the five routines was reached.
  for (int id : {5, 18, 20, 26, 30})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "routine " << id << " never called";
  for (const UserCall& c : calls) {
    if (c.id == 18) {
      EXPECT_EQ(c.args, (std::vector<uint64_t>{4, 0, 0, a, b}));
    }
    if (c.id == 5) {
      EXPECT_EQ(c.args[1], 0u);
    }
  }
}

TEST(Proc, SaveDataCopiesEightBytesAndNothingElse) {
  ProcGuard g;
  ASSERT_NE(g.proc, nullptr);
  std::memset(&g.proc->data, 0x33, sizeof(ProcData));
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(g.proc),
                              reinterpret_cast<uint8_t*>(g.proc) + sizeof(Proc));
  const std::vector<uint8_t> block = FromHex("10 00 00 00 03 00 AA BB");
  uint8_t in[16];
  std::memcpy(in, block.data(), 8);
  std::memset(in + 8, 0x77, 8);  // beyond the block: must not be copied in
  M().SetData(in, g.proc);
  EXPECT_EQ(g.proc->data.save.dwPosition, 16u);
  EXPECT_EQ(g.proc->data.save.wLine, 3u);
  const uint8_t* now = reinterpret_cast<const uint8_t*>(g.proc);
  // The save block is the first eight bytes of the record, so everything from offset 8 on must
  // match the earlier copy.
  EXPECT_EQ(std::memcmp(now + 8, before.data() + 8, sizeof(Proc) - 8), 0) << "SetData went past 8 bytes";

  uint8_t out[16];
  std::memset(out, 0xC7, sizeof out);
  M().GetData(out, g.proc);
  EXPECT_EQ(Hex({out, out + 8}), "10 00 00 00 03 00 AA BB");
  for (int k = 8; k < 16; ++k) EXPECT_EQ(out[k], 0xC7) << "GetData wrote byte " << k;
  EXPECT_EQ(std::memcmp(now + 8, before.data() + 8, sizeof(Proc) - 8), 0);
}

TEST(Proc, OpenClearsTheSaveBlock) {
  Document doc(Cat(Bytes("P5\n2 2\n255\n"), FromHex("00 80 FF 10")));
  ASSERT_TRUE(doc.Up());
  const std::vector<uint8_t> block = FromHex("10 00 00 00 03 00 AA BB");
  M().SetData(block.data(), doc.proc);
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  uint8_t out[8];
  // The non-zero fill keeps a GetData that writes nothing from passing as a cleared block.
  std::memset(out, 0xC7, sizeof out);
  M().GetData(out, doc.proc);
  // The position is 0 even though the open has already read the header: opening does not store the
  // reading position here, StreamTell does.
  EXPECT_EQ(Hex({out, out + 8}), "00 00 00 00 00 00 00 00");
}

TEST(Proc, NullProcIsRefusedByEveryEntryPoint) {
  const Module& m = M();
  {
    Document doc(Bytes("P5\n1 1\n255\n\x01"));
    ASSERT_TRUE(doc.Up());
    // Cleared after Up, so the counts below cover only the calls made with a null record.
    KfHostClearCalls();
    EXPECT_EQ(m.StreamOpen(doc.reader, kFileIdPgm, nullptr, doc.fileInfo, nullptr), -1);
    EXPECT_TRUE(doc.stream.calls.empty()) << "an open with no Proc read the stream";
    EXPECT_EQ(m.StreamSection(nullptr, nullptr), -1);
    EXPECT_EQ(m.StreamRead(nullptr, nullptr), -1);
    EXPECT_EQ(m.StreamTell(nullptr, nullptr), -1);
    EXPECT_EQ(m.StreamSeek(nullptr, nullptr), -1);
    EXPECT_EQ(m.StreamClose(nullptr, nullptr), -1);
    uint8_t save[kSaveDataSize];
    std::memset(save, 0xC7, sizeof save);
    m.GetData(save, nullptr);
    // With no record to copy from, the caller's buffer must keep its fill.
    EXPECT_EQ(Hex({save, save + sizeof save}), "C7 C7 C7 C7 C7 C7 C7 C7");
    m.SetData(save, nullptr);
    m.SetUser(1, 2, nullptr);
    m.SetSoRtn(kSoNotify, Fake(1), nullptr);
    // Both forms are tried, since a null routine selects a replacement before anything is stored.
    m.SetSoRtn(kSoNotify, nullptr, nullptr);
    m.FreeProc(nullptr);
    EXPECT_EQ(KfHostCallCount(), 0u) << "a null Proc reached the host";
    EXPECT_TRUE(doc.stream.calls.empty());
    // The exported helpers.
    const VwHelpers& h = m.helpers;
    EXPECT_EQ(h.iGetFirstNonWS(nullptr), -1);
    EXPECT_EQ(h.dwGetInt(nullptr), 0u);
    EXPECT_EQ(h.dwCalcBytesPerLine(nullptr), 0u);
    EXPECT_EQ(h.dwGetPixel(nullptr), 0u);
    h.GetPbmHeader(nullptr);
    h.InitProcData(nullptr);
    h.InitSaveData(nullptr);
    EXPECT_TRUE(doc.stream.calls.empty());
    EXPECT_EQ(KfHostCallCount(), 0u);
  }
  // A Reader made for no Proc: no stream call, and what is handed out can be given back.
  MemoryStream stream(Bytes("AB"));
  Reader* reader = reinterpret_cast<Reader*>(&stream);  // must be overwritten
  m.LocalUp(stream.hs(), &reader, nullptr);
  EXPECT_NE(reader, reinterpret_cast<Reader*>(&stream));
  EXPECT_TRUE(stream.calls.empty());
  HostStream* back = nullptr;
  m.LocalDown(reader, &back);
  // Either outcome of LocalUp is accepted: a Reader must give back the stream it was made for, and
  // a null one must give back null.
  EXPECT_EQ(back, reader != nullptr ? stream.hs() : nullptr);
}

// The stand-in host libraries themselves: the memory-handle service's answers and counts,
// its armed failures and call log, and the option service's three sources of option 112
// with the arguments the module passes to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reader/reader.h"
#include "tests/support/harness.h"

using namespace kftest;

namespace {

// Sets or removes KF_HOST_OPTION_112 for one scope and removes it again after.
struct EnvOption {
  // A null value means an absent variable, so a value inherited from the process environment is
  // removed too. An empty string still sets the variable, which lets the case table tell empty
  // from absent.
  explicit EnvOption(const char* value) {
    if (value != nullptr) setenv("KF_HOST_OPTION_112", value, 1);
    else unsetenv("KF_HOST_OPTION_112");
  }
  ~EnvOption() { unsetenv("KF_HOST_OPTION_112"); }
};

// One answer of the option service, with the 16-byte area split after its first word so a test can
// check separately that the other twelve bytes stayed as they were.
struct OptionAnswer {
  int32_t answer;
  uint32_t value;  // first word of the area
  uint8_t rest[12];
};

// The area is filled with 0xC7 before the call, so whatever the service leaves alone can be
// recognised: an untouched first word reads back as 0xC7C7C7C7.
OptionAnswer AskOption(int32_t option = 112) {
  uint8_t area[16];
  std::memset(area, 0xC7, sizeof area);
  uint32_t length = 16;
  OptionAnswer out;
  out.answer = UTGetGlobalOption(option, area, &length, 16);
  std::memcpy(&out.value, area, 4);
  std::memcpy(out.rest, area + 4, 12);
  return out;
}

}  // namespace

// Zero is the failure answer of an allocation, so even a request for 0 bytes has to give a nonzero
// handle. The first five handles are held together, which makes them distinct among live blocks;
// `seen` keeps their numbers after the frees for the second check.
TEST(StandinMemory, HandlesAreNeverZeroAndNeverRepeat) {
  std::set<HostHandle> seen;
  std::vector<HostHandle> held;
  for (uint32_t size : {0u, 1u, 16u, 1312u, 65536u}) {
    HostHandle h = SYSNativeAlloc(size);
    ASSERT_NE(h, 0u) << "size " << size;
    EXPECT_TRUE(seen.insert(h).second) << "handle repeated";
    held.push_back(h);
  }
  for (HostHandle h : held) EXPECT_EQ(SYSNativeFree(h), 0);
  // Freed numbers are not handed out again, so a stale handle is always unknown.
  for (int k = 0; k < 4; ++k) {
    // Each handle is freed before the next pass allocates the same size, so a number handed out
    // again would show up at once in `seen`.
    HostHandle h = SYSNativeAlloc(8);
    EXPECT_TRUE(seen.insert(h).second) << "freed handle reused";
    EXPECT_EQ(SYSNativeFree(h), 0);
  }
}

// The handle count is taken after the one allocation, so every refused free must leave it
// unchanged and the single accepted one must lower it by exactly 1.
TEST(StandinMemory, FreeAnswersZeroOnlyForALiveUnlockedHandle) {
  HostHandle live = SYSNativeAlloc(32);
  ASSERT_NE(live, 0u);
  uint64_t handles = KfHostOutstandingHandles();

  struct {
    const char* what;
    HostHandle handle;
  } unknown[] = {{"zero", 0}, {"small number", 12345}, {"never issued", live + 1000000}};
  for (const auto& u : unknown) EXPECT_NE(SYSNativeFree(u.handle), 0) << u.what;
  EXPECT_EQ(KfHostOutstandingHandles(), handles);

  // Locked twice: refused until both locks are gone, and the block stays.
  ASSERT_NE(SYSNativeLock(live), nullptr);
  ASSERT_NE(SYSNativeLock(live), nullptr);
  EXPECT_NE(SYSNativeFree(live), 0);
  SYSNativeUnlock(live);
  // One of the two locks is still held here, so the free is refused just as it was with both.
  EXPECT_NE(SYSNativeFree(live), 0);
  EXPECT_EQ(KfHostOutstandingHandles(), handles);
  SYSNativeUnlock(live);
  EXPECT_EQ(SYSNativeFree(live), 0);
  EXPECT_EQ(KfHostOutstandingHandles(), handles - 1);
  EXPECT_NE(SYSNativeFree(live), 0) << "double free accepted";
  EXPECT_EQ(SYSNativeLock(live), nullptr) << "freed handle still locks";
}

TEST(StandinMemory, LocksGiveTheSameMemoryAndAreCounted) {
  // Counts are compared with their values at the start, so blocks or locks held elsewhere do not
  // disturb the test.
  uint64_t locks = KfHostOutstandingLocks(), bytes = KfHostOutstandingBytes();
  HostHandle h = SYSNativeAlloc(100);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(KfHostOutstandingBytes(), bytes + 100);
  auto* first = static_cast<uint8_t*>(SYSNativeLock(h));
  ASSERT_NE(first, nullptr);
  // Holds only while the fill pattern is turned on; with it off these bytes have no expected
  // value.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(first[k], 0xA5) << "fresh blocks are poisoned";
  std::memset(first, 0x11, 100);
  auto* second = static_cast<uint8_t*>(SYSNativeLock(h));
  EXPECT_EQ(second, first);
  EXPECT_EQ(KfHostOutstandingLocks(), locks + 2);
  SYSNativeUnlock(h);
  SYSNativeUnlock(h);
  SYSNativeUnlock(h);  // one too many: not counted below zero
  EXPECT_EQ(KfHostOutstandingLocks(), locks);
  // Two locks and three unlocks must leave the block at zero locks, or this free would be refused.
  EXPECT_EQ(SYSNativeFree(h), 0);
  EXPECT_EQ(KfHostOutstandingBytes(), bytes);
}

// An armed failure counts calls from the moment it is set and strikes once. With n = 2, the second
// of the five allocations returns 0 and the other four return handles.
TEST(StandinMemory, ArmedFailuresHitExactlyTheNthCall) {
  for (uint32_t n : {1u, 2u, 4u}) {
    SCOPED_TRACE("alloc " + std::to_string(n));
    KfHostFailAllocAt(n);
    std::vector<HostHandle> got;
    for (uint32_t k = 1; k <= 5; ++k) got.push_back(SYSNativeAlloc(8));
    for (uint32_t k = 1; k <= 5; ++k) {
      EXPECT_EQ(got[k - 1] == 0, k == n) << "call " << k;
      if (got[k - 1] != 0) {
        EXPECT_EQ(SYSNativeFree(got[k - 1]), 0);
      }
    }
  }
  // Arming with 0 cancels the pending failure; otherwise the second of the three allocations below
  // would return 0.
  KfHostFailAllocAt(2);
  KfHostFailAllocAt(0);  // disarmed
  for (int k = 0; k < 3; ++k) {
    HostHandle h = SYSNativeAlloc(8);
    ASSERT_NE(h, 0u);
    SYSNativeFree(h);
  }

  uint64_t locks = KfHostOutstandingLocks();
  HostHandle h = SYSNativeAlloc(8);
  KfHostFailLockAt(2);
  EXPECT_NE(SYSNativeLock(h), nullptr);
  EXPECT_EQ(SYSNativeLock(h), nullptr);
  EXPECT_NE(SYSNativeLock(h), nullptr);
  // The refused lock in the middle is not counted: three calls leave two locks, so two unlocks are
  // enough for the free to succeed.
  EXPECT_EQ(KfHostOutstandingLocks(), locks + 2);
  SYSNativeUnlock(h);
  SYSNativeUnlock(h);
  EXPECT_EQ(SYSNativeFree(h), 0);

  // The limit is inclusive: 65 bytes are refused and 64 are granted. It is set back to 0 at the
  // end so the cap does not reach later allocations.
  KfHostSetAllocLimit(64);
  EXPECT_EQ(SYSNativeAlloc(65), 0u);
  h = SYSNativeAlloc(64);
  EXPECT_NE(h, 0u);
  SYSNativeFree(h);
  KfHostSetAllocLimit(0);
}

TEST(StandinMemory, CallLogRecordsEveryOperation) {
  // The reset comes first because the exact number of log entries and the largest allocation are
  // checked, and earlier calls would change both.
  KfHostReset();
  HostHandle h = SYSNativeAlloc(48);
  SYSNativeLock(h);
  SYSNativeUnlock(h);
  int32_t freed = SYSNativeFree(h);
  int32_t again = SYSNativeFree(h);
  std::vector<KfHostCall> calls = HostCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, kHostOpAlloc);
  EXPECT_EQ(calls[0].size, 48u);
  EXPECT_EQ(calls[0].handle, h);
  EXPECT_EQ(calls[1].op, kHostOpLock);
  EXPECT_EQ(calls[2].op, kHostOpUnlock);
  EXPECT_EQ(calls[3].op, kHostOpFree);
  EXPECT_EQ(calls[3].result, freed);
  // The refused second free is logged as well, with the answer it gave, which makes five entries
  // for four kinds of call.
  EXPECT_EQ(calls[4].result, again);
  for (int k = 1; k < 5; ++k) EXPECT_EQ(calls[k].handle, h);
  EXPECT_EQ(KfHostLargestAlloc(), 48u);
  KfHostClearCalls();
  EXPECT_EQ(KfHostCallCount(), 0u);
}

// The fill pattern and the call log are test aids: a host program that never turns them
// on pays for neither. (The test main turns both on; this test turns them off and back.)
TEST(StandinMemory, TestAidsAreOffUntilTurnedOn) {
  KfHostSetCallLog(0);
  KfHostSetFillPattern(0);
  KfHostReset();
  HostHandle h = SYSNativeAlloc(4096);
  SYSNativeLock(h);
  SYSNativeUnlock(h);
  EXPECT_EQ(SYSNativeFree(h), 0);
  EXPECT_EQ(KfHostCallCount(), 0u) << "calls logged with the log off";
  KfHostSetCallLog(1);
  KfHostSetFillPattern(1);
  h = SYSNativeAlloc(16);
  auto* block = static_cast<uint8_t*>(SYSNativeLock(h));
  EXPECT_EQ(block[15], 0xA5);
  SYSNativeUnlock(h);
  SYSNativeFree(h);
  // Only the alloc, lock, unlock and free made since the log came back on are counted; the four
  // made while it was off never appear.
  EXPECT_EQ(KfHostCallCount(), 4u);
}

// A gate sees every size on its own thread and refuses what it answers 0 to.
TEST(StandinMemory, AllocGateJudgesEveryAllocationOfItsThread) {
  std::vector<uint32_t> seen;
  // The lambda captures nothing so that it can be passed as a plain function pointer; the list
  // reaches it through the context argument and must outlive the gate. The size is recorded before
  // it is judged, so refused requests are listed too.
  KfHostSetAllocGate([](uint32_t size, void* context) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(size);
    return size <= 100 ? 1 : 0;
  }, &seen);
  HostHandle small = SYSNativeAlloc(100);
  EXPECT_NE(small, 0u);
  EXPECT_EQ(SYSNativeAlloc(101), 0u);
  uint64_t handles = KfHostOutstandingHandles();
  std::thread([] {
    HostHandle other = SYSNativeAlloc(1000);  // another thread: no gate
    EXPECT_NE(other, 0u);
    // Freed inside the thread, which is joined before the handle count is compared, so the count
    // must come out unchanged.
    SYSNativeFree(other);
  }).join();
  EXPECT_EQ(KfHostOutstandingHandles(), handles);
  KfHostSetAllocGate(nullptr, nullptr);
  HostHandle large = SYSNativeAlloc(101);
  EXPECT_NE(large, 0u);
  // Neither the other thread's 1000 nor the second 101, made after the gate was removed, may
  // appear here.
  EXPECT_EQ(seen, (std::vector<uint32_t>{100, 101}));
  SYSNativeFree(small);
  SYSNativeFree(large);
}

// A value set by the program wins over the environment, and 0 counts as a value from either
// source. Text that is empty, not wholly a number or beyond 32 bits makes the option unavailable:
// 4294967295 still fits, 4294967296 does not.
TEST(StandinOption, SourcesOfOption112) {
  struct Case {
    const char* name;
    bool set;
    uint32_t value;   // KfHostSetOption112
    const char* env;  // KF_HOST_OPTION_112, null: absent
    int32_t answer;   // 0: available
    uint32_t expected;
  } cases[] = {
      {"nothing set", false, 0, nullptr, 1, 0},
      {"program value", true, 4, nullptr, 0, 4},
      {"program value 0", true, 0, nullptr, 0, 0},
      {"program value beats the environment", true, 7, "9", 0, 7},
      {"environment", false, 0, "4096", 0, 4096},
      {"environment 0", false, 0, "0", 0, 0},
      {"environment largest", false, 0, "4294967295", 0, 4294967295u},
      {"environment empty", false, 0, "", 1, 0},
      {"environment not a number", false, 0, "12x", 1, 0},
      {"environment too large", false, 0, "4294967296", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case's variable is gone before the next case starts.
    EnvOption env(c.env);
    if (c.set) KfHostSetOption112(c.value);
    else KfHostClearOption112();
    OptionAnswer a = AskOption();
    // Any nonzero answer means unavailable, so it is folded to 1 to match the table.
    EXPECT_EQ(a.answer == 0 ? 0 : 1, c.answer);
    if (c.answer == 0) {
      EXPECT_EQ(a.value, c.expected);
    } else {
      EXPECT_EQ(a.value, 0xC7C7C7C7u) << "an unavailable option wrote its area";
    }
    // Even an available option writes only the first 4 of the 16 bytes.
    for (uint8_t b : a.rest) EXPECT_EQ(b, 0xC7);
    KfHostClearOption112();
  }
  // Another option number is never available, whatever is set.
  KfHostSetOption112(4);
  EXPECT_NE(AskOption(111).answer, 0);
  EXPECT_NE(AskOption(0).answer, 0);
}

// The call counter is read just before LocalUp, so the difference of 1 belongs to that call alone.
// The value is in KiB: 3 gives a buffer of 3 * 1024 = 3072 bytes, and an unavailable option leaves
// the default of 2048.
TEST(StandinOption, ModuleAsksOnceWithTheFourArguments) {
  for (bool available : {false, true}) {
    SCOPED_TRACE(available ? "available" : "not available");
    if (available) KfHostSetOption112(3);
    else KfHostClearOption112();
    MemoryStream stream;
    Proc* proc = M().AllocProc();
    ASSERT_NE(proc, nullptr);
    uint32_t before = KfHostOptionCallCount();
    Reader* reader = nullptr;
    M().LocalUp(stream.hs(), &reader, proc);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(KfHostOptionCallCount(), before + 1);
    KfOptionCall last = KfHostLastOptionCall();
    EXPECT_EQ(last.option, 112);
    EXPECT_EQ(last.lengthIn, 16u);
    EXPECT_EQ(last.size, 16u);
    EXPECT_EQ(last.answer, available ? 0 : 1);
    EXPECT_EQ(reader->dwSize, available ? 3072u : 2048u);
    HostStream* back = nullptr;
    M().LocalDown(reader, &back);
    M().FreeProc(proc);
  }
}

TEST(StandinOption, EnvironmentReachesTheModule) {
  EnvOption env("4");
  // A program value would win over the environment, so it has to be cleared for the 4 to reach the
  // reader as 4096 bytes, a size distinct from the 2048 default.
  KfHostClearOption112();
  MemoryStream stream;
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  Reader* reader = nullptr;
  M().LocalUp(stream.hs(), &reader, proc);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->dwSize, 4096u);
  HostStream* back = nullptr;
  M().LocalDown(reader, &back);
  M().FreeProc(proc);
}

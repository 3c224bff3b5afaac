// Fault injection: for documents of all six types, each allocation and each host stream
// operation fails in turn. Every case must end as a host can handle it (no Proc, no
// Reader, -1 from the open, or SoFail 31 and -1 from a read), hold nothing afterwards and
// never deliver a line that differs from the same line of the fault-free run.
#include <gtest/gtest.h>

#include "tests/hardening/calloc_hook.h"
#include "tests/hardening/hard_host.h"

using namespace hard;

namespace {

// Fault-free reference of a fixture; it must decode completely.
Outcome Reference(const Fixture& f) {
  Outcome ref = Decode(f.bytes);
  EXPECT_EQ(ref.end, End::kDone) << f.name << ": " << ref.Describe();
  EXPECT_EQ(ref.lines.size(), ref.dwHeight) << f.name;
  return ref;
}

// The rules every faulted run obeys.
void ExpectHandled(const Outcome& got, const Outcome& ref, const std::string& what) {
  SCOPED_TRACE(what + ": " + got.Describe());
  std::string why;
  EXPECT_TRUE(LinesAgree(got, ref, &why)) << why;
  EXPECT_NE(got.end, End::kGaveUp);
  EXPECT_TRUE(got.readAnswersAgree);
  EXPECT_TRUE(got.failedAgainCleanly);
  EXPECT_TRUE(got.closeAnswered0);
  EXPECT_EQ(KfHostOutstandingHandles(), 0u);
  EXPECT_EQ(KfHostOutstandingLocks(), 0u);
  if (got.end == End::kDone) {
    EXPECT_EQ(got.lines.size(), ref.lines.size());
  }
  if (got.end == End::kFailed) {
    EXPECT_EQ(got.fails.back(), kFailDataEnded);
  }
  if (got.end == End::kOpenFailed || got.end == End::kNoProc || got.end == End::kNoReader) {
    EXPECT_TRUE(got.lines.empty());
  }
  if (!got.faultHit) {
    EXPECT_EQ(got.end, ref.end);
    EXPECT_EQ(got.lines.size(), ref.lines.size());
  }
}

// Host behaviours under which the stream faults are walked: whole reads, 1-byte reads,
// 3-byte reads over the 32-bit pair with tells that write nothing (so every refill seeks),
// and a host that pauses after every line, saves after the first line and restores two
// calls later.
std::vector<std::pair<std::string, Plan>> Hosts() {
  Plan whole;
  Plan bytewise;
  bytewise.maxPerRead = 1;
  Plan seeking;
  seeking.maxPerRead = 3;
  seeking.with64 = false;
  seeking.tellWritesNothing = true;
  Plan resuming;
  resuming.maxPerRead = 4;
  resuming.pauseMask = 0xFF;
  resuming.saveAfterCall = 1;
  resuming.restoreAfterCalls = 2;
  return {{"whole reads", whole}, {"1-byte reads", bytewise}, {"seeking refills", seeking},
          {"save and restore", resuming}};
}

}  // namespace

TEST(Fault, EachHostAllocationFailsInTurn) {
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (uint32_t n = 1;; ++n) {
      Plan setup;
      setup.failAllocAt = n;
      Outcome got = Decode(f.bytes, setup);
      ExpectHandled(got, ref, std::string(f.name) + ", allocation " + std::to_string(n) + " fails");
      if (!got.faultHit) break;
      // The first allocation is the Proc, the second the line buffer.
      EXPECT_EQ(got.end, n == 1 ? End::kNoProc : End::kOpenFailed) << f.name << " n=" << n;
      ASSERT_LE(n, 2u) << f.name;
    }
  }
}

TEST(Fault, EachLockFailsInTurn) {
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (uint32_t n = 1; n <= 3; ++n) {
      Plan setup;
      setup.failLockAt = n;
      Outcome got = Decode(f.bytes, setup);
      ExpectHandled(got, ref, std::string(f.name) + ", lock " + std::to_string(n) + " gives no address");
      End expected = n == 1 ? End::kNoProc : n == 2 ? End::kOpenFailed : End::kDone;  // two handles are locked
      EXPECT_EQ(got.end, expected) << f.name << " n=" << n;
    }
  }
}

TEST(Fault, EachHeapAllocationFailsInTurn) {
  if (!CallocHookAvailable())
    GTEST_SKIP() << "the sanitizer owns calloc in this build; the Reader's heap faults run in the plain build";
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (uint32_t n = 1; n <= 3; ++n) {
      Plan setup;
      setup.failCallocAt = n;
      Outcome got = Decode(f.bytes, setup);
      ExpectHandled(got, ref, std::string(f.name) + ", heap allocation " + std::to_string(n) + " fails");
      // VwLocalUp allocates the Reader, then its buffer; no buffer is asked for without a Reader.
      EXPECT_EQ(got.callocCalls, n == 1 ? 1u : 2u) << f.name;
      EXPECT_EQ(CallocHookLiveBlocks(), 0u) << f.name << ": a heap block from VwLocalUp was not freed";
      EXPECT_EQ(got.end, n <= 2 ? End::kNoReader : End::kDone) << f.name << " n=" << n;
    }
  }
}

TEST(Fault, NoReaderStillPreparesTheRoutineTable) {
  if (!CallocHookAvailable())
    GTEST_SKIP() << "the sanitizer owns calloc in this build; the Reader's heap faults run in the plain build";
  const kftest::Module& m = kftest::M();
  auto dummy = reinterpret_cast<SoRoutine>(m.helpers.SODummy);
  for (uint32_t n = 1; n <= 2; ++n) {
    Proc* proc = m.AllocProc();
    ASSERT_NE(proc, nullptr);
    kftest::MemoryStream stream(kftest::Bytes("P5 1 1 255\n\x01"));
    Reader* reader = reinterpret_cast<Reader*>(1);
    CallocHookArm(n);
    m.LocalUp(stream.hs(), &reader, proc);
    CallocHookDisarm();
    EXPECT_EQ(reader, nullptr) << "heap allocation " << n;
    EXPECT_EQ(CallocHookLiveBlocks(), 0u) << "heap allocation " << n;
    for (int slot = 0; slot < kSoSlots; ++slot) {
      SoRoutine want = slot == kVacantSlotA || slot == kVacantSlotB ? nullptr : dummy;
      EXPECT_EQ(proc->SoRtns[slot], want) << "slot " << slot;
    }
    uint8_t info[64] = {};
    EXPECT_EQ(m.StreamOpen(reader, kFileIdPgm, nullptr, info, proc), -1);
    EXPECT_TRUE(stream.calls.empty()) << "no Reader: nothing is read";
    HostStream* back = reinterpret_cast<HostStream*>(1);
    m.LocalDown(reader, &back);
    EXPECT_EQ(back, nullptr);
    m.FreeProc(proc);
  }
}

TEST(Fault, EachReadFailsInTurn) {
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (const auto& [hostName, host] : Hosts()) {
      for (uint32_t k = 1;; ++k) {
        Plan setup = host;
        setup.failReadAt = k;
        Outcome got = Decode(f.bytes, setup);
        ExpectHandled(got, ref, std::string(f.name) + ", " + hostName + ", read " + std::to_string(k) + " fails");
        if (!got.faultHit) break;
        // A read that fails ends the document: while pixels are read, with SoFail 31.
        EXPECT_TRUE(got.end == End::kOpenFailed || got.end == End::kFailed)
            << f.name << ", " << hostName << ", read " << k << ": " << got.Describe();
        ASSERT_LT(k, 10000u);
      }
    }
  }
}

TEST(Fault, EachSeekFailsInTurn) {
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (const auto& [hostName, host] : Hosts()) {
      for (uint32_t k = 1;; ++k) {
        Plan setup = host;
        setup.failSeekAt = k;
        Outcome got = Decode(f.bytes, setup);
        std::string what = std::string(f.name) + ", " + hostName + ", seek " + std::to_string(k) + " fails";
        ExpectHandled(got, ref, what);
        if (!got.faultHit) break;
        if (got.restoreAnswer == -1) {
          // The failed restore left the Reader empty at the saved offset: the next refill
          // reaches it again, and the document completes with the same lines.
          EXPECT_EQ(got.end, End::kDone) << what << ": " << got.Describe();
          EXPECT_EQ(got.lines.size(), ref.lines.size()) << what;
        } else {
          EXPECT_TRUE(got.end == End::kOpenFailed || got.end == End::kFailed) << what << ": " << got.Describe();
        }
        ASSERT_LT(k, 10000u);
      }
    }
  }
}

TEST(Fault, EachTellFailsInTurnWithoutEffectOnTheLines) {
  // A tell that writes nothing counts as position 0, so the refill seeks to where it
  // wants to read: the lines are the same.
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (const auto& [hostName, host] : Hosts()) {
      for (uint32_t k = 1;; ++k) {
        Plan setup = host;
        setup.failTellAt = k;
        Outcome got = Decode(f.bytes, setup);
        std::string what = std::string(f.name) + ", " + hostName + ", tell " + std::to_string(k) + " fails";
        ExpectHandled(got, ref, what);
        if (!got.faultHit) break;
        EXPECT_EQ(got.end, End::kDone) << what << ": " << got.Describe();
        EXPECT_EQ(got.lines.size(), ref.lines.size()) << what;
        ASSERT_LT(k, 10000u);
      }
    }
  }
}

TEST(Fault, ShortReadsSilentTellsAndEitherPairGiveTheSameLines) {
  for (const Fixture& f : Fixtures()) {
    Outcome ref = Reference(f);
    for (uint32_t perRead : {1u, 2u, 3u, 7u, 64u}) {
      for (int variant = 0; variant < 4; ++variant) {
        Plan setup;
        setup.maxPerRead = perRead;
        setup.tellWritesNothing = (variant & 1) != 0;
        setup.with64 = (variant & 2) == 0;
        setup.controlAnswer = variant == 3 ? 1 : 0;
        Outcome got = Decode(f.bytes, setup);
        std::string what = std::string(f.name) + ", reads of " + std::to_string(perRead) + ", variant " +
                           std::to_string(variant);
        ExpectHandled(got, ref, what);
        EXPECT_EQ(got.end, End::kDone) << what;
        EXPECT_EQ(got.lines.size(), ref.lines.size()) << what;
        if (setup.tellWritesNothing) {
          EXPECT_EQ(got.seeks, got.reads - 1) << what << ": a silent tell makes every later refill seek";
        }
      }
    }
  }
}

TEST(Fault, ReadFailureInsideACommentIsAnError) {
  // The read of the '9' fails. The comment must not end there as if the data went on:
  // the retried fetch would then read the rest of the comment as a sample.
  std::vector<uint8_t> file = kftest::Bytes("P2 1 1 255\n#9\n");
  Plan setup;
  setup.maxPerRead = 1;
  setup.failReadAt = 13;  // the byte at offset 12
  Outcome got = Decode(file, setup);
  ASSERT_TRUE(got.faultHit);
  EXPECT_TRUE(got.lines.empty()) << got.Describe();
  EXPECT_EQ(got.end, End::kFailed) << got.Describe();

  // In the header the same fault must fail the open instead of reading "9" as the width.
  std::vector<uint8_t> header = kftest::Bytes("P5\n#9 9\n1 1 255\nA");
  setup.failReadAt = 5;  // the byte at offset 4, the first '9'
  got = Decode(header, setup);
  ASSERT_TRUE(got.faultHit);
  EXPECT_EQ(got.end, End::kOpenFailed) << got.Describe();
}

// The stand-in core's own bookkeeping comes from the heap too: when there is no room for
// it, the allocation answers 0 and the core stays usable (a bookkeeping that threw
// std::bad_alloc through the library would leave its lock held, and every later call of
// every thread would wait forever).
TEST(Fault, TheCoreWithoutRoomForItsBookkeepingFailsTheAllocationAlone) {
  if (!CallocHookAvailable())
    GTEST_SKIP() << "the sanitizer owns calloc in this build; the heap faults run in the plain build";
  HostHandle warm = SYSNativeAlloc(8);  // the core's table exists from here on
  ASSERT_NE(warm, 0u);
  uint64_t handles = KfHostOutstandingHandles(), bytes = KfHostOutstandingBytes();
  CallocHookArm(1);
  HostHandle refused = SYSNativeAlloc(16);
  uint32_t calls = CallocHookDisarm();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(KfHostOutstandingHandles(), handles);
  EXPECT_EQ(KfHostOutstandingBytes(), bytes);
  HostHandle later = SYSNativeAlloc(16);
  ASSERT_NE(later, 0u);
  EXPECT_NE(SYSNativeLock(later), nullptr);
  SYSNativeUnlock(later);
  EXPECT_EQ(SYSNativeFree(later), 0);
  EXPECT_EQ(SYSNativeFree(warm), 0);
  EXPECT_EQ(KfHostOutstandingHandles(), handles - 1);
}

// The buffered reader, checked call by call against the scripted stream: what a refill
// asks of the host and in which order, end of data and failures and their retries, the
// choice of seek/tell pair, save and restore inside and outside the buffer, far offsets,
// and the buffer size that option 112 gives.
//
// Bytes are fetched through the exported iGetFirstNonWS on a Proc whose pReader is the
// Reader under test. The streams hold no separators and no '#', so each call is exactly
// one fetch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader/reader.h"
#include "tests/support/harness.h"

using namespace kftest;

namespace {

constexpr uint64_t k2GiB = 1ull << 31;
constexpr uint64_t k4GiB = 1ull << 32;

// Byte at stream offset k: 0x40..0x7C, never a separator or '#', and differing from its
// neighbours.
uint8_t At(uint64_t k) { return static_cast<uint8_t>(0x40 + k % 61); }
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = At(k);
  return out;
}

std::string Log(const MemoryStream& s) {
  std::string out;
  for (const StreamCall& c : s.calls) (out += out.empty() ? "" : " ") += Describe(c);
  return out;
}

// One Proc with a Reader over a scripted stream, attached the way an open attaches it.
struct Rig {
  MemoryStream stream;
  Proc* proc = nullptr;
  Reader* reader = nullptr;

  explicit Rig(std::vector<uint8_t> data, bool with64 = true) : stream(std::move(data), with64) {
    proc = M().AllocProc();
    if (proc == nullptr) return;
    M().LocalUp(stream.hs(), &reader, proc);
    proc->data.pReader = reader;
  }
  ~Rig() {
    HostStream* back = nullptr;
    if (reader != nullptr) M().LocalDown(reader, &back);
    if (proc != nullptr) M().FreeProc(proc);
  }
  Rig(const Rig&) = delete;

  int16_t Fetch() {
    return M().helpers.iGetFirstNonWS(proc);
  }
  uint32_t Tell() {
    EXPECT_EQ(M().StreamTell(nullptr, proc), 0);
    return proc->data.save.dwPosition;
  }
  int32_t SeekTo(uint32_t position) {
    SaveData block = {};
    block.dwPosition = position;
    M().SetData(&block, proc);
    return M().StreamSeek(nullptr, proc);
  }
  // Offset of the byte the next fetch yields, from the Reader's own fields.
  uint64_t Offset() const { return reader->qwBase + reader->dwFilled - static_cast<uint32_t>(reader->nLeft); }
  std::string State() const {
    return "nLeft " + std::to_string(reader->nLeft) + " dwFilled " + std::to_string(reader->dwFilled) +
           " qwBase " + std::to_string(reader->qwBase);
  }
  // Takes the log so far and starts a new one.
  std::string TakeLog() {
    std::string out = Log(stream);
    stream.calls.clear();
    return out;
  }
};

std::string St(int32_t nLeft, uint32_t filled, uint64_t base) {
  return "nLeft " + std::to_string(nLeft) + " dwFilled " + std::to_string(filled) + " qwBase " +
         std::to_string(base);
}

}  // namespace

TEST(Reader, NewReaderIsEmptyAndMadeWithoutStreamCalls) {
  Rig r(Pattern(10));
  ASSERT_NE(r.reader, nullptr);
  EXPECT_EQ(r.State(), St(0, 0, 0));
  EXPECT_EQ(r.reader->pNext, nullptr);
  EXPECT_EQ(r.reader->pStream, r.stream.hs());
  ASSERT_NE(r.reader->pBuffer, nullptr);
  EXPECT_EQ(r.reader->dwSize, 2048u);
  for (uint32_t k = 0; k < r.reader->dwSize; ++k) ASSERT_EQ(r.reader->pBuffer[k], 0) << k;
  EXPECT_EQ(r.TakeLog(), "");
  EXPECT_EQ(r.Tell(), 0u);
}

TEST(Reader, EmptyStreamEndsAndRetriesAtTheSameOffset) {
  Rig r({});
  ASSERT_NE(r.reader, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 read(2048)->0/0");
    EXPECT_EQ(r.State(), St(0, 0, 0));
    EXPECT_EQ(r.Tell(), 0u);
  }
}

TEST(Reader, FiveByteStreamFillsOnceThenEnds) {
  Rig r(Pattern(5));
  ASSERT_NE(r.reader, nullptr);
  EXPECT_EQ(r.Fetch(), At(0));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 read(2048)->5/0");
  EXPECT_EQ(r.Tell(), 1u);
  for (uint32_t k = 1; k < 5; ++k) {
    EXPECT_EQ(r.Fetch(), At(k));
    EXPECT_EQ(r.Tell(), k + 1);
  }
  EXPECT_EQ(r.TakeLog(), "") << "fetches from the buffer called the host";
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->5/0 read(2048)->0/0");
  EXPECT_EQ(r.State(), St(0, 0, 5));
  EXPECT_EQ(r.Tell(), 5u);
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->5/0 read(2048)->0/0");
}

TEST(Reader, ShortReadsGoOnRightAfterTheirBytes) {
  for (bool with64 : {true, false}) {
    SCOPED_TRACE(with64 ? "64-bit pair" : "32-bit pair");
    Rig r(Pattern(10), with64);
    ASSERT_NE(r.reader, nullptr);
    r.stream.maxPerRead = 3;
    const std::string tell = with64 ? "tell64" : "tell";
    for (uint64_t k = 0; k < 10; ++k) {
      ASSERT_EQ(r.Fetch(), At(k)) << "offset " << k;
      std::string expected = k % 3 != 0 ? ""
                             : "control(24)->0/0 " + tell + "(0)->" + std::to_string(k) + "/0 read(2048)->" +
                                   std::to_string(k < 9 ? 3 : 1) + "/0";
      EXPECT_EQ(r.TakeLog(), expected) << "offset " << k;
      EXPECT_EQ(r.reader->qwBase, k / 3 * 3);
    }
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->10/0 read(2048)->0/0");
  }
}

TEST(Reader, FailedReadIsRetriedAtTheSameOffset) {
  Rig r(Pattern(10));
  ASSERT_NE(r.reader, nullptr);
  r.stream.maxPerRead = 4;
  r.stream.failReadAt = 2;
  for (uint64_t k = 0; k < 4; ++k) ASSERT_EQ(r.Fetch(), At(k));
  r.TakeLog();
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4/0 read(2048)->0/1");
  EXPECT_EQ(r.State(), St(0, 0, 4));
  EXPECT_EQ(r.Tell(), 4u);
  // The stream stayed where it was: the retry reads with no seek.
  EXPECT_EQ(r.Fetch(), At(4));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4/0 read(2048)->4/0");
}

TEST(Reader, RetryAfterTheHostMovedTheStreamSeeksBackFirst) {
  for (bool with64 : {true, false}) {
    SCOPED_TRACE(with64 ? "64-bit pair" : "32-bit pair");
    Rig r(Pattern(10), with64);
    ASSERT_NE(r.reader, nullptr);
    const std::string tell = with64 ? "tell64" : "tell", seek = with64 ? "seek64" : "seek";
    r.stream.failReadAt = 1;
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->0/0 read(2048)->0/1");
    r.stream.offset = 7;  // the host moved its stream in between
    EXPECT_EQ(r.Fetch(), At(0));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->7/0 " + seek + "(0)->0/0 read(2048)->10/0");
  }
}

TEST(Reader, StreamStandingElsewhereIsSoughtToTheStart) {
  Rig r(Pattern(200));
  ASSERT_NE(r.reader, nullptr);
  r.stream.offset = 100;
  EXPECT_EQ(r.Fetch(), At(0));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->100/0 seek64(0)->0/0 read(2048)->200/0");
}

TEST(Reader, ControlAnswerAndPointersChooseThePair) {
  enum Ptrs { kBoth, kNoSeek64, kNoTell64, kNone };
  struct Case {
    const char* name;
    int32_t control;
    Ptrs ptrs;
    const char* log;
  } cases[] = {
      {"answer 1, both set", 1, kBoth, "control(24)->0/1 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer -1, both set", -1, kBoth, "control(24)->0/-1 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer 0x100, both set", 0x100, kBoth, "control(24)->0/256 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer 0, no seek64", 0, kNoSeek64, "control(24)->0/0 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer 0, no tell64", 0, kNoTell64, "control(24)->0/0 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer 0, neither", 0, kNone, "control(24)->0/0 tell(0)->100/0 seek(0)->0/0 read(2048)->200/0"},
      {"answer 0, both set", 0, kBoth, "control(24)->0/0 tell64(0)->100/0 seek64(0)->0/0 read(2048)->200/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Pattern(200));
    ASSERT_NE(r.reader, nullptr);
    if (c.ptrs == kNoSeek64 || c.ptrs == kNone) r.stream.base.pfnSeek64 = nullptr;
    if (c.ptrs == kNoTell64 || c.ptrs == kNone) r.stream.base.pfnTell64 = nullptr;
    r.stream.controlAnswer = c.control;
    r.stream.offset = 100;
    EXPECT_EQ(r.Fetch(), At(0));
    EXPECT_EQ(r.TakeLog(), c.log);
  }
}

TEST(Reader, FailedSeekMakesNoRead) {
  for (bool with64 : {true, false}) {
    SCOPED_TRACE(with64 ? "64-bit pair" : "32-bit pair");
    Rig r(Pattern(10), with64);
    ASSERT_NE(r.reader, nullptr);
    const std::string tell = with64 ? "tell64" : "tell", seek = with64 ? "seek64" : "seek";
    r.stream.offset = 100;
    r.stream.failSeekAt = 1;
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->100/0 " + seek + "(0)->0/1");
    EXPECT_EQ(r.State(), St(0, 0, 0));
    EXPECT_EQ(r.Fetch(), At(0));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->100/0 " + seek + "(0)->0/0 read(2048)->10/0");
  }
}

TEST(Reader, TellThatWritesNothingCountsAsZero) {
  for (bool with64 : {true, false}) {
    SCOPED_TRACE(with64 ? "64-bit pair" : "32-bit pair");
    Rig r(Pattern(10), with64);
    ASSERT_NE(r.reader, nullptr);
    const std::string tell = with64 ? "tell64" : "tell", seek = with64 ? "seek64" : "seek";
    r.stream.tellWritesNothing = true;
    r.stream.maxPerRead = 5;
    r.stream.offset = 0;
    EXPECT_EQ(r.Fetch(), At(0));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->0/0 read(2048)->5/0");
    for (int k = 1; k < 5; ++k) r.Fetch();
    // The stream really is at 5, but the tell said nothing: position 0, so a seek to 5.
    EXPECT_EQ(r.Fetch(), At(5));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 " + tell + "(0)->0/0 " + seek + "(5)->0/0 read(2048)->5/0");
  }
}

TEST(Reader, EveryByteValueComesThroughAndOnlyAMissingByteIsMinusOne) {
  // 0xFF first (as the first byte of a refill) and again from the buffer, and 0x00.
  Rig r(FromHex("FF FF 00 FF"));
  ASSERT_NE(r.reader, nullptr);
  r.stream.maxPerRead = 3;
  EXPECT_EQ(r.Fetch(), 255);
  EXPECT_EQ(r.Fetch(), 255);
  EXPECT_EQ(r.Fetch(), 0);
  EXPECT_EQ(r.Fetch(), 255);  // first byte of the second refill
  EXPECT_EQ(r.Fetch(), -1);
}

TEST(Reader, RestoreMovesInsideTheBufferOrSeeksOutside) {
  struct Case {
    const char* name;
    uint64_t fetched;  // bytes fetched before the restore (buffer of 2048 over 3000 bytes)
    uint32_t position;
    bool failSeek;
    int32_t answer;
    const char* seekLog;  // the restore's own host calls
    std::string state;    // right after the restore
    const char* nextLog;  // the next fetch's host calls
  } cases[] = {
      {"inside", 1, 100, false, 0, "", St(1948, 2048, 0), ""},
      {"at the buffer's start", 1, 0, false, 0, "", St(2048, 2048, 0), ""},
      {"last byte of the buffer", 1, 2047, false, 0, "", St(1, 2048, 0), ""},
      {"at the buffer's end", 1, 2048, false, 0, "seek(2048)->0/0", St(0, 0, 2048),
       "control(24)->0/0 tell64(0)->2048/0 read(2048)->952/0"},
      {"beyond the end", 1, 2500, false, 0, "seek(2500)->0/0", St(0, 0, 2500),
       "control(24)->0/0 tell64(0)->2500/0 read(2048)->500/0"},
      {"below the buffer", 2049, 5, false, 0, "seek(5)->0/0", St(0, 0, 5),
       "control(24)->0/0 tell64(0)->5/0 read(2048)->2048/0"},
      {"inside the second buffer", 2049, 2900, false, 0, "", St(100, 952, 2048), ""},
      {"failed seek", 1, 2500, true, -1, "seek(2500)->0/1", St(0, 0, 2500),
       "control(24)->0/0 tell64(0)->2048/0 seek64(2500)->0/0 read(2048)->500/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Pattern(3000));
    ASSERT_NE(r.reader, nullptr);
    for (uint64_t k = 0; k < c.fetched; ++k) ASSERT_EQ(r.Fetch(), At(k));
    r.TakeLog();
    r.stream.seeks = 0;
    r.stream.failSeekAt = c.failSeek ? 1 : 0;
    EXPECT_EQ(r.SeekTo(c.position), c.answer);
    EXPECT_EQ(r.TakeLog(), c.seekLog);
    EXPECT_EQ(r.State(), c.state);
    EXPECT_EQ(r.Tell(), c.position);
    EXPECT_EQ(r.Fetch(), At(c.position));
    EXPECT_EQ(r.TakeLog(), c.nextLog);
  }
}

TEST(Reader, RestoreUsesTheNarrowSeekWhateverControlAnswers) {
  for (int32_t control : {0, 1}) {
    SCOPED_TRACE("control answers " + std::to_string(control));
    Rig r(Pattern(3000));
    ASSERT_NE(r.reader, nullptr);
    r.stream.controlAnswer = control;
    r.Fetch();
    r.TakeLog();
    EXPECT_EQ(r.SeekTo(2600), 0);
    EXPECT_EQ(r.TakeLog(), "seek(2600)->0/0");
  }
}

TEST(Reader, RestoreToTwoGiBWithTheWidePair) {
  // The stream's bytes start at 2^31; below that it reads zeros.
  Rig r(Pattern(64));
  ASSERT_NE(r.reader, nullptr);
  r.stream.placedAt = k2GiB;
  EXPECT_EQ(r.Fetch(), 0);  // offset 0 of the stream
  r.TakeLog();
  EXPECT_EQ(r.SeekTo(static_cast<uint32_t>(k2GiB)), 0);
  EXPECT_EQ(r.TakeLog(), "seek(2147483648)->0/0");
  EXPECT_EQ(r.reader->qwBase, k2GiB);
  EXPECT_EQ(r.Fetch(), At(0));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->2147483648/0 read(2048)->64/0");
  EXPECT_EQ(r.Tell(), k2GiB + 1);
}

TEST(Reader, NarrowPairRefusesOffsetsFromFourGiB) {
  // Reach 2^32 - 16 by a restore, read the 16 bytes below 2^32 on the wide pair, then ask
  // for the next buffer on the narrow pair.
  Rig r(Pattern(32));
  ASSERT_NE(r.reader, nullptr);
  r.stream.placedAt = k4GiB - 16;
  r.stream.maxPerRead = 16;
  EXPECT_EQ(r.SeekTo(static_cast<uint32_t>(k4GiB - 16)), 0);
  for (uint64_t k = 0; k < 16; ++k) ASSERT_EQ(r.Fetch(), At(k));
  r.TakeLog();
  EXPECT_EQ(r.Offset(), k4GiB);
  r.stream.controlAnswer = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/1") << "a cut offset was sought or read";
    EXPECT_EQ(r.State(), St(0, 0, k4GiB));
  }
  // The saved position is the offset cut to 32 bits.
  EXPECT_EQ(r.Tell(), 0u);
  // Without 64-bit pointers the same holds.
  r.stream.controlAnswer = 0;
  r.stream.SetWide(false);
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0");
  // Back on the wide pair the bytes from 2^32 on are read.
  r.stream.SetWide(true);
  EXPECT_EQ(r.Fetch(), At(16));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294967296/0 read(2048)->16/0");
}

TEST(Reader, RestoreAboveFourGiBGoesOnFromTheHostsWidePosition) {
  // The stream holds its bytes again from 2^32 on, and its 32-bit seek goes to the copy, as
  // a host with files above 4 GiB maps a restore. The refill after a restore takes the
  // offset from the 64-bit tell when its low 32 bits agree, and never seeks the 32-bit value
  // through the 64-bit seek.
  Rig r(Pattern(3000));
  ASSERT_NE(r.reader, nullptr);
  r.stream.aliasAt = k4GiB;
  EXPECT_EQ(r.Fetch(), At(0));
  r.TakeLog();
  EXPECT_EQ(r.SeekTo(2500), 0);
  EXPECT_EQ(r.TakeLog(), "seek(2500)->0/0");
  EXPECT_EQ(r.Fetch(), At(2500));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294969796/0 read(2048)->500/0");
  EXPECT_EQ(r.State(), St(499, 500, k4GiB + 2500));
  EXPECT_EQ(r.Tell(), 2501u);
  // A restore whose seek fails leaves the host above 4 GiB elsewhere: the refill reaches
  // the point again with the 32-bit seek, and the one after it learns the full offset.
  r.stream.seeks = 0;
  r.stream.failSeekAt = 1;
  EXPECT_EQ(r.SeekTo(100), -1);
  EXPECT_EQ(r.TakeLog(), "seek(100)->0/1");
  // When that seek fails too, the refill reads nothing and fails; the next one seeks again.
  r.stream.seeks = 0;
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294970296/0 seek(100)->0/1");
  EXPECT_EQ(r.State(), St(0, 0, 100));
  EXPECT_EQ(r.Fetch(), At(100));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294970296/0 seek(100)->0/0 read(2048)->2048/0");
  EXPECT_EQ(r.State(), St(2047, 2048, 100));
  for (uint64_t k = 101; k < 2148; ++k) ASSERT_EQ(r.Fetch(), At(k));
  EXPECT_EQ(r.Fetch(), At(2148));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294969444/0 read(2048)->852/0");
  EXPECT_EQ(r.State(), St(851, 852, k4GiB + 2148));
  // Below 4 GiB the 32-bit value is the offset: a failed restore is retried with the
  // 64-bit seek, as before.
  Rig low(Pattern(3000));
  ASSERT_NE(low.reader, nullptr);
  low.Fetch();
  low.stream.failSeekAt = 1;
  EXPECT_EQ(low.SeekTo(2500), -1);
  low.TakeLog();
  EXPECT_EQ(low.Fetch(), At(2500));
  EXPECT_EQ(low.TakeLog(), "control(24)->0/0 tell64(0)->2048/0 seek64(2500)->0/0 read(2048)->500/0");
}

TEST(Reader, RestoreWithATellThatWritesNothing) {
  // The restore's offset, 16 bytes below 4 GiB, is known by its low 32 bits only, and the
  // 64-bit tell says nothing: the refill reaches it again with the 32-bit seek, as the
  // restore did (a 64-bit seek to the 32-bit value would be a guess). When that seek fails
  // the refill reads nothing and fails; the next one seeks again.
  Rig r(Pattern(32));
  ASSERT_NE(r.reader, nullptr);
  r.stream.placedAt = k4GiB - 16;
  r.stream.maxPerRead = 16;
  r.stream.tellWritesNothing = true;
  EXPECT_EQ(r.SeekTo(static_cast<uint32_t>(k4GiB - 16)), 0);
  EXPECT_EQ(r.TakeLog(), "seek(4294967280)->0/0");
  r.stream.seeks = 0;
  r.stream.failSeekAt = 1;
  EXPECT_EQ(r.Fetch(), -1);
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 seek(4294967280)->0/1");
  EXPECT_EQ(r.State(), St(0, 0, k4GiB - 16));
  EXPECT_EQ(r.Fetch(), At(0));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 seek(4294967280)->0/0 read(2048)->16/0");
  for (uint64_t k = 1; k < 16; ++k) ASSERT_EQ(r.Fetch(), At(k));
  // From 4 GiB on, no seek is known to reach the bytes the restore's low value leads to:
  // the refill fails without a seek or a read, however often it is asked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0");
    EXPECT_EQ(r.State(), St(0, 0, k4GiB));
  }
  // Once the tell writes, the position it gives has the low bits wanted: decoding goes on.
  r.stream.tellWritesNothing = false;
  EXPECT_EQ(r.Fetch(), At(16));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->4294967296/0 read(2048)->16/0");
}

TEST(Reader, NarrowTellIsComparedZeroExtended) {
  // The last offset the narrow pair can name: a tell of 0xFFFFFFFF is that offset, so the
  // refill reads without seeking.
  Rig r(Pattern(8));
  ASSERT_NE(r.reader, nullptr);
  r.stream.placedAt = k4GiB - 4;
  r.stream.controlAnswer = 1;
  EXPECT_EQ(r.SeekTo(0xFFFFFFFFu), 0);
  r.TakeLog();
  EXPECT_EQ(r.Fetch(), At(3));
  EXPECT_EQ(r.TakeLog(), "control(24)->0/1 tell(0)->4294967295/0 read(2048)->5/0");
}

TEST(Reader, SaveFetchRestoreGivesTheSameByte) {
  struct Case {
    uint32_t perRead;   // bytes per host read
    uint64_t before;    // fetches before the save
    uint64_t after;     // fetches between save and restore
  } cases[] = {
      {UINT32_MAX, 0, 1},   {UINT32_MAX, 10, 100}, {UINT32_MAX, 2047, 1}, {UINT32_MAX, 2047, 2},
      {UINT32_MAX, 2048, 5}, {UINT32_MAX, 100, 3000}, {7, 0, 50},         {7, 6, 1},
      {7, 13, 8},           {1, 3, 4},             {2048, 2040, 20},    {300, 599, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("per read " + std::to_string(c.perRead) + ", before " + std::to_string(c.before) +
                 ", after " + std::to_string(c.after));
    Rig r(Pattern(5000));
    ASSERT_NE(r.reader, nullptr);
    r.stream.maxPerRead = c.perRead;
    for (uint64_t k = 0; k < c.before; ++k) ASSERT_EQ(r.Fetch(), At(k));
    uint32_t saved = r.Tell();
    EXPECT_EQ(saved, c.before);
    SaveData block;
    M().GetData(&block, r.proc);
    int16_t first = r.Fetch();
    EXPECT_EQ(first, At(c.before));
    for (uint64_t k = 1; k < c.after; ++k) ASSERT_EQ(r.Fetch(), At(c.before + k));
    M().SetData(&block, r.proc);
    EXPECT_EQ(M().StreamSeek(nullptr, r.proc), 0);
    EXPECT_EQ(r.Fetch(), first);
    EXPECT_EQ(r.Fetch(), At(c.before + 1));
  }
}

TEST(Reader, BufferSizeFromOption112) {
  struct Case {
    const char* name;
    bool set;
    uint32_t kib;
    uint32_t size;  // dwSize, also what every read asks
  } cases[] = {
      {"not available", false, 0, 2048},
      {"4 KiB", true, 4, 4096},
      {"1 KiB", true, 1, 1024},
      {"2 KiB", true, 2, 2048},
      {"64 KiB", true, 64, 65536},
      {"2 GiB: default", true, 2097152, 2048},
      {"multiplication wraps to 0: default", true, 4194304, 2048},
      {"multiplication wraps to 1024: default", true, 4194305, 2048},
      {"largest value: default", true, 0xFFFFFFFFu, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) KfHostSetOption112(c.kib);
    else KfHostClearOption112();
    Rig r(Pattern(140000));
    ASSERT_NE(r.reader, nullptr);
    EXPECT_EQ(r.reader->dwSize, c.size);
    EXPECT_EQ(r.Fetch(), At(0));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 read(" + std::to_string(c.size) + ")->" +
                               std::to_string(c.size) + "/0");
    for (uint32_t k = 1; k <= c.size; ++k) ASSERT_EQ(r.Fetch(), At(k));
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->" + std::to_string(c.size) + "/0 read(" +
                               std::to_string(c.size) + ")->" + std::to_string(c.size) + "/0");
    KfHostClearOption112();
  }
}

TEST(Reader, ZeroKiBGivesAnEmptyBufferAndEveryFetchFails) {
  KfHostSetOption112(0);
  Rig r(Pattern(10));
  ASSERT_NE(r.reader, nullptr) << "a zero-byte buffer was taken for a failed allocation";
  EXPECT_EQ(r.reader->dwSize, 0u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(r.Fetch(), -1);
    EXPECT_EQ(r.TakeLog(), "control(24)->0/0 tell64(0)->0/0 read(0)->0/0");
    EXPECT_EQ(r.State(), St(0, 0, 0));
  }
}

TEST(Reader, LocalDownHandsBackTheStreamAndCallsNothing) {
  MemoryStream stream(Pattern(10));
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  Reader* reader = nullptr;
  M().LocalUp(stream.hs(), &reader, proc);
  ASSERT_NE(reader, nullptr);
  proc->data.pReader = reader;
  M().helpers.iGetFirstNonWS(proc);
  stream.calls.clear();
  HostStream* back = nullptr;
  M().LocalDown(reader, &back);
  EXPECT_EQ(back, stream.hs());
  EXPECT_TRUE(stream.calls.empty()) << Log(stream);
  M().FreeProc(proc);
}

TEST(Reader, NoReaderAnswersAsDecided) {
  // VwLocalDown with no Reader hands back no stream.
  HostStream marker{};
  HostStream* back = &marker;
  M().LocalDown(nullptr, &back);
  EXPECT_EQ(back, nullptr);

  // Before any open pReader is null: tell and seek answer -1 and touch nothing.
  Rig r(Pattern(10));
  ASSERT_NE(r.reader, nullptr);
  r.proc->data.pReader = nullptr;
  const std::vector<uint8_t> block = FromHex("10 00 00 00 03 00 AA BB");
  M().SetData(block.data(), r.proc);
  EXPECT_EQ(M().StreamTell(nullptr, r.proc), -1);
  EXPECT_EQ(M().StreamSeek(nullptr, r.proc), -1);
  uint8_t out[8];
  M().GetData(out, r.proc);
  EXPECT_EQ(Hex({out, out + 8}), "10 00 00 00 03 00 AA BB");
  EXPECT_EQ(r.TakeLog(), "");
  EXPECT_EQ(r.State(), St(0, 0, 0));
  r.proc->data.pReader = r.reader;
}

TEST(Reader, OpenAttachesTheReaderWithoutResettingIt) {
  // The host's way in: the open's first fetch makes the first refill.
  Document doc(Cat(Bytes("P5\n2 1\n255\n"), FromHex("FF 00")));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  EXPECT_EQ(doc.proc->data.pReader, doc.reader);
  EXPECT_EQ(Log(doc.stream), "control(24)->0/0 tell64(0)->0/0 read(2048)->13/0");
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  EXPECT_EQ(doc.proc->data.save.dwPosition, 11u);
}

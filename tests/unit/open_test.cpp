// Opening, declaring the section and closing: the identifier check before anything is
// touched, the FileInfo, the line buffer and its size, the RasterHeader and its flags, the
// order of unlock and free at close, and the refusals of images the decoder cannot serve.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

// The FileInfo checks look for this fill byte, so a write that happened to store 0xEE would go
// unnoticed.
constexpr uint8_t kUntouched = 0xEE;

// Copies the host's call record by asking for index 0, 1, 2 and so on until KfHostCallAt answers
// 0. The copy is the test's own, so a later KfHostClearCalls does not empty it.
std::vector<KfHostCall> HostCalls() {
  std::vector<KfHostCall> calls;
  KfHostCall call;
  for (uint32_t k = 0; KfHostCallAt(k, &call) != 0; ++k) calls.push_back(call);
  return calls;
}

int CountOp(const std::vector<KfHostCall>& calls, KfHostOp op) {
  int count = 0;
  for (const KfHostCall& call : calls) count += call.op == op ? 1 : 0;
  return count;
}

// True only if each of the size bytes still holds the fill value; a size of 0 gives true. Callers
// pass an offset pointer to check the gaps between written fields.
bool Untouched(const uint8_t* info, size_t size) {
  for (size_t k = 0; k < size; ++k)
    if (info[k] != kUntouched) return false;
  return true;
}

// ---------------------------------------------------------------- identifier check
TEST(Open, ForeignIdentifierTouchesNothing) {
  // Besides two positive ids, the list takes zero, -1 and both ends of int16_t, so a check that
  // drops the sign or tests only one side of a range is caught.
  for (int16_t id : {int16_t{1587}, int16_t{1591}, int16_t{0}, int16_t{-1}, int16_t{-32768}, int16_t{32767}}) {
    Document doc(Bytes("P5 1 1 255\n\x01"));
    ASSERT_TRUE(doc.Up());
    ProcData& d = doc.proc->data;
    // Nonzero values go in first, because clearing a ProcData that was already zero would not show
    // in the memcmp. They prove that the identifier is checked before the open resets anything.
    d.save.dwPosition = 0x1234;
    d.save.wLine = 7;
    d.nError = 3;
    d.dwType = 9;
    d.dwWidth = 77;
    d.wFileId = 42;
    ProcData before;
    // A byte copy rather than an assignment: memcmp also compares padding, which a struct
    // assignment need not carry over.
    std::memcpy(&before, &d, sizeof before);
    // Setting up the document may call the host as well; clearing here leaves only the calls of
    // the open to be counted.
    KfHostClearCalls();
    EXPECT_EQ(doc.Open(id), -1) << id;
    EXPECT_EQ(0, std::memcmp(&before, &d, sizeof before)) << "ProcData changed for " << id;
    EXPECT_TRUE(doc.stream.calls.empty()) << "the stream was used for " << id;
    EXPECT_TRUE(Untouched(doc.fileInfo, sizeof doc.fileInfo));
    EXPECT_TRUE(doc.recorder.calls.empty());
    EXPECT_EQ(KfHostCallCount(), 0u);
  }
}

TEST(Open, NullReaderTouchesNothing) {
  Document doc(Bytes("P5 1 1 255\n\x01"));
  ASSERT_TRUE(doc.Up());
  ProcData& d = doc.proc->data;
  d.dwWidth = 77;
  d.save.wLine = 5;
  ProcData before;
  std::memcpy(&before, &d, sizeof before);
  KfHostClearCalls();
  // The identifier, FileInfo and Proc are all good here, so the refusal comes from the missing
  // reader and not from the identifier check.
  EXPECT_EQ(M().StreamOpen(nullptr, kFileIdPgm, nullptr, doc.fileInfo, doc.proc), -1);
  EXPECT_EQ(0, std::memcmp(&before, &d, sizeof before));
  EXPECT_TRUE(doc.stream.calls.empty());
  EXPECT_TRUE(Untouched(doc.fileInfo, sizeof doc.fileInfo));
  EXPECT_EQ(KfHostCallCount(), 0u);
}

TEST(Open, WrongFormatReportsNothingAndAllocatesNothing) {
  Document doc(Bytes("P5 3 2 255\n\x01\x02\x03\x04\x05\x06"));
  ASSERT_TRUE(doc.Up());
  KfHostClearCalls();
  EXPECT_EQ(doc.Open(kFileIdPbm), -1);
  // A known magic under the wrong identifier is refused silently, whereas an unknown magic is
  // reported through the fail routine, as BadMagicFailsOnceWithCode9 shows.
  EXPECT_TRUE(doc.recorder.calls.empty());
  EXPECT_TRUE(Untouched(doc.fileInfo, sizeof doc.fileInfo));
  EXPECT_EQ(KfHostCallCount(), 0u) << "no SYSNativeAlloc, nor any other host memory call";
  EXPECT_EQ(doc.proc->data.hLine, 0u);
}

// The failed open read the header: the same Reader cannot be opened again under the
// right identifier, and a new Reader can.
TEST(Open, WrongFormatLeavesTheReaderPastTheHeader) {
  Document doc(Bytes("P5 3 2 255\n\x01\x02\x03\x04\x05\x06"));
  ASSERT_TRUE(doc.Up());
  EXPECT_EQ(doc.Open(kFileIdPbm), -1);
  // The identifier is right this time, but the reader now stands on the sample bytes 01 02 03,
  // where the open finds no magic.
  EXPECT_EQ(doc.Open(kFileIdPgm), -1);
  HostStream* back = nullptr;
  M().LocalDown(doc.reader, &back);
  doc.reader = nullptr;
  // The new reader is made on the same host stream. The open below can succeed only if that reader
  // starts at the magic again and not where the old one stopped.
  M().LocalUp(doc.stream.hs(), &doc.reader, doc.proc);
  ASSERT_NE(doc.reader, nullptr);
  doc.recorder.Install(M(), doc.proc);
  EXPECT_EQ(doc.Open(kFileIdPgm), 0);
}

// Two images in one stream: after the first is read and closed, the next open on the same
// Proc and Reader reads on where the first image ended.
TEST(Open, SecondImageOfAStreamOpensWhereTheFirstEnded) {
  Document doc(Bytes("P5 2 1 255\n\x01\x02\nP2 1 2 9\n3 9"));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.ReadAll(), 0);
  // Closing has to come before the next open, which clears ProcData and with it hLine; the handle
  // of the first line buffer would otherwise be lost.
  EXPECT_EQ(doc.Close(), 0);
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.ReadAll(), 0);
  // The type is the digit of the magic: 5 for the first image, 2 for this one, so the value shows
  // that the second header was really read.
  EXPECT_EQ(doc.proc->data.dwType, 2u);
  // Samples are scaled from 0..9 to 0..15: 3 * 15 / 9 = 5 gives 50 and 9 * 15 / 9 = 15 gives F0.
  // With one sample to a line, the low half of each byte stays 0.
  EXPECT_EQ(doc.LinesHex(), "01 02|50|F0");  // maximum value 9: 4-bit samples, high half first
}

TEST(Open, BadMagicFailsOnceWithCode9) {
  Document doc(Bytes("P7 3 2 255\n"));
  ASSERT_TRUE(doc.Up());
  KfHostClearCalls();
  EXPECT_EQ(doc.Open(kFileIdPbm), -1);
  EXPECT_EQ(doc.recorder.fails, std::vector<intptr_t>{kFailNotAnImage});
  EXPECT_EQ(doc.recorder.calls.size(), 1u);
  EXPECT_EQ(KfHostCallCount(), 0u);
}

// A successful open writes bytes 0..7 and 24..27 of the FileInfo and nothing else.
TEST(Open, FillsFileInfo) {
  struct {
    const char* data;
    int16_t id;
    const char* name;
  } cases[] = {{"P2 2 1 255\n1 2\n", kFileIdPgm, "Pgm"},
               {"P5 2 1 255\n\x01\x02", kFileIdPgm, "Pgm"},
               {"P1 2 1\n10", kFileIdPbm, "Pbm"},
               {"P4 2 1\n\x80", kFileIdPbm, "Pbm"},
               {"P3 1 1 255\n1 2 3\n", kFileIdPpm, "Ppm"},
               {"P6 1 1 255\n\x01\x02\x03", kFileIdPpm, "Ppm"}};
  for (const auto& c : cases) {
    Document doc(Bytes(c.data));
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(c.id), 0) << c.data;
    EXPECT_EQ(Hex({doc.fileInfo, doc.fileInfo + 8}), "04 00 00 00 00 01 03 00") << c.data;
    // Four bytes are compared for a three-letter name, so the terminating zero at byte 27 is
    // checked too.
    EXPECT_EQ(0, std::memcmp(doc.fileInfo + 24, c.name, 4)) << c.data;
    EXPECT_TRUE(Untouched(doc.fileInfo + 8, 16)) << c.data;
    EXPECT_TRUE(Untouched(doc.fileInfo + 28, sizeof doc.fileInfo - 28)) << c.data;
    const ProcData& d = doc.proc->data;
    EXPECT_EQ(d.wFileId, static_cast<uint16_t>(c.id));
    EXPECT_EQ(d.save.wLine, 0u);
    EXPECT_EQ(d.save.dwPosition, 0u);
    EXPECT_EQ(d.nError, 0);
    EXPECT_NE(d.hLine, 0u);
    EXPECT_NE(d.pLine, nullptr);
    EXPECT_EQ(doc.Close(), 0);
  }
}

// An open clears ProcData whole, even after a document was decoded on the same Proc.
TEST(Open, ReopenStartsAfresh) {
  Document doc(Bytes("P5 2 2 255\n\x01\x02\x03\x04"));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.ReadAll(), 0);
  EXPECT_EQ(doc.Close(), 0);
  M().StreamTell(nullptr, doc.proc);
  // Set by hand so that the zeros checked after the open must come from its clearing and not from
  // values that were zero all along.
  doc.proc->data.nError = 1;
  doc.proc->data.save.wSpare = 9;
  // This open fails for lack of data and still leaves a cleared ProcData, so the clearing happens
  // after the identifier and reader checks but before the header is read.
  ASSERT_EQ(doc.Open(kFileIdPgm), -1) << "the reader stands at the end of the data";
  EXPECT_EQ(doc.proc->data.save.wLine, 0u);
  EXPECT_EQ(doc.proc->data.save.wSpare, 0u);
  EXPECT_EQ(doc.proc->data.save.dwPosition, 0u);
}

// ---------------------------------------------------------------- line layout and section
struct LayoutCase {
  const char* data;
  int16_t id;
  uint32_t bytesPerLine;
  // All ones over the bits of one sample: 1 bit gives 0x01, 4 bits 0x0F, 8 bits 0xFF.
  uint8_t mask;
  // Bits of one sample, while bitsPerPixel below covers the whole pixel: a Ppm has 8 here and 24
  // there.
  uint16_t bits;
  uint32_t flags;
  uint32_t bitsPerPixel;
};

TEST(Section, LayoutAndHeader) {
  // Lines are rounded up to whole bytes: 9 pixels of 1 bit take 2, and 5 of 4 bits are 20 bits and
  // take 3. For Pgm the maximum value picks the depth, with 0 and 1 both giving 1 bit. Ppm keeps 8
  // bits a sample whether the maximum is 1 or 65535, so 5 pixels take 15 bytes.
  const LayoutCase cases[] = {
      {"P4 9 1\n", kFileIdPbm, 2, 0x01, 1, 0x44, 1},
      {"P1 8 1\n00000000", kFileIdPbm, 1, 0x01, 1, 0x44, 1},
      {"P1 0 1\n", kFileIdPbm, 0, 0x01, 1, 0x44, 1},
      {"P5 5 1 15\n", kFileIdPgm, 3, 0x0F, 4, 0x02, 4},
      {"P2 17 1 1\n00000000000000000", kFileIdPgm, 3, 0x01, 1, 0x04, 1},
      {"P5 3 1 0\n", kFileIdPgm, 1, 0x01, 1, 0x04, 1},
      {"P2 3 1 255\n0 0 0\n", kFileIdPgm, 3, 0xFF, 8, 0x02, 8},
      {"P5 70000 1 255\n", kFileIdPgm, 70000, 0xFF, 8, 0x02, 8},
      {"P6 5 1 255\n", kFileIdPpm, 15, 0xFF, 8, 0x10, 24},
      {"P3 5 1 1\n", kFileIdPpm, 15, 0xFF, 8, 0x10, 24},
      {"P6 5 1 65535\n", kFileIdPpm, 15, 0xFF, 8, 0x10, 24},
  };
  for (const LayoutCase& c : cases) {
    Document doc(Bytes(c.data));
    ASSERT_TRUE(doc.Up());
    KfHostReset();
    ASSERT_EQ(doc.Open(c.id), 0) << c.data;
    const ProcData& d = doc.proc->data;
    EXPECT_EQ(d.dwBytesPerLine, c.bytesPerLine) << c.data;
    EXPECT_EQ(d.bMask, c.mask) << c.data;
    EXPECT_EQ(d.wBits, c.bits) << c.data;
    EXPECT_EQ(KfHostLargestAlloc(), c.bytesPerLine) << c.data << ": open asks for one line, no more";
    std::vector<KfHostCall> calls = HostCalls();
    // Width 0 follows the same path: the open asks for 0 bytes and still allocates and locks a
    // handle.
    ASSERT_EQ(calls.size(), 2u) << c.data;
    EXPECT_EQ(calls[0].op, kHostOpAlloc);
    EXPECT_EQ(calls[0].size, c.bytesPerLine);
    EXPECT_EQ(calls[1].op, kHostOpLock);
    EXPECT_EQ(calls[1].handle, d.hLine);

    doc.Section();
    ASSERT_EQ(doc.recorder.headers.size(), 1u);
    const RasterHeader& h = doc.recorder.headers[0];
    EXPECT_EQ(h.dwSize, 72u);
    EXPECT_EQ(h.dwFlags, c.flags) << c.data;
    EXPECT_EQ(h.dwZero, 0u);
    EXPECT_EQ(h.dwWidth, d.dwWidth);
    EXPECT_EQ(h.dwHeight, 1u);
    EXPECT_EQ(h.dwWidth2, d.dwWidth);
    EXPECT_EQ(h.dwOne, 1u);
    EXPECT_EQ(h.dwBitsPerPixel, c.bitsPerPixel) << c.data;
    EXPECT_EQ(h.dwOne2, 1u);
    for (uint32_t word : h.dwReserved) EXPECT_EQ(word, 0u);
    // Width 0 is reported; every other case declares without complaint.
    EXPECT_EQ(doc.recorder.fails.size(), d.dwWidth == 0 ? 1u : 0u) << c.data;
  }
}

TEST(Section, BytesPerLineAtTheEdges) {
  // The helper is called on a bare Proc without any open, which allows widths and depths that no
  // header would produce.
  dwCalcBytesPerLineFn calc = M().helpers.dwCalcBytesPerLine;
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  struct {
    uint32_t width;
    uint16_t bits;
    uint32_t type;
    uint32_t bytes;
  } cases[] = {
      {4294967295u, 1, 1, 536870912u}, {4294967295u, 1, 2, 536870912u}, {4294967288u, 1, 4, 536870911u},
      {4294967295u, 2, 5, 1073741824u}, {4294967295u, 4, 5, 2147483648u}, {4294967295u, 8, 5, 4294967295u},
      {5, 2, 2, 2},                      {4, 2, 2, 1},                     {0, 2, 2, 0},
      {9, 0, 1, 2},                      {9, 3, 1, 2},                     {0x55555555u, 8, 6, 0xFFFFFFFFu},
      {0x55555556u, 8, 3, 2},            {7, 4, 3, 12},                    {65536, 8, 5, 65536},
  };
  for (const auto& c : cases) {
    proc->data.dwWidth = c.width;
    proc->data.wBits = c.bits;
    proc->data.dwType = c.type;
    EXPECT_EQ(calc(proc), c.bytes) << c.width << " " << c.bits << " " << c.type;
    EXPECT_EQ(proc->data.dwBytesPerLine, 0u) << "the helper changes nothing";
  }
  M().FreeProc(proc);
}

TEST(Section, ZeroSizeIsReportedThenDeclared) {
  for (const char* data : {"P5 0 2 255\n", "P5 2 0 255\n", "P1 0 0\n"}) {
    Document doc(Bytes(data));
    ASSERT_TRUE(doc.Up());
    // A zero width or height does not stop the open; the complaint waits for the section call,
    // which still returns 0 and declares the size as it stands.
    ASSERT_EQ(doc.Open(FileIdForMagic(Bytes(data))), 0) << data;
    EXPECT_EQ(M().StreamSection(nullptr, doc.proc), 0);
    ASSERT_EQ(doc.recorder.calls.size(), 3u) << data;
    EXPECT_EQ(doc.recorder.calls[0].id, kSoFail);
    EXPECT_EQ(doc.recorder.calls[0].code, kFailNotAnImage);
    EXPECT_EQ(doc.recorder.calls[1].id, kSoDeclareSection);
    EXPECT_EQ(doc.recorder.calls[1].code, kSectionRaster);
    EXPECT_EQ(doc.recorder.calls[2].id, kSoRasterHeader);
    EXPECT_EQ(doc.recorder.headers[0].dwWidth, doc.proc->data.dwWidth);
    EXPECT_EQ(doc.recorder.headers[0].dwHeight, doc.proc->data.dwHeight);
  }
}

TEST(Section, TwiceGivesTwoIdenticalHeaders) {
  // The data ends after the header, which is enough because neither the open nor the section needs
  // a sample.
  Document doc(Bytes("P2 17 3 1\n"));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  ProcData before;
  std::memcpy(&before, &doc.proc->data, sizeof before);
  EXPECT_EQ(M().StreamSection(nullptr, doc.proc), 0);
  EXPECT_EQ(M().StreamSection(nullptr, doc.proc), 0);
  EXPECT_EQ(0, std::memcmp(&before, &doc.proc->data, sizeof before)) << "the section changes nothing";
  std::vector<int> ids;
  for (const RoutineCall& call : doc.recorder.calls) ids.push_back(call.id);
  EXPECT_EQ(ids, (std::vector<int>{kSoDeclareSection, kSoRasterHeader, kSoDeclareSection, kSoRasterHeader}));
  ASSERT_EQ(doc.recorder.headers.size(), 2u);
  EXPECT_EQ(0, std::memcmp(&doc.recorder.headers[0], &doc.recorder.headers[1], sizeof(RasterHeader)));
  EXPECT_EQ(doc.recorder.headers[0].dwWidth, 17u);
  EXPECT_EQ(doc.recorder.headers[0].dwHeight, 3u);
  EXPECT_EQ(doc.recorder.headers[0].dwFlags, 0x04u);
  for (const RoutineCall& call : doc.recorder.calls) {
    EXPECT_EQ(call.user1, doc.proc->qwUser1);
    EXPECT_EQ(call.user2, doc.proc->qwUser2);
  }
}

// ---------------------------------------------------------------- close
TEST(Close, UnlocksThenFreesAndPassesTheAnswerOn) {
  Document doc(Bytes("P5 2 1 255\n\x01\x02"));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  // Kept aside because the close sets hLine to 0, and the recorded calls must be matched with the
  // old handle.
  HostHandle line = doc.proc->data.hLine;
  KfHostClearCalls();
  EXPECT_EQ(doc.Close(), 0);
  std::vector<KfHostCall> calls = HostCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, kHostOpUnlock);
  EXPECT_EQ(calls[0].handle, line);
  EXPECT_EQ(calls[1].op, kHostOpFree);
  EXPECT_EQ(calls[1].handle, line);
  EXPECT_EQ(doc.proc->data.hLine, 0u);
  EXPECT_EQ(doc.proc->data.pLine, nullptr);
  // A second close has nothing to give back.
  KfHostClearCalls();
  EXPECT_EQ(doc.Close(), -1);
  EXPECT_EQ(KfHostCallCount(), 0u);
}

TEST(Close, ReturnsWhatTheFreeAnswers) {
  Document doc(Bytes("P5 2 1 255\n\x01\x02"));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  HostHandle line = doc.proc->data.hLine;
  // A second lock by the host makes the stand-in refuse the free with 2.
  ASSERT_NE(SYSNativeLock(line), nullptr);
  // The open took one lock and the line above a second. The close gives back one, so its free
  // meets a handle still locked and the refusal becomes the result of the close.
  EXPECT_EQ(doc.Close(), 2);
  SYSNativeUnlock(line);
  EXPECT_EQ(SYSNativeFree(line), 0) << "the close left the handle allocated, as the free refused";
}

// ---------------------------------------------------------------- failures at open
TEST(Open, LineBufferAllocationFails) {
  Document doc(Bytes("P5 2 1 255\n\x01\x02"));
  ASSERT_TRUE(doc.Up());
  // Taken after the setup, so handles and locks held by the document itself are part of the
  // baseline and only a leak by the open shows as a difference.
  uint64_t handles = KfHostOutstandingHandles(), locks = KfHostOutstandingLocks();
  KfHostFailAllocAt(1);
  EXPECT_EQ(doc.Open(kFileIdPgm), -1);
  EXPECT_EQ(KfHostOutstandingHandles(), handles);
  EXPECT_EQ(KfHostOutstandingLocks(), locks);
  EXPECT_EQ(doc.proc->data.hLine, 0u);
  EXPECT_EQ(doc.proc->data.pLine, nullptr);
  KfHostClearCalls();
  EXPECT_EQ(M().StreamClose(nullptr, doc.proc), -1);
  EXPECT_EQ(KfHostCallCount(), 0u);
  EXPECT_EQ(doc.Read(), -1);
  // Neither the failed allocation nor the refused read reaches the fail routine; the caller learns
  // of them only through the -1.
  EXPECT_TRUE(doc.recorder.calls.empty());
}

TEST(Open, LineBufferLockFails) {
  Document doc(Bytes("P5 2 1 255\n\x01\x02"));
  ASSERT_TRUE(doc.Up());
  uint64_t handles = KfHostOutstandingHandles(), locks = KfHostOutstandingLocks();
  KfHostClearCalls();
  KfHostFailLockAt(1);
  EXPECT_EQ(doc.Open(kFileIdPgm), -1);
  std::vector<KfHostCall> calls = HostCalls();
  // The four calls are the allocation, the failed lock, the unlock and the free. The failed lock
  // is recorded too, which puts the cleanup at indexes 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].op, kHostOpUnlock) << "an unlock follows the failed lock";
  EXPECT_EQ(calls[3].op, kHostOpFree);
  EXPECT_EQ(KfHostOutstandingHandles(), handles) << "the handle was given back";
  EXPECT_EQ(KfHostOutstandingLocks(), locks);
  EXPECT_EQ(doc.proc->data.hLine, 0u);
  EXPECT_EQ(doc.proc->data.pLine, nullptr);
  KfHostClearCalls();
  EXPECT_EQ(M().StreamClose(nullptr, doc.proc), -1);
  EXPECT_EQ(KfHostCallCount(), 0u);
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_TRUE(doc.recorder.calls.empty());
}

// Images the decoder cannot serve are refused before anything is allocated or written.
TEST(Open, RefusesWhatCannotBeDecoded) {
  // 1431655766 * 3 = 4294967298 no longer fits 32 bits; dwCalcBytesPerLine would answer 2, and a
  // buffer of that size could not hold a line. The other limit is the height, where 65536 is
  // already too many whatever the format.
  for (const char* data : {"P6 1431655766 1 255\n", "P3 4294967295 1 255\n", "P5 1 65536 255\n",
                           "P1 1 4294967295\n", "P6 1 65536 255\n"}) {
    Document doc(Bytes(data));
    ASSERT_TRUE(doc.Up());
    KfHostReset();
    EXPECT_EQ(doc.Open(FileIdForMagic(Bytes(data))), -1) << data;
    EXPECT_EQ(doc.recorder.fails, std::vector<intptr_t>{kFailNotAnImage}) << data;
    EXPECT_EQ(KfHostCallCount(), 0u) << data << ": nothing allocated";
    EXPECT_TRUE(Untouched(doc.fileInfo, sizeof doc.fileInfo)) << data;
    EXPECT_EQ(doc.proc->data.hLine, 0u);
  }
}

// Just inside the limits the open goes on to allocate one line.
TEST(Open, AcceptsTheLimits) {
  {
    Document doc(Bytes("P5 1 65535 255\n"));
    ASSERT_TRUE(doc.Up());
    EXPECT_EQ(doc.Open(kFileIdPgm), 0);
    EXPECT_TRUE(doc.recorder.fails.empty());
  }
  {
    // 3 x 1431655765 = 4294967295 bytes: refused by the host here, but asked for exactly.
    Document doc(Bytes("P6 1431655765 1 255\n"));
    ASSERT_TRUE(doc.Up());
    KfHostReset();
    KfHostSetAllocLimit(1 << 20);
    EXPECT_EQ(doc.Open(kFileIdPpm), -1);
    // No report means the header passed the limits and the -1 comes from the host's refusal.
    EXPECT_TRUE(doc.recorder.fails.empty());
    EXPECT_EQ(KfHostLargestAlloc(), 4294967295u);
    EXPECT_EQ(doc.proc->data.dwBytesPerLine, 4294967295u);
    EXPECT_EQ(doc.proc->data.hLine, 0u);
  }
}

// Whatever the header holds, open asks the host for no more than one output line.
TEST(Open, NeverAsksForMoreThanOneLine) {
  for (const char* data : {"P1 4294967295 1\n", "P4 65535 65535\n", "P2 100 65535 15\n", "P5 3 3 4294967295\n",
                           "P3 1000 65535 65535\n", "P6 7 1 1\n"}) {
    Document doc(Bytes(data));
    ASSERT_TRUE(doc.Up());
    KfHostReset();
    KfHostSetAllocLimit(1 << 20);
    int32_t result = doc.Open(FileIdForMagic(Bytes(data)));
    // Read after the open even when it failed, since dwBytesPerLine keeps its value when the
    // allocation is refused.
    uint32_t line = doc.proc->data.dwBytesPerLine;
    // The expected result follows from the line size: 4294967295 pixels of 1 bit need 536870912
    // bytes and are refused, while 65535 need 8192 and pass. The height plays no part.
    EXPECT_EQ(result, line <= (1u << 20) ? 0 : -1) << data;
    EXPECT_EQ(KfHostLargestAlloc(), line) << data;
    EXPECT_EQ(CountOp(HostCalls(), kHostOpAlloc), 1) << data;
  }
}

}  // namespace

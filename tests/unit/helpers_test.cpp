// The exported helpers off the main path, and the routines a host leaves to the module:
// the helpers on a Proc that has no Reader, dwGetPixel decoding a line of every type for
// the host, SODummy, and a document whose host installed nothing but SoRasterLine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

const VwHelpers& H() { return M().helpers; }

// A literal's bytes, NULs included.
template <size_t N>
std::vector<uint8_t> File(const char (&text)[N]) {
  return {text, text + N - 1};
}

std::vector<uint8_t> ProcBytes(const Proc* proc) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(proc);
  return {bytes, bytes + sizeof(Proc)};
}

TEST(Helpers, OnAProcWithoutReaderTheyAnswerFailureAndTouchNothing) {
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  std::vector<uint8_t> before = ProcBytes(proc);
  KfHostClearCalls();
  EXPECT_EQ(H().iGetFirstNonWS(proc), -1);
  EXPECT_EQ(H().dwGetInt(proc), 0u);
  EXPECT_EQ(H().dwGetPixel(proc), 0u);
  EXPECT_EQ(ProcBytes(proc), before);
  H().GetPbmHeader(proc);
  EXPECT_EQ(proc->data.nError, 1);
  proc->data.nError = 0;
  EXPECT_EQ(ProcBytes(proc), before) << "GetPbmHeader changed more than nError";
  EXPECT_EQ(KfHostCallCount(), 0u) << "a helper called the host";
  M().FreeProc(proc);
}

// Null where a record or the host's storage belongs: the failure value, and nothing
// written anywhere.
TEST(Helpers, NullArgumentsAnswerFailureAndWriteNothing) {
  reinterpret_cast<VwGetRtnsFn>(M().Symbol("VwGetRtns"))(nullptr, kVwRtnsSlots);
  EXPECT_EQ(M().GetInfo(nullptr, 1), 0);
  EXPECT_EQ(M().StreamTell(nullptr, nullptr), -1);
  EXPECT_EQ(M().StreamSeek(nullptr, nullptr), -1);
  HostStream* back = reinterpret_cast<HostStream*>(&back);
  M().LocalDown(nullptr, &back);
  EXPECT_EQ(back, nullptr);
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  std::vector<uint8_t> before = ProcBytes(proc);
  M().GetData(nullptr, proc);
  M().SetData(nullptr, proc);
  EXPECT_EQ(ProcBytes(proc), before);
  // No place for the Reader: none is made (LeakSanitizer would see one left behind), and
  // the routine table is prepared all the same; with no Proc either, nothing happens.
  MemoryStream stream(Bytes("P5 1 1 255\n\x7f"));
  M().LocalUp(stream.hs(), nullptr, proc);
  EXPECT_EQ(proc->SoRtns[kSlotSoNotify], reinterpret_cast<SoRoutine>(H().SODummy));
  M().LocalUp(stream.hs(), nullptr, nullptr);
  EXPECT_EQ(stream.reads, 0u);
  M().FreeProc(proc);
}

TEST(Helpers, PixelWithoutAHeaderAnswers0AndReadsNothing) {
  MemoryStream stream(Bytes("P5 1 1 255\n\x7f"));
  Proc* proc = M().AllocProc();
  ASSERT_NE(proc, nullptr);
  Reader* reader = nullptr;
  M().LocalUp(stream.hs(), &reader, proc);
  ASSERT_NE(reader, nullptr);
  proc->data.pReader = reader;  // attached, but no header read: dwType is 0
  EXPECT_EQ(H().dwGetPixel(proc), 0u);
  EXPECT_EQ(stream.reads, 0u);
  M().LocalDown(reader, nullptr);  // nowhere to hand the stream back: the Reader goes all the same
  M().FreeProc(proc);
}

// An open document whose record the host changed under it: the Reader taken off the Proc,
// or dwType overwritten with a value that names no Netpbm type (the decoder's paths are
// chosen by it). A read decodes nothing, delivers no line and fails; with the record put
// back the document goes on.
TEST(Helpers, ReadOfAChangedRecordFails) {
  struct Case {
    const char* what;
    void (*change)(ProcData&);
  } cases[] = {
      {"the Reader taken off", [](ProcData& d) { d.pReader = nullptr; }},
      {"type 0", [](ProcData& d) { d.dwType = 0; }},
      {"type 7", [](ProcData& d) { d.dwType = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc(Bytes("P5 1 2 255\n\x7f\x80"));
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(kFileIdPgm), 0);
    const ProcData kept = doc.proc->data;
    const uint32_t reads = doc.stream.reads;
    c.change(doc.proc->data);
    EXPECT_EQ(doc.Read(), -1);
    EXPECT_EQ(doc.proc->data.save.wLine, 0);
    EXPECT_EQ(doc.recorder.delivered, 0u);
    EXPECT_EQ(doc.stream.reads, reads);
    doc.proc->data.pReader = kept.pReader;
    doc.proc->data.dwType = kept.dwType;
    EXPECT_EQ(doc.Read(), 0);
    EXPECT_EQ(doc.proc->data.save.wLine, 2);
    EXPECT_EQ(doc.LinesHex(), "7F|80");
    EXPECT_EQ(doc.Close(), 0);
    HostStream* back = nullptr;
    M().LocalDown(doc.reader, &back);
    doc.reader = nullptr;  // given back already
    EXPECT_EQ(back, doc.stream.hs());
  }
}

// Three lines of each type and output depth. The host decodes line 0 or line 1 itself,
// pixel by pixel with dwGetPixel, and the module the others (kit::Plan::pixelLineAfterCalls);
// every line must be the one the module's own loop gives.
TEST(Helpers, PixelDecodesALineOfEveryType) {
  const std::vector<uint8_t> files[] = {
      File("P1\n10 3\n1011001110\n0100110001\n1111100000\n"),
      File("P2\n3 3\n1\n0 1 1\n1 0 0\n1 1 0\n"),                       // 1-bit
      File("P2\n3 3\n15\n0 7 15\n3 12 9\n15 0 1\n"),                  // 4-bit
      File("P2\n3 3\n255\n0 128 255\n17 34 51\n200 100 50\n"),        // 8-bit
      File("P2\n3 3\n65535\n0 32768 65535\n1 257 60000\n9 99 999\n"), // scaled from 16 bits
      File("P3\n2 3\n255\n1 2 3 4 5 6\n7 8 9 10 11 12\n13 14 15 16 17 18\n"),
      File("P3\n2 3\n1000\n0 500 1000 1 2 3\n999 998 997 100 200 300\n4 5 6 7 8 9\n"),
      File("P4\n10 3\n\xb3\x80\x4c\x40\xf8\x00"),                      // 2 bytes a line, 6 bits unused
      File("P5\n3 3\n1\n\x00\x01\x01\x01\x00\x00\x01\x01\x00"),        // 1-bit
      File("P5\n3 3\n15\n\x00\x07\x0f\x03\x0c\x09\x0f\x00\x01"),       // 4-bit
      File("P5\n3 3\n200\n\x00\x80\xc8\x11\x22\x33\xc7\x64\x32"),      // 8-bit, scaled
      File("P5\n2 3\n65535\n\x00\x00\xff\xff\x80\x00\x00\x01\x12\x34\xfe\xdc"),
      File("P6\n2 3\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"),
      File("P6\n1 3\n1023\n\x00\x00\x01\xff\x03\xff\x02\x00\x00\x10\x03\x00\x01\x01\x02\x02\x03\x03"),
  };
  for (const std::vector<uint8_t>& file : files) {
    std::string name(file.begin(), file.begin() + 2);
    kit::Plan plain;
    kit::Outcome want = kit::RunDocument(M(), file, plain);
    ASSERT_EQ(want.end, kit::End::kDone) << name << ": " << want.Describe();
    for (int after : {0, 1}) {
      SCOPED_TRACE(name + ", line " + std::to_string(after) + " by dwGetPixel");
      kit::Plan plan;
      plan.pauseMask = 0xFF;  // one line per read call
      plan.pixelLineAfterCalls = after;
      kit::Outcome got = kit::RunDocument(M(), file, plan);
      EXPECT_TRUE(got.pixelLineDecoded);
      std::string why;
      EXPECT_TRUE(kit::LinesAgree(got, want, &why)) << why;
      EXPECT_EQ(got.end, kit::End::kDone);
      EXPECT_EQ(got.lines.size(), 3u);
      EXPECT_EQ(got.delivered, 2u) << "the module delivered the host's line too";
    }
  }
}

TEST(DefaultRoutines, SODummyAnswersItsFirstArgument) {
  SODummyFn dummy = H().SODummy;
  for (intptr_t value : {intptr_t{0}, intptr_t{1}, intptr_t{8}, intptr_t{-1}, INTPTR_MAX, INTPTR_MIN})
    EXPECT_EQ(dummy(value), value);
}

// The host's SoRasterLine, with the line count behind user1.
intptr_t CountLine(const uint8_t*, uint64_t user1, uint64_t) {
  ++*reinterpret_cast<uint32_t*>(user1);
  return 0;
}

// With only SoRasterLine installed, every other routine is the module's default: SoNotify
// answers its code, 8, which is not "return now", so one read delivers every line, and a
// short file fails with nothing to tell it to. With nothing installed at all the reads
// answer the same.
TEST(DefaultRoutines, OnlyRasterLineInstalledOneReadDeliversEveryLine) {
  struct Case {
    std::vector<uint8_t> file;
    int32_t read;    // the answer of the one read
    uint32_t lines;  // lines delivered by it
  } cases[] = {
      {File("P2\n2 4\n9\n1 2\n3 4\n5 6\n7 8\n"), 0, 4},
      {File("P6\n1 3\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09"), 0, 3},
      {File("P5\n2 3\n255\n\x01\x02\x03\x04\x05"), -1, 2},
  };
  for (const Case& c : cases) {
    for (bool lineRoutine : {true, false}) {
      SCOPED_TRACE(std::string(c.file.begin(), c.file.begin() + 2) + ", " + std::to_string(c.file.size()) + " bytes" +
                   (lineRoutine ? "" : ", no routine at all"));
      MemoryStream stream(c.file);
      Proc* proc = M().AllocProc();
      ASSERT_NE(proc, nullptr);
      Reader* reader = nullptr;
      M().LocalUp(stream.hs(), &reader, proc);
      ASSERT_NE(reader, nullptr);
      uint32_t lines = 0;
      if (lineRoutine) {
        M().SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&CountLine), proc);
        M().SetUser(reinterpret_cast<uint64_t>(&lines), 0, proc);
      }
      ASSERT_EQ(M().StreamOpen(reader, FileIdForMagic(c.file), nullptr, nullptr, proc), 0);
      EXPECT_EQ(M().StreamSection(nullptr, proc), 0);
      uint32_t expected = lineRoutine ? c.lines : 0;
      EXPECT_EQ(M().StreamRead(nullptr, proc), c.read);
      EXPECT_EQ(lines, expected);
      if (c.read == 0) {
        EXPECT_EQ(proc->data.save.wLine, c.lines);
      }
      // Done stays done, failed stays failed, and nothing more comes.
      EXPECT_EQ(M().StreamRead(nullptr, proc), c.read);
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(M().StreamClose(nullptr, proc), 0);
      HostStream* back = nullptr;
      M().LocalDown(reader, &back);
      M().FreeProc(proc);
    }
  }
}

}  // namespace

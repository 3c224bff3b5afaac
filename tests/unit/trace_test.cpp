// The traced PGM document: a host opens a 2x2 P5 file under 1589, takes one line, saves
// its place, and takes the rest; checked call by call and byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/harness.h"

using namespace kftest;

TEST(Trace, TypicalPgmDocument) {
  Document doc(Cat(Bytes("P5\n2 2\n255\n"), FromHex("00 80 FF 10")));
  ASSERT_TRUE(doc.Up());
  doc.recorder.answerLineDone = [](size_t delivered) { return delivered == 1 ? 1 : 0; };

  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  // One refill read the whole 15-byte stream: control, tell64 at 0, no seek, one read.
  ASSERT_EQ(doc.stream.calls.size(), 3u);
  EXPECT_EQ(doc.stream.calls[0].op, Op::kControl);
  EXPECT_EQ(doc.stream.calls[0].arg, 24u);
  EXPECT_EQ(doc.stream.calls[1].op, Op::kTell64);
  EXPECT_EQ(doc.stream.calls[2].op, Op::kRead);
  EXPECT_EQ(doc.stream.calls[2].arg, 2048u);
  EXPECT_EQ(doc.stream.calls[2].result, 15u);
  EXPECT_EQ(Hex({doc.fileInfo, doc.fileInfo + 8}), "04 00 00 00 00 01 03 00");
  EXPECT_STREQ(reinterpret_cast<const char*>(doc.fileInfo + 24), "Pgm");
  EXPECT_EQ(doc.proc->data.dwBytesPerLine, 2u);
  EXPECT_EQ(doc.proc->data.dwOutMax, 255u);

  doc.Section();
  ASSERT_EQ(doc.recorder.headers.size(), 1u);
  const RasterHeader& h = doc.recorder.headers[0];
  EXPECT_EQ(h.dwSize, 72u);
  EXPECT_EQ(h.dwWidth, 2u);
  EXPECT_EQ(h.dwHeight, 2u);
  EXPECT_EQ(h.dwBitsPerPixel, 8u);
  EXPECT_EQ(h.dwFlags, 0x02u);

  EXPECT_EQ(doc.Read(), 0);
  EXPECT_EQ(doc.LinesHex(), "00 80");
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  SaveData save;
  std::memset(&save, 0xEE, sizeof save);
  M().GetData(&save, doc.proc);
  EXPECT_EQ(save.dwPosition, 13u);
  EXPECT_EQ(save.wLine, 1u);
  EXPECT_EQ(save.wSpare, 0u);

  EXPECT_EQ(doc.Read(), 0);
  EXPECT_EQ(doc.LinesHex(), "00 80|FF 10");
  std::vector<intptr_t> notifies = {8, 8, 2};
  EXPECT_EQ(doc.recorder.notifies, notifies);
  EXPECT_TRUE(doc.recorder.fails.empty());
  EXPECT_EQ(doc.stream.calls.size(), 3u) << "no host I/O after the first refill";
  EXPECT_EQ(doc.Close(), 0);
}

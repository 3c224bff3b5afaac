// Where the data ends or a read fails inside the plain raster: only the image's very last
// sample may end at the end of the data; a number cut anywhere else, and a read that fails
// inside a comment, fail the line instead of delivering made-up pixels.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

using namespace kftest;

namespace {
struct Case {
  const char* name;
  std::string file;
  uint32_t failReadAt;  // 0: no failure; else the k-th host read fails (one byte per read)
  const char* lines;
  int32_t result;
  std::vector<intptr_t> fails;
};
}  // namespace

TEST(DataEnd, PlainRasterEndsAndFailures) {
  const Case cases[] = {
      {"last sample at end of data", "P2\n2 2\n255\n1 2\n3 45", 0, "01 02|03 2D", 0, {}},
      // Read 20 is the one after the last byte: where the end of the data ends the sample,
      // a failed read fails it.
      {"read fails right after the last sample", "P2\n2 2\n255\n1 2\n3 45", 20, "01 02", -1, {31}},
      {"cut inside the last sample of line 0", "P2\n2 2\n255\n1 25", 0, "", -1, {31}},
      {"cut inside green of the last pixel", "P3\n1 1\n255\n1 2", 0, "", -1, {31}},
      {"last blue at end of data", "P3\n1 1\n255\n1 2 3", 0, "01 02 03", 0, {}},
      // With one byte per read, read 13 delivers the 'x' of the comment; failing it must not
      // turn the rest of the comment into samples.
      {"read fails inside a raster comment", "P1\n4 1\n1#x0000\n011", 13, "", -1, {31}},
      {"same file without the failure", "P1\n4 1\n1#x0000\n011", 0, "B0", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc(Bytes(c.file));
    doc.stream.maxPerRead = 1;
    doc.stream.failReadAt = c.failReadAt;
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(FileIdForMagic(doc.stream.bytes)), 0);
    doc.Section();
    EXPECT_EQ(doc.ReadAll(), c.result);
    EXPECT_EQ(doc.LinesHex(), c.lines);
    EXPECT_EQ(doc.recorder.fails, c.fails);
  }
}

TEST(DataEnd, ReadFailingInsideAHeaderCommentFailsTheOpen) {
  // Reads of one byte: read 5 would deliver the 'x' inside the comment.
  Document doc(Bytes("P5\n#x 9 9\n2 1\n255\nAB"));
  doc.stream.maxPerRead = 1;
  doc.stream.failReadAt = 5;
  ASSERT_TRUE(doc.Up());
  EXPECT_EQ(doc.Open(kFileIdPgm), -1);
  EXPECT_EQ(doc.proc->data.nError, 1);
}

// A read that answers no bytes, then reads that deliver more, then one that fails: the
// failure is not the end of the data. "1 #c" ends in a comment, where an empty read is
// taken as the end and reading goes on; then "\n45", whose last sample a failed read must
// fail rather than end.
TEST(DataEnd, AFailedReadAfterAnEmptyOneIsStillAFailure) {
  const std::string file = "P2\n2 1\n255\n1 #c\n45";
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the read after the last sample fails" : "no read fails");
    Document doc(Bytes(file));
    doc.stream.maxPerRead = 1;
    // Reads 1 to 15 deliver "P2\n2 1\n255\n1 #c" a byte each; read 16 delivers nothing;
    // reads 17 to 19 deliver "\n45"; read 20 fails, or delivers nothing.
    doc.stream.chunks.assign(64, 1);
    doc.stream.chunks[15] = 0;
    doc.stream.failReadAt = fails ? 20 : 0;
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(kFileIdPgm), 0);
    doc.Section();
    EXPECT_EQ(doc.ReadAll(), fails ? -1 : 0);
    EXPECT_EQ(doc.LinesHex(), fails ? "" : "01 2D");
    EXPECT_EQ(doc.recorder.fails, fails ? std::vector<intptr_t>{31} : std::vector<intptr_t>{});
    EXPECT_EQ(doc.stream.reads, 20u);
  }
}

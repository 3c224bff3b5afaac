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

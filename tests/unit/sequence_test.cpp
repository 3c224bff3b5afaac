// The call sequence of docs/integrating.md, state by state: what each call answers before
// the open, while open, after the end, after a failed read and after the close.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

std::vector<uint8_t> Raw(const char* header, const char* hex) { return Cat(Bytes(header), FromHex(hex)); }

// Calls of the routines and of the stream made by `call`.
template <typename Call>
size_t CallsMadeBy(Document& doc, Call call) {
  size_t before = doc.recorder.calls.size() + doc.stream.calls.size();
  call();
  return doc.recorder.calls.size() + doc.stream.calls.size() - before;
}

TEST(Sequence, BeforeTheOpen) {
  Document doc(Raw("P5 1 2 255\n", "01 02"));
  ASSERT_TRUE(doc.Up());
  EXPECT_EQ(CallsMadeBy(doc, [&] { EXPECT_EQ(doc.Read(), -1); }), 0u);
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), -1);
  EXPECT_EQ(M().StreamSeek(nullptr, doc.proc), -1);
  EXPECT_EQ(M().StreamClose(nullptr, doc.proc), -1);
  ASSERT_EQ(doc.Open(kFileIdPgm), 0) << "the calls before left the document openable";
}

TEST(Sequence, OpenThenAfterTheEndThenClosed) {
  Document doc(Raw("P5 1 3 255\n", "01 02 03"));
  ASSERT_TRUE(doc.Up());
  doc.recorder.answerLineDone = [](size_t) { return 1; };
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  ASSERT_EQ(doc.Read(), 0);
  ASSERT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  SaveData saved{};
  M().GetData(&saved, doc.proc);
  while (doc.recorder.notifies.back() != kNotifyImageDone) ASSERT_EQ(doc.Read(), 0);
  // After the end: every read answers 0 with code 2 again, and the tell gives the offset
  // right after the image.
  for (int k = 0; k < 2; ++k) {
    size_t notifies = doc.recorder.notifies.size();
    EXPECT_EQ(doc.Read(), 0);
    EXPECT_EQ(doc.recorder.notifies.size(), notifies + 1);
    EXPECT_EQ(doc.recorder.notifies.back(), kNotifyImageDone);
  }
  EXPECT_EQ(doc.LinesHex(), "01|02|03");
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  EXPECT_EQ(doc.proc->data.save.dwPosition, 14u);
  // A point saved before the end can still be restored: the lines from it come again.
  M().SetData(&saved, doc.proc);
  EXPECT_EQ(M().StreamSeek(nullptr, doc.proc), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(doc.Read(), 0);
  EXPECT_EQ(doc.LinesHex(), "01|02|03|02|03");
  EXPECT_EQ(doc.recorder.notifies.back(), kNotifyImageDone);
  // Closed: reads answer -1 with no call, a second close -1; the tell still answers.
  EXPECT_EQ(doc.Close(), 0);
  EXPECT_EQ(CallsMadeBy(doc, [&] { EXPECT_EQ(doc.Read(), -1); }), 0u);
  EXPECT_EQ(M().StreamClose(nullptr, doc.proc), -1);
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  EXPECT_EQ(doc.proc->data.save.dwPosition, 14u);
}

TEST(Sequence, AfterAFailedRead) {
  Document doc(Raw("P5 1 3 255\n", "01 02"));
  ASSERT_TRUE(doc.Up());
  doc.recorder.answerLineDone = [](size_t) { return 1; };
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  ASSERT_EQ(doc.Read(), 0);
  ASSERT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  SaveData saved{};
  M().GetData(&saved, doc.proc);
  EXPECT_EQ(doc.Read(), 0);
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.recorder.fails, std::vector<intptr_t>{kFailDataEnded});
  // A restore answers 0 but does not make the document readable: -1 and 31 again.
  M().SetData(&saved, doc.proc);
  EXPECT_EQ(M().StreamSeek(nullptr, doc.proc), 0);
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.recorder.fails, (std::vector<intptr_t>{kFailDataEnded, kFailDataEnded}));
  EXPECT_EQ(doc.LinesHex(), "01|02");
  EXPECT_EQ(doc.Close(), 0) << "the line buffer is still held";
}

}  // namespace

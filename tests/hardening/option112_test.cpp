// Option 112 at the edges of what the Reader's buffer can be: the largest size it takes as
// asked, the first it refuses, and no buffer at all on a heap that answers null to a
// request for zero bytes.
#include <gtest/gtest.h>

#include <string>

#include "reader/reader.h"
#include "tests/hardening/calloc_hook.h"
#include "tests/support/harness.h"

using namespace kftest;

namespace {

// The Reader made under option `kib`, and the count its first refill asks a read for.
struct Made {
  bool reader;
  uint32_t size;
  uint64_t firstReadAsked;
  int16_t firstFetch;
};
Made MakeReader(uint32_t kib) {
  KfHostSetOption112(kib);
  MemoryStream stream(Bytes("P5 1 1 255\n\x7f"));
  Proc* proc = M().AllocProc();
  Made made{false, 0, 0, 0};
  if (proc == nullptr) return made;
  Reader* reader = nullptr;
  M().LocalUp(stream.hs(), &reader, proc);
  if (reader != nullptr) {
    made.reader = true;
    made.size = reader->dwSize;
    proc->data.pReader = reader;
    made.firstFetch = M().helpers.iGetFirstNonWS(proc);
    for (const StreamCall& call : stream.calls)
      if (call.op == Op::kRead) {
        made.firstReadAsked = call.arg;
        break;
      }
    HostStream* back = nullptr;
    M().LocalDown(reader, &back);
  }
  M().FreeProc(proc);
  KfHostClearOption112();
  return made;
}

TEST(Option112, LargestCountableBufferIsTakenAsAsked) {
  // 2097151 KiB is 2 GiB less 1 KiB, the most that nLeft counts; the heap hands it out
  // untouched, and only the bytes the stream has are written.
  Made made = MakeReader(2097151);
  ASSERT_TRUE(made.reader);
  EXPECT_EQ(made.size, 2097151u * 1024u);
  EXPECT_EQ(made.firstReadAsked, 2097151u * 1024u);
  EXPECT_EQ(made.firstFetch, 'P');
  // One KiB more cannot be counted: the default 2 KiB instead.
  made = MakeReader(2097152);
  ASSERT_TRUE(made.reader);
  EXPECT_EQ(made.size, 2048u);
  EXPECT_EQ(made.firstReadAsked, 2048u);
}

TEST(Option112, ZeroKiBGivesAReaderWhereTheHeapRefusesZeroBytes) {
  if (!hard::CallocHookAvailable())
    GTEST_SKIP() << "the sanitizer owns calloc in this build; the heap's answer is set in the plain build";
  hard::CallocHookRefuseZeroBytes(true);
  Made made = MakeReader(0);
  hard::CallocHookRefuseZeroBytes(false);
  ASSERT_TRUE(made.reader) << "a heap's null for zero bytes was taken for a failed allocation";
  EXPECT_EQ(made.size, 0u);
  EXPECT_EQ(made.firstReadAsked, 0u);  // every refill asks for nothing
  EXPECT_EQ(made.firstFetch, -1);      // and so yields no byte
}

}  // namespace

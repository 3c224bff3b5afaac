// The host kit's stream, called through its HostStream slots as the module calls it: the
// read sizes it plans, the zeros below the placed data, and the one call of each kind
// that it fails. The fuzz target and the benchmark rely on these without checking them.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

std::vector<uint32_t> ReadSizes(MemoryStream& s, uint32_t wanted) {
  std::vector<uint32_t> sizes;
  uint8_t buffer[64];
  for (;;) {
    uint32_t got = 0;
    if (s.hs()->pfnRead(s.hs(), buffer, wanted, &got) != 0 || got == 0) return sizes;
    sizes.push_back(got);
  }
}

TEST(Kit, ReadsFollowTheCapAndTheChunkPlan) {
  struct Case {
    uint32_t maxPerRead;
    std::vector<uint32_t> chunks;
    uint32_t wanted;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {UINT32_MAX, {}, 64, {20}},
      {UINT32_MAX, {}, 8, {8, 8, 4}},
      {3, {}, 8, {3, 3, 3, 3, 3, 3, 2}},
      {UINT32_MAX, {1, 5}, 8, {1, 5, 1, 5, 1, 5, 1, 1}},
      {4, {1, 9}, 8, {1, 4, 1, 4, 1, 4, 1, 4}},
  };
  const uint8_t data[20] = {};
  for (const Case& c : cases) {
    kit::StreamPlan plan;
    plan.maxPerRead = c.maxPerRead;
    plan.chunks = c.chunks;
    MemoryStream s(data, sizeof data, plan);
    EXPECT_EQ(ReadSizes(s, c.wanted), c.sizes) << "cap " << c.maxPerRead << ", " << c.chunks.size() << " chunks";
  }
}

TEST(Kit, PlacedDataReadsZerosBelowIt) {
  const uint8_t data[] = {7, 8, 9};
  MemoryStream s(data, sizeof data, kit::StreamPlan{});
  s.placedAt = (1ull << 32) - 2;
  ASSERT_EQ(s.hs()->pfnSeek64(s.hs(), 0, (1ull << 32) - 4), 0);
  uint8_t buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t got = 0;
  ASSERT_EQ(s.hs()->pfnRead(s.hs(), buffer, sizeof buffer, &got), 0);
  ASSERT_EQ(got, 5u);
  EXPECT_EQ(Hex(std::vector<uint8_t>(buffer, buffer + 6)), "00 00 07 08 09 EE");
  uint64_t position = 0;
  s.hs()->pfnTell64(s.hs(), &position);
  EXPECT_EQ(position, 1ull << 32 | 1);
}

TEST(Kit, EachPlannedFailureHitsOnlyItsCall) {
  const uint8_t data[] = {1, 2, 3, 4};
  kit::StreamPlan plan;
  plan.failReadAt = 2;
  plan.failSeekAt = 2;  // counted over both widths
  plan.failTellAt = 1;
  MemoryStream s(data, sizeof data, plan);
  HostStream* hs = s.hs();
  uint8_t buffer[1];
  uint32_t got = 0, narrow = 77;
  uint64_t wide = 77;
  EXPECT_EQ(hs->pfnTell(hs, &narrow), -1);
  EXPECT_EQ(narrow, 77u) << "a failed tell writes nothing";
  EXPECT_EQ(hs->pfnTell64(hs, &wide), 0);
  EXPECT_EQ(wide, 0u);
  EXPECT_TRUE(s.faultHit);
  EXPECT_EQ(hs->pfnRead(hs, buffer, 1, &got), 0);
  EXPECT_EQ(hs->pfnRead(hs, buffer, 1, &got), 1);
  EXPECT_EQ(hs->pfnRead(hs, buffer, 1, &got), 0);
  EXPECT_EQ(buffer[0], 2) << "the failed read took nothing";
  EXPECT_EQ(hs->pfnSeek(hs, 0, 3), 0);
  EXPECT_EQ(hs->pfnSeek64(hs, 0, 0), 1);
  EXPECT_EQ(s.offset, 3u) << "the failed seek did not move";
  std::string log;
  for (const StreamCall& call : s.calls) log += Describe(call) + " ";
  EXPECT_EQ(log, "tell(0)->0/-1 tell64(0)->0/0 read(1)->1/0 read(1)->0/1 read(1)->1/0 seek(3)->0/0 seek64(0)->0/1 ");

  plan.logCalls = false;
  plan.tellWritesNothing = true;
  plan.failTellAt = 0;
  MemoryStream quiet(data, sizeof data, plan);
  EXPECT_EQ(quiet.hs()->pfnTell(quiet.hs(), &narrow), 0);
  EXPECT_EQ(narrow, 77u);
  EXPECT_TRUE(quiet.calls.empty());
  EXPECT_FALSE(quiet.faultHit);
}

// The driver conformance relies on to resume: with resumeEveryLine every line comes twice,
// the second time from the position saved before the read that gave it; a failed read
// counts one SoFail, not the kit's own second one.
TEST(Kit, ResumeEveryLineReadsEachLineTwice) {
  std::vector<uint8_t> file = Bytes("P2 2 3 9\n1 2\n3 4\n5 6\n");
  kit::Plan plan;
  plan.resumeEveryLine = true;
  kit::Outcome got = kit::RunDocument(M(), file, plan);
  EXPECT_EQ(got.end, kit::End::kDone) << got.Describe();
  EXPECT_EQ(got.delivered, 6u);
  EXPECT_EQ(got.order, (std::vector<uint32_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(got.resumeMismatches, 0u);
  EXPECT_FALSE(got.repeatedLineDiffered);
  EXPECT_EQ(got.openAnswer, 0);
  EXPECT_EQ(got.readAnswer, 0);
  ASSERT_EQ(got.headers.size(), 1u);
  EXPECT_EQ(got.headers[0].dwHeight, 3u);

  kit::Outcome cut = kit::RunDocument(M(), Bytes("P2 2 3 9\n1 2\n3"), plan);
  EXPECT_EQ(cut.end, kit::End::kFailed);
  EXPECT_EQ(cut.readAnswer, -1);
  EXPECT_EQ(cut.fails, (std::vector<intptr_t>{kFailDataEnded}));
  EXPECT_TRUE(cut.failedAgainCleanly);
}

}  // namespace

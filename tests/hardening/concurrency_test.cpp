// Concurrency: many documents decoded at once on many threads, each with its own Proc,
// Reader and stream, give the same lines as the same documents decoded one after another.
// Run under ThreadSanitizer this also shows that the module shares no state between
// documents.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/hardening/hard_host.h"

using namespace hard;

namespace {

// Host behaviours mixed across the threads; none touches a process-wide setting.
std::vector<Plan> Behaviours() {
  Plan whole;
  Plan bytewise;
  bytewise.maxPerRead = 1;
  Plan pausing;
  pausing.maxPerRead = 5;
  pausing.pauseMask = 0xFF;
  Plan resuming;
  resuming.maxPerRead = 3;
  resuming.pauseMask = 0xFF;
  resuming.saveAfterCall = 1;
  resuming.restoreAfterCalls = 1;
  resuming.with64 = false;
  return {whole, bytewise, pausing, resuming};
}

}  // namespace

TEST(Concurrency, DocumentsOnManyThreadsMatchOneAfterAnother) {
  const std::vector<Fixture>& fixtures = Fixtures();
  const std::vector<Plan> behaviours = Behaviours();
  std::vector<Outcome> sequential;
  for (const Fixture& f : fixtures) {
    sequential.push_back(Decode(f.bytes));
    ASSERT_EQ(sequential.back().end, End::kDone) << f.name;
  }

  constexpr int kThreads = 12;
  constexpr int kRounds = 6;
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::string> firstProblem(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < fixtures.size(); ++i) {
          // Each thread walks the fixtures from a different place with a different host.
          size_t k = (i + static_cast<size_t>(t) * 5) % fixtures.size();
          const Plan& plan = behaviours[static_cast<size_t>(t + round) % behaviours.size()];
          Outcome got = Decode(fixtures[k].bytes, plan);
          if (got.end != End::kDone || got.lines != sequential[k].lines || got.repeatedLineDiffered ||
              !got.protocolFault.empty()) {
            if (mismatches.fetch_add(1) == 0 || firstProblem[t].empty())
              firstProblem[t] = std::string(fixtures[k].name) + ": " + got.Describe();
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (const std::string& problem : firstProblem) EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(KfHostOutstandingHandles(), 0u);
  EXPECT_EQ(KfHostOutstandingLocks(), 0u);
}

TEST(Concurrency, FailuresOnOneThreadStayOnIt) {
  // Armed host failures and short data on some threads must not reach the documents of
  // the others, which still decode completely.
  const Fixture& f = Fixtures()[8];  // a raw PGM
  Outcome reference = Decode(f.bytes);
  ASSERT_EQ(reference.end, End::kDone);
  std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.end() - 2);
  constexpr int kThreads = 8;
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        Plan plan;
        bool faulty = t % 2 == 1;
        if (faulty) plan.failAllocAt = 1 + static_cast<uint32_t>(round % 2);
        Outcome got = Decode(faulty && round % 3 == 0 ? cut : f.bytes, plan);
        if (faulty) {
          if (got.end == End::kNoProc || got.end == End::kOpenFailed || got.end == End::kFailed) ++good[t];
        } else if (got.end == End::kDone && got.lines == reference.lines) {
          ++good[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 40) << "thread " << t;
}

// Test main: after every test the stand-in host must hold no handle and no lock, so a leak
// or a lost unlock anywhere fails the test that caused it.
#include <gtest/gtest.h>

#include "standin/host_control.h"

namespace {
class HandleAudit : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = KfHostOutstandingHandles();
    locks_ = KfHostOutstandingLocks();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    KfHostReset();
    KfHostClearOption112();
    uint64_t handles = KfHostOutstandingHandles(), locks = KfHostOutstandingLocks();
    if (handles != before_ || locks != locks_) {
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left " << handles - before_
                    << " handle(s) and " << locks - locks_ << " lock(s) outstanding";
    }
  }
  uint64_t before_ = 0, locks_ = 0;
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The suites rely on the stand-in's poisoned blocks and on its call log.
  KfHostSetFillPattern(1);
  KfHostSetCallLog(1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HandleAudit);
  int failed = RUN_ALL_TESTS();
  // Every selected test skipped (the shared corpus or the reference tools are absent): say
  // so to ctest, which reports the program as skipped rather than passed.
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return KF_SKIPPED_EXIT;
  return failed;
}

// Test main: after every test the stand-in host must hold no handle and no lock, so a leak
// or a lost unlock anywhere fails the test that caused it.
//
// With KF_TEST_KERNELS set to portable, sse2, ssse3 or avx2 (ctest sets it, and points
// KF_TEST_MODULE at the module's test build, which has KfUseKernels), every test of the
// program runs on the vector kernels of that instruction set; on a CPU that lacks the set
// the whole program is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pbm/kernels.h"
#include "standin/host_control.h"
#include "tests/support/harness.h"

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

class KernelChoice : public ::testing::Environment {
  void SetUp() override {
    const char* name = std::getenv("KF_TEST_KERNELS");
    if (name == nullptr) return;
    static const char* const kSets[] = {"portable", "sse2", "ssse3", "avx2"};
    static_assert(sizeof kSets / sizeof kSets[0] == static_cast<size_t>(pbm::KernelSet::kCount));
    int set = -1;
    for (int k = 0; k < static_cast<int>(pbm::KernelSet::kCount); ++k)
      if (std::strcmp(name, kSets[k]) == 0) set = k;
    auto use = reinterpret_cast<int32_t (*)(int32_t)>(kftest::M().Symbol("KfUseKernels"));
    ASSERT_NE(use, nullptr) << kftest::ModulePath() << " is not the test build of the module (no KfUseKernels)";
    ASSERT_NE(set, -1) << "KF_TEST_KERNELS names no instruction set: " << name;
    if (use(set) != 0) GTEST_SKIP() << "this CPU has no " << name << " kernels";
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The suites rely on the stand-in's poisoned blocks and on its call log.
  KfHostSetFillPattern(1);
  KfHostSetCallLog(1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HandleAudit);
  ::testing::AddGlobalTestEnvironment(new KernelChoice);
  int failed = RUN_ALL_TESTS();
  // Every selected test skipped (the shared corpus or the reference tools are absent): say
  // so to ctest, which reports the program as skipped rather than passed.
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return KF_SKIPPED_EXIT;
  return failed;
}

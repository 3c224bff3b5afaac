// Test main: after every test the stand-in host must hold no handle and no lock, so a leak
// or a lost unlock anywhere fails the test that caused it.
//
// With KF_TEST_KERNELS naming a set of the module's kernel table (ctest sets it, and points
// KF_TEST_MODULE at the module's test build, which has KfUseKernels), every test of the
// program runs on the vector kernels of that set. On a CPU that lacks the set the program
// runs nothing and exits with KF_SKIPPED_EXIT, which ctest reports as skipped; where the
// set was chosen, it writes the file KF_TEST_KERNELS_RAN names, which the suite's check
// that some set ran looks for (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

// Chooses the kernel set KF_TEST_KERNELS names. Answers -1 to go on with the tests, else
// the program's exit status.
int ChooseKernels() {
  const char* name = std::getenv("KF_TEST_KERNELS");
  if (name == nullptr) return -1;
  auto use = reinterpret_cast<int32_t (*)(const char*)>(kftest::M().Symbol("KfUseKernels"));
  if (use == nullptr) {
    std::fprintf(stderr, "%s is not the test build of the module (no KfUseKernels)\n", kftest::ModulePath().c_str());
    return 1;
  }
  int32_t answer = use(name);
  if (answer == -2) {
    std::fprintf(stderr, "KF_TEST_KERNELS names no kernel set of the module: %s\n", name);
    return 1;
  }
  if (answer != 0) {
    std::printf("this CPU has no %s kernels: no test ran\n", name);
    return KF_SKIPPED_EXIT;
  }
  if (const char* ran = std::getenv("KF_TEST_KERNELS_RAN")) {
    std::FILE* file = std::fopen(ran, "w");
    if (file == nullptr || std::fclose(file) != 0) {
      std::fprintf(stderr, "cannot write %s\n", ran);
      return 1;
    }
  }
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The suites rely on the stand-in's poisoned blocks and on its call log.
  KfHostSetFillPattern(1);
  KfHostSetCallLog(1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HandleAudit);
  if (int status = ChooseKernels(); status != -1) return status;
  int failed = RUN_ALL_TESTS();
  // Every selected test skipped (the shared corpus or the reference tools are absent): say
  // so to ctest, which reports the program as skipped rather than passed.
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return KF_SKIPPED_EXIT;
  return failed;
}

// The corpus golden table: every corpus file decoded with the default feeding, compared
// row by row with tests/conformance/golden.tsv (written by tests/conformance/make-golden),
// so that any change of the module's answer on a real file is seen.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/conformance/conform.h"
#include "tests/support/harness.h"

using namespace kfconf;

TEST(Golden, CorpusMatchesTheCheckedInTable) {
  std::string dir = kftest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "the shared corpus is not there (expected beside the checkout)";
  std::ifstream in(KF_GOLDEN_TABLE);
  ASSERT_TRUE(in) << "cannot read " << KF_GOLDEN_TABLE;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, GoldenHeader());
  std::map<std::string, std::string> golden;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    golden[line.substr(0, line.find('\t'))] = line;
  }
  size_t compared = 0;
  for (const std::string& name : CorpusFiles(dir)) {
    std::string row = GoldenRow(name, DecodeWithModule(kftest::ReadFile(dir + "/" + name)));
    auto it = golden.find(name);
    if (it == golden.end()) {
      ADD_FAILURE() << "not in the golden table: " << row;
      continue;
    }
    EXPECT_EQ(row, it->second) << "the module's answer on " << name
                               << " changed; if that is intended, run tests/conformance/make-golden";
    golden.erase(it);
    ++compared;
  }
  for (const auto& [name, row] : golden) ADD_FAILURE() << "in the golden table but not in the corpus: " << row;
  EXPECT_GT(compared, 0u);
}

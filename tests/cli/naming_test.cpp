// kfpbm's naming, linked in directly: how a name is shown, and which output each input
// of a batch gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kfpbm/batch.h"
#include "kfpbm/names.h"
#include "tests/cli/cli_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ShownName, EscapesWhatDoesNotPrintAndKeepsPrintableUtf8) {
  struct Case {
    std::string name, shown;
    bool utf8;
  } cases[] = {
      {"plain.pgm", "plain.pgm", true},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80.pgm", "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80.pgm", true},
      {"new\nline\t\r.pgm", "new\\x0Aline\\x09\\x0D.pgm", true},
      {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F", true},
      {"back\\slash", "back\\x5Cslash", true},           // so that \xNN in a name is not ambiguous
      {"c1\xC2\x9B" "31m", "c1\\xC2\\x9B31m", true},      // a C1 control, in UTF-8
      {"nbsp\xC2\xA0.pgm", "nbsp\xC2\xA0.pgm", true},      // the first character above C1
      {"latin1\xE9.pgm", "latin1\\xE9.pgm", false},
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF", false},
      {"overlong\xE0\x80\xAF", "overlong\\xE0\\x80\\xAF", false},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80", false},
      {"above\xF4\x90\x80\x80", "above\\xF4\\x90\\x80\\x80", false},
      {"cut\xE6\x97", "cut\\xE6\\x97", false},
      {std::string("nul\0byte", 8), "nul\\x00byte", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(kfpbm::ShownName(c.name), c.shown);
    EXPECT_EQ(kfpbm::IsUtf8(c.name), c.utf8);
  }
  EXPECT_EQ(kfpbm::ShownInput("-"), "standard input");
  EXPECT_EQ(kfpbm::ShownInput("a\nb"), "a\\x0Ab");
  EXPECT_EQ(kfpbm::HexBytes("a\xFF\n"), "61ff0a");
}

class Naming : public kfcli::TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }
};

// Clashing outputs are renamed, and each renamed one knows the name it would have had
// and an input it clashed with; an output whose folder is missing gets an error and no
// name, and takes no name from the others.
TEST_F(Naming, ClashesAreRenamedWithTheirReasonAndMissingFoldersFailAlone) {
  std::vector<kfpbm::BatchItem> items = {
      {P("a/same.pgm"), ""}, {P("a/same.ppm"), ""}, {P("a/../a/same.pgm"), ""},
      {P("b/other.pgm"), ""}, {P("missing/other.pgm"), ""}, {P("b/lone.pgm"), ""}};
  std::vector<kfpbm::OutputName> names = kfpbm::NameOutputs(items, "");
  ASSERT_EQ(names.size(), items.size());
  struct Want {
    const char* stem;
    const char* natural;
    size_t clashWith;
  } want[] = {{"same.pgm", "same", 1}, {"same.ppm", "same", 0}, {"same.pgm-2", "same.pgm", 0},
              {"other", "", 0}, {"", "", 0}, {"lone", "", 0}};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].path);
    if (*want[i].stem == 0) {
      EXPECT_NE(names[i].error.find("cannot use the folder"), std::string::npos) << names[i].error;
      continue;
    }
    EXPECT_EQ(names[i].error, "");
    EXPECT_EQ(names[i].stem, want[i].stem);
    EXPECT_EQ(names[i].naturalStem, want[i].natural);
    if (*want[i].natural != 0) {
      EXPECT_EQ(names[i].clashWith, want[i].clashWith);
    }
  }
  // Under -d, equal names from two folders clash in the one output folder, and their whole
  // names still clash: the later one is numbered after the earlier.
  std::vector<kfpbm::OutputName> under =
      kfpbm::NameOutputs({items[3], items[5], {P("a/other.pgm"), ""}}, P("out"));
  EXPECT_EQ(under[0].stem, "other.pgm");
  EXPECT_EQ(under[0].naturalStem, "other");
  EXPECT_EQ(under[0].clashWith, 2u);
  EXPECT_EQ(under[1].stem, "lone");
  EXPECT_EQ(under[2].stem, "other.pgm-2");
  EXPECT_EQ(under[2].naturalStem, "other.pgm");
  EXPECT_EQ(under[2].clashWith, 0u);
}

// A long batch is named on several threads, in stretches of whole folders: the names
// are those one thread gives, clashes and all, whether each folder comes once (each
// folder's names are then sorted on their own) or one comes back after another.
TEST_F(Naming, ALongBatchIsNamedOnThreadsAsOnOne) {
  // Each folder's PGMs, then PPMs of a fifth of their stems: the inputs that clash are
  // far apart, and come together only when a folder's names are sorted as one.
  std::vector<kfpbm::BatchItem> items;
  for (int folder : {0, 1, 2, 3, 4, 5, 6, 7}) {
    // (Strings built by appending: g++ 12's -Wrestrict misjudges "literal" + string.)
    std::string sub = "f";
    sub += std::to_string(folder);
    fs::create_directories(dir_ / sub);
    for (int step : {1, 5})
      for (int i = 0; i < 1500; i += step) {
        std::string name = sub;
        name += "/s";
        name += std::to_string(i);
        name += step == 1 ? ".pgm" : ".ppm";
        items.push_back({P(name), sub});
      }
  }
  std::vector<kfpbm::BatchItem> returning = items;
  returning.push_back({P("f2/s5.pbm"), "f2"});  // f2 again: clashes with two named before
  returning.push_back({P("f2/late.pgm"), "f2"});
  for (const auto* batch : {&items, &returning}) {
    for (const std::string& outDir : {std::string(), P("out").string()}) {
      SCOPED_TRACE(std::to_string(batch->size()) + " items, -d " + outDir);
      std::vector<kfpbm::OutputName> one = kfpbm::NameOutputs(*batch, outDir, 1);
      std::vector<kfpbm::OutputName> four = kfpbm::NameOutputs(*batch, outDir, 4);
      ASSERT_EQ(four.size(), one.size());
      size_t renamed = 0;
      for (size_t i = 0; i < one.size(); ++i) {
        SCOPED_TRACE((*batch)[i].path);
        EXPECT_EQ(four[i].dir, one[i].dir);
        EXPECT_EQ(four[i].stem, one[i].stem);
        EXPECT_EQ(four[i].error, "");
        EXPECT_EQ(four[i].naturalStem, one[i].naturalStem);
        EXPECT_EQ(four[i].numbered, one[i].numbered);
        if (!one[i].naturalStem.empty()) {
          ++renamed;
          EXPECT_EQ(four[i].clashWith, one[i].clashWith);
        }
      }
      // 300 stems of each folder are given twice; the returning f2 adds one to a trio
      // (s5.pgm, s5.ppm, s5.pbm) and a name of its own.
      EXPECT_EQ(renamed, 8 * 300 * 2 + (batch == &returning ? 1 : 0));
      if (batch == &returning) {
        EXPECT_EQ(one[one.size() - 2].stem, "s5.pbm");
        EXPECT_EQ(one.back().stem, "late");
      }
    }
  }
}

}  // namespace

// Feeds the suite's other tests do not use: the position a host saves after each line of a
// plain raster, under many read sizes, and read lengths that change at every call, over
// generated files and the shared corpus. A bulk path that leaves a separator unconsumed,
// or that reads past the bytes the last read filled, shows here as a wrong position or a
// wrong line in any build, not only as a crash under AddressSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

// "P<type>\n<width> <height>\n", with the maximum value's line for the types that have one.
// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about "P" + std::string.
std::string HeaderText(int type, uint32_t width, uint32_t height, uint32_t maxVal) {
  std::string text = "P";
  text += std::to_string(type);
  text += '\n';
  text += std::to_string(width);
  text += ' ';
  text += std::to_string(height);
  text += '\n';
  if (type != 1 && type != 4) {
    text += std::to_string(maxVal);
    text += '\n';
  }
  return text;
}

// A plain file and, for each line, the offset right after what the decoder must have
// consumed once the line is out: the separator after the line's last sample, or in
// single-digit mode (P1, and P2 with maximum value 0 or 1) the last digit itself.
struct PlainFile {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> endOfLine;
};

// Separators and layouts that writers use, and some they do not: one space, runs of
// spaces and tabs, line feeds, CR LF, a comment after a line.
PlainFile MakePlain(int type, uint32_t width, uint32_t height, uint32_t maxVal, uint32_t seed) {
  std::mt19937 random(seed);
  bool single = type == 1 || maxVal <= 1;
  uint32_t channels = type == 3 ? 3 : 1;
  PlainFile f;
  f.name = HeaderText(type, width, height, maxVal);
  for (char& c : f.name) c = c == '\n' ? ' ' : c;
  f.name += "seed ";
  f.name += std::to_string(seed);
  std::string text = HeaderText(type, width, height, maxVal);
  static const char* kSeparators[] = {" ", " ", " ", "  ", "\t", "\n", "\r\n", " \t "};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t s = 0; s < width * channels; ++s) {
      uint32_t value = random() % (maxVal + 1);
      if (s != 0 && (!single || random() % 4 == 0)) text += kSeparators[random() % 8];
      text += std::to_string(value);
    }
    if (single) {
      f.endOfLine.push_back(static_cast<uint32_t>(text.size()));
      text += random() % 2 ? "\n" : "";
    } else {
      text += kSeparators[random() % 8][0] == '\r' ? "\r" : random() % 3 ? "\n" : " ";
      f.endOfLine.push_back(static_cast<uint32_t>(text.size()));
    }
    if (random() % 5 == 0) text += "# a comment\n";
  }
  f.bytes.assign(text.begin(), text.end());
  return f;
}

std::vector<PlainFile> PlainFiles() {
  std::vector<PlainFile> files;
  uint32_t seed = 1;
  for (uint32_t width : {1u, 3u, 8u, 9u, 17u, 70u, 300u}) {
    files.push_back(MakePlain(1, width, 5, 1, seed++));
    for (uint32_t maxVal : {1u, 15u, 255u, 65535u, 999999u}) files.push_back(MakePlain(2, width, 5, maxVal, seed++));
    for (uint32_t maxVal : {255u, 65535u}) files.push_back(MakePlain(3, width, 4, maxVal, seed++));
  }
  return files;
}

// Host feeds: bytes per read (0: as many as asked), read lengths by turns, the buffer.
struct Feed {
  const char* name;
  uint32_t maxPerRead;
  std::vector<uint32_t> chunks;
  int64_t option112;
};
const std::vector<Feed>& Feeds() {
  static const std::vector<Feed> feeds = {
      {"whole reads, 2 KiB buffer", UINT32_MAX, {}, kit::kOptionAbsent},
      {"1-byte reads", 1, {}, kit::kOptionAbsent},
      {"2-byte reads", 2, {}, kit::kOptionAbsent},
      {"7-byte reads", 7, {}, kit::kOptionAbsent},
      {"13-byte reads, 1 KiB buffer", 13, {}, 1},
      {"9 and 1100 bytes by turns", UINT32_MAX, {9, 1100}, kit::kOptionAbsent},
      {"1100, 9, 517, 13, 64, 1023, 10, 300 bytes", UINT32_MAX, {1100, 9, 517, 13, 64, 1023, 10, 300}, kit::kOptionAbsent},
      {"whole reads, 1 KiB buffer", UINT32_MAX, {}, 1},
      {"1023, 1000, 517, 1021, 999, 3 bytes, 1 KiB buffer", UINT32_MAX, {1023, 1000, 517, 1021, 999, 3}, 1},
  };
  return feeds;
}

TEST(Feeds, SavedPositionAfterEachPlainLineIsRightAfterItsLastSample) {
  for (const PlainFile& f : PlainFiles()) {
    for (const Feed& feed : Feeds()) {
      SCOPED_TRACE(f.name + ", " + feed.name);
      if (feed.option112 == kit::kOptionAbsent) KfHostClearOption112();
      else KfHostSetOption112(static_cast<uint32_t>(feed.option112));
      Document d(f.bytes);
      d.stream.maxPerRead = feed.maxPerRead;
      d.stream.chunks = feed.chunks;
      d.stream.logCalls = false;
      d.recorder.answerLineDone = [](size_t) -> intptr_t { return 1; };  // back after every line
      ASSERT_TRUE(d.Up());
      ASSERT_EQ(d.Open(FileIdForMagic(f.bytes)), 0);
      d.Section();
      for (size_t line = 0; line < f.endOfLine.size(); ++line) {
        ASSERT_EQ(d.Read(), 0);
        ASSERT_EQ(d.recorder.lines.size(), line + 1);
        ASSERT_EQ(M().StreamTell(nullptr, d.proc), 0);
        ASSERT_EQ(d.proc->data.save.dwPosition, f.endOfLine[line]) << "after line " << line;
      }
      KfHostClearOption112();
    }
  }
}

// Every feed must give the lines and the end that whole reads give.
void ExpectFeedsAgree(const std::string& name, const std::vector<uint8_t>& file) {
  kit::Plan whole;
  whole.option112 = kit::kOptionAbsent;
  kit::Outcome want = kit::RunDocument(M(), file, whole);
  for (const Feed& feed : Feeds()) {
    SCOPED_TRACE(name + ", " + feed.name);
    kit::Plan plan;
    plan.option112 = feed.option112;
    plan.maxPerRead = feed.maxPerRead;
    plan.chunks = feed.chunks;
    kit::Outcome got = kit::RunDocument(M(), file, plan);
    std::string why;
    EXPECT_TRUE(kit::LinesAgree(got, want, &why)) << why;
    EXPECT_EQ(got.end, want.end) << got.Describe();
    EXPECT_EQ(got.lines.size(), want.lines.size());
  }
}

// Raw files whose lines are the bulk paths' sizes around their blocks (8, 16, 32 and 64
// bytes), with random samples, so that stale bytes past the filled end differ from the data.
std::vector<uint8_t> MakeRaw(int type, uint32_t width, uint32_t height, uint32_t maxVal, uint32_t seed) {
  std::mt19937 random(seed);
  std::string header = HeaderText(type, width, height, maxVal);
  std::vector<uint8_t> file(header.begin(), header.end());
  uint32_t samples = type == 4 ? (width + 7) / 8 : width * (type == 6 ? 3 : 1);
  uint32_t bytesPerSample = type != 4 && maxVal > 255 ? 2 : 1;
  for (uint32_t k = 0; k < samples * height; ++k) {
    uint32_t value = type == 4 ? random() % 256 : random() % (maxVal + 1);
    if (bytesPerSample == 2) file.push_back(static_cast<uint8_t>(value >> 8));
    file.push_back(static_cast<uint8_t>(value));
  }
  return file;
}

TEST(Feeds, ReadLengthsChangingAtEveryCallGiveTheSameLines) {
  uint32_t seed = 100;
  for (uint32_t width : {1u, 7u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 130u, 257u}) {
    for (uint32_t maxVal : {1u, 15u, 200u, 255u, 1000u, 65535u})
      for (int type : {5, 6}) ExpectFeedsAgree("raw", MakeRaw(type, width, 9, maxVal, seed++));
    ExpectFeedsAgree("P4", MakeRaw(4, width * 8 + 3, 9, 1, seed++));
  }
  for (const PlainFile& f : PlainFiles()) ExpectFeedsAgree(f.name, f.bytes);
}

// Plain samples of the longest forms, each followed by two separators, so that runs of
// them fill the quick tokens' room exactly: five digits (the longest quick token: with the
// separator before it, 7 bytes), and six (which the quick rule refuses after reading as
// far). Under a 1 KiB buffer and read lengths that change at every call, a run that took
// more room than the buffer holds would read the stale bytes of an earlier fill past the
// end.
TEST(Feeds, RunsOfTheLongestPlainSamplesUpToTheBufferEnd) {
  std::mt19937 random(7);
  static const char* kPairs[] = {"  ", " \t", "\n ", "\r\n", "\t\t"};
  for (uint32_t digits : {5u, 6u}) {
    for (int type : {2, 3}) {
      uint32_t width = 200, height = 6, channels = type == 3 ? 3 : 1;
      uint32_t low = digits == 5 ? 10000 : 100000, maxVal = digits == 5 ? 65535 : 999999;
      std::string text = HeaderText(type, width, height, maxVal);
      for (uint32_t s = 0; s < width * height * channels; ++s) {
        text += std::to_string(low + random() % (maxVal - low + 1));
        text += kPairs[random() % 5];
      }
      ExpectFeedsAgree(std::to_string(digits) + "-digit P" + std::to_string(type),
                       std::vector<uint8_t>(text.begin(), text.end()));
    }
  }
}

TEST(Feeds, CorpusUnderReadLengthsChangingAtEveryCall) {
  std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "the shared corpus is not there (expected beside the checkout)";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::string name = entry.path().lexically_relative(dir);
    ExpectFeedsAgree(name, ReadFile(entry.path()));
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace

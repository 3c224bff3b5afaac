// Equivalences: the plain and raw encodings of one picture give the same lines; how the
// bytes arrive (1-byte host reads, a 1 KiB buffer, the default buffer) changes nothing;
// and resuming from a position saved at any line boundary gives the same lines again.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/conformance/conform.h"
#include "tests/support/harness.h"

using namespace kfconf;

namespace {

std::string Summary(const Decoded& d) {
  std::string fails;
  for (intptr_t code : d.fails) (fails += ' ') += std::to_string(code);
  return "open " + std::to_string(d.open) + " read " + std::to_string(d.read) + " fails" + fails + " lines " +
         std::to_string(d.lines.size()) + " hash " + Hex64(Fnv1a64(d.lines));
}

void ExpectSame(const Decoded& a, const Decoded& b, const std::string& what) {
  EXPECT_EQ(a.open, b.open) << what;
  EXPECT_EQ(a.read, b.read) << what;
  EXPECT_EQ(a.fails, b.fails) << what;
  EXPECT_TRUE(a.lines == b.lines) << what << ": " << Summary(a) << " vs " << Summary(b);
}

}  // namespace

// Corpus files that other projects hold as the same picture in two encodings.
TEST(Equivalence, CorpusPlainAndRawPairs) {
  std::string dir = kftest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "the shared corpus is not there (expected beside the checkout)";
  const char* pairs[][2] = {
      {"pillow/hopper_1bit_plain.pbm", "pillow/hopper_1bit.pbm"},
      {"pillow/hopper_8bit_plain.pgm", "pillow/hopper_8bit.pgm"},
      {"pillow/hopper_8bit_plain.ppm", "pillow/hopper_8bit.ppm"},
      {"pillow/hopper_16bit_plain.pgm", "pillow/hopper_16bit.pgm"},
      {"image-rs/tests/l1a.pbm", "image-rs/tests/l1b.pnm"},
      {"image-rs/tests/r16a.ppm", "image-rs/tests/r16b.ppm"},
      {"image-rs/tests/r8a.ppm", "image-rs/tests/r8b.pnm"},
      {"stb/tests-images/feep.pgm", "stb/tests-images/feepP5.pgm"},
      {"stb/tests-images/feep.ppm", "stb/tests-images/feepP6.ppm"},
  };
  for (const auto& pair : pairs) {
    Decoded plain = DecodeWithModule(kftest::ReadFile(dir + "/" + pair[0]));
    Decoded raw = DecodeWithModule(kftest::ReadFile(dir + "/" + pair[1]));
    EXPECT_EQ(plain.open, 0) << pair[0];
    EXPECT_FALSE(plain.lines.empty()) << pair[0];
    ExpectSame(plain, raw, std::string(pair[0]) + " and " + pair[1]);
  }
}

// Pairs made by the reference converter: the raw form and its plain form, at maximum
// values that take each output depth and both raw sample widths.
TEST(Equivalence, GeneratedPlainAndRawPairs) {
  if (!ReferenceAvailable()) GTEST_SKIP() << "the reference tools are not installed";
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const char* pictures[] = {
      "pbmnoise -randomseed 11 45 6",
      "pgmnoise -maxval 1 -randomseed 12 19 4",
      "pgmnoise -maxval 9 -randomseed 13 27 5",
      "pgmnoise -maxval 200 -randomseed 14 33 3",
      "pgmnoise -maxval 40000 -randomseed 15 21 4",
      "ppmpat -gingham2 -randomseed 16 14 9 | pamdepth 300",
      "ppmpat -gingham3 -randomseed 17 25 4 | pamdepth 2",
  };
  int k = 0;
  for (const char* command : pictures) {
    std::string raw = tmp.path + "/p" + std::to_string(k++);
    std::string plainText, err;
    ASSERT_EQ(Shell(std::string(command) + " > " + raw, nullptr, &err), 0) << command << ": " << err;
    std::vector<uint8_t> rawBytes = kftest::ReadFile(raw);
    ASSERT_GE(rawBytes.size(), 2u);
    // The converter that keeps the kind: a grey picture with maximum value 1 stays grey.
    const char* tool = rawBytes[1] == '5' ? "pgmtopgm" : rawBytes[1] == '6' ? "ppmtoppm" : "pamtopnm";
    ASSERT_EQ(Shell(std::string(tool) + " -plain < " + raw, &plainText), 0) << command;
    Decoded fromRaw = DecodeWithModule(rawBytes);
    Decoded fromPlain = DecodeWithModule(kftest::Bytes(plainText));
    EXPECT_EQ(plainText[1] - '0' + 3, rawBytes[1] - '0') << command;
    EXPECT_EQ(fromRaw.open, 0) << command;
    EXPECT_FALSE(fromRaw.lines.empty()) << command;
    ExpectSame(fromRaw, fromPlain, command);
  }
}

// Every corpus file: the default buffer, a 1 KiB buffer and 1-byte host reads give the
// same result, and reading each line twice from a position saved before it gives the
// same lines, with each of the three feeds.
TEST(Equivalence, CorpusFeedsAndResumes) {
  std::string dir = kftest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "the shared corpus is not there (expected beside the checkout)";
  size_t files = 0, lines = 0;
  for (const std::string& name : CorpusFiles(dir)) {
    std::vector<uint8_t> bytes = kftest::ReadFile(dir + "/" + name);
    Decoded base = DecodeWithModule(bytes);
    const Feed feeds[] = {{UINT32_MAX, 1, false}, {1, -1, false}, {UINT32_MAX, -1, true}, {1, 1, true}};
    const char* names[] = {"1 KiB buffer", "1-byte reads", "resume at every line", "resume, 1-byte reads, 1 KiB"};
    for (int f = 0; f < 4; ++f) {
      Decoded other = DecodeWithModule(bytes, feeds[f]);
      ExpectSame(base, other, name + ", " + names[f]);
      EXPECT_EQ(other.resumeMismatches, 0u) << name << ", " << names[f];
    }
    ++files;
    lines += base.lines.size();
  }
  std::printf("%zu files, %zu lines, each decoded five ways\n", files, lines);
}

// Plain files from the reference with long samples, comments and many lines, in a
// 1 KiB buffer so that refills fall inside tokens and comments.
TEST(Equivalence, GeneratedPlainFilesAcrossBufferEdges) {
  if (!ReferenceAvailable()) GTEST_SKIP() << "the reference tools are not installed";
  const char* pictures[] = {
      "pgmnoise -maxval 65535 -randomseed 21 70 40 | pamtopnm -plain",
      "ppmpat -madras -randomseed 22 61 37 | pamdepth 1023 | pamtopnm -plain",
      "pbmnoise -randomseed 23 150 60 | pamtopnm -plain",
  };
  for (const char* command : pictures) {
    std::string text;
    ASSERT_EQ(Shell(command, &text), 0) << command;
    // A comment after every 50th line feed of the raster, so comments cross refills too.
    std::string commented;
    size_t newlines = 0;
    for (char c : text) {
      commented += c;
      if (c == '\n' && ++newlines > 3 && newlines % 50 == 0) commented += "# comment between two lines of samples\n";
    }
    for (const std::string* input : {&text, &commented}) {
      std::vector<uint8_t> bytes = kftest::Bytes(*input);
      Decoded base = DecodeWithModule(bytes);
      EXPECT_EQ(base.open, 0) << command;
      EXPECT_EQ(base.read, 0) << command;
      EXPECT_FALSE(base.lines.empty()) << command;
      for (const Feed& feed : {Feed{UINT32_MAX, 1, false}, Feed{1, 1, false}, Feed{7, 1, true}}) {
        Decoded other = DecodeWithModule(bytes, feed);
        ExpectSame(base, other, command);
        EXPECT_EQ(other.resumeMismatches, 0u) << command;
      }
    }
  }
}

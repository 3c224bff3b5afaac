// Truncation: every prefix of every fixture (and of the small real files of the shared
// corpus that decode completely) delivers exactly the lines that are complete before the
// cut, with the bytes of the whole file's run, and then fails: -1 from the open, or
// SoFail 31 and -1 from a read. Never a line that differs.
//
// Where each line ends is taken from a run of the whole file with 1-byte reads: when
// line k is delivered the stream has given exactly the bytes the decoder consumed.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/hardening/hard_host.h"

using namespace hard;

namespace {

bool IsSeparator(uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

struct LineEnd {
  uint64_t consumed;     // bytes consumed when the line was delivered (its separator included)
  uint64_t digitsStart;  // plain multi-digit rasters: where the line's last sample begins
  uint64_t digitsEnd;    // ...and where its digits end
};

struct Profile {
  Outcome whole;
  uint64_t headerEnd = 0;
  bool multiDigit = false;  // plain samples are whole tokens (P2 with maxval > 1, P3)
  std::vector<LineEnd> ends;
};

Profile ProfileOf(const std::vector<uint8_t>& file) {
  Profile p;
  p.whole = Decode(file);
  Plan bytewise;
  bytewise.maxPerRead = 1;
  Outcome traced = Decode(file, bytewise);
  p.headerEnd = traced.consumedAtOpen;
  uint32_t type = traced.dwType;
  // wBits 1 (P1, and P2 with maximum value 0 or 1) reads single-digit samples.
  p.multiDigit = type == 3 || (type == 2 && traced.wBits != 1);
  for (uint64_t consumed : traced.consumedAtLine) {
    LineEnd end{consumed, consumed, consumed};
    if (p.multiDigit && traced.dwWidth != 0) {
      uint64_t e = consumed;
      if (e > 0 && IsSeparator(file[e - 1])) --e;  // the separator that ended the last sample
      uint64_t s = e;
      while (s > 0 && !IsSeparator(file[s - 1])) --s;
      end.digitsStart = s;
      end.digitsEnd = e;
    }
    p.ends.push_back(end);
  }
  EXPECT_EQ(traced.end, End::kDone);
  EXPECT_EQ(traced.lines, p.whole.lines);
  return p;
}

struct Tally {
  int cuts = 0;
  int invisible = 0;  // cuts inside the digits of a plain raster's very last sample
};

// Checks every cut of one file against its profile.
void CheckEveryCut(const std::string& name, const std::vector<uint8_t>& file, Tally* tally, bool slowHostToo) {
  Profile p = ProfileOf(file);
  ASSERT_EQ(p.whole.end, End::kDone) << name;
  size_t height = p.ends.size();
  ASSERT_EQ(height, p.whole.lines.size()) << name;
  for (uint64_t cut = 0; cut < file.size(); ++cut) {
    std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(cut));
    Outcome got = Decode(prefix);
    ++tally->cuts;
    if (slowHostToo) {
      // A host that reads one byte at a time and pauses after every line sees the same.
      Plan slow;
      slow.maxPerRead = 1;
      slow.pauseMask = 0xFF;
      Outcome again = Decode(prefix, slow);
      EXPECT_EQ(again.end, got.end) << name << " cut at " << cut << ", 1-byte reads: " << again.Describe();
      EXPECT_EQ(again.lines, got.lines) << name << " cut at " << cut << ", 1-byte reads";
    }
    std::string what = name + " cut at " + std::to_string(cut) + " of " + std::to_string(file.size()) + ": " +
                       got.Describe();
    EXPECT_TRUE(got.readAnswersAgree) << what;
    if (cut < p.headerEnd) {
      EXPECT_EQ(got.end, End::kOpenFailed) << what;
      EXPECT_TRUE(got.lines.empty()) << what;
      continue;
    }
    // Lines complete before the cut: a line's bytes, and for a plain raster the separator
    // after its last sample, lie before it. Only the very last sample of the image may
    // end at the end of the data.
    size_t complete = 0;
    bool invisible = false;
    for (size_t k = 0; k < height; ++k) {
      const LineEnd& e = p.ends[k];
      bool last = k + 1 == height;
      if (cut >= e.consumed || (last && p.multiDigit && cut >= e.digitsEnd)) {
        complete = k + 1;
        continue;
      }
      if (p.multiDigit && last && cut > e.digitsStart) invisible = true;
      break;
    }
    if (invisible) {
      // No decoder can see this cut: the last number is shorter but complete, and the
      // image ends normally. The lines before it are exact.
      ++tally->invisible;
      EXPECT_EQ(got.end, End::kDone) << what;
      EXPECT_EQ(got.lines.size(), height) << what;
      for (size_t k = 0; k + 1 < height; ++k) EXPECT_EQ(got.lines[k], p.whole.lines.at(k)) << what;
      continue;
    }
    std::string why;
    EXPECT_TRUE(LinesAgree(got, p.whole, &why)) << what << ": " << why;
    size_t delivered = got.lines.size();
    EXPECT_EQ(delivered, complete) << what;
    if (delivered == height) {
      EXPECT_EQ(got.end, End::kDone) << what;
    } else {
      EXPECT_EQ(got.end, End::kFailed) << what;
      if (!got.fails.empty()) {
        EXPECT_EQ(got.fails.back(), kFailDataEnded) << what;
      }
      EXPECT_TRUE(got.failedAgainCleanly) << what;
    }
  }
}

}  // namespace

TEST(Truncation, EveryPrefixOfEveryFixture) {
  Tally tally;
  for (const Fixture& f : Fixtures()) CheckEveryCut(f.name, f.bytes, &tally, true);
  EXPECT_GT(tally.invisible, 0) << "the plain fixtures end in multi-digit samples";
  std::printf("%d cuts, %d of them inside the last sample of a plain raster\n", tally.cuts, tally.invisible);
}

TEST(Truncation, EveryPrefixOfSmallCorpusFiles) {
  std::string dir = kftest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
  Tally tally;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.file_size() > 3000) continue;
    std::vector<uint8_t> bytes = kftest::ReadFile(entry.path().string());
    if (Decode(bytes).end != End::kDone) continue;  // only files that decode completely
    ++files;
    CheckEveryCut(entry.path().lexically_relative(dir).string(), bytes, &tally, false);
  }
  std::printf("%d corpus files, %d cuts\n", files, tally.cuts);
}

TEST(Truncation, CutInsideTheLastSampleOfAPlainRasterCannotBeSeen) {
  // "255" cut to "25": the image looks whole, with 25 as its last sample.
  Outcome got = Decode(kftest::Bytes("P2\n2 2\n255\n1 2\n3 25"));
  EXPECT_EQ(got.end, End::kDone) << got.Describe();
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(kftest::Hex(got.lines[1]), "03 19");
  // The same cut one line earlier is seen: the second line is missing.
  got = Decode(kftest::Bytes("P2\n2 2\n255\n1 25"));
  EXPECT_TRUE(got.lines.empty()) << got.Describe();
  EXPECT_EQ(got.end, End::kFailed);
}

// The input classes where the module and the reference tools part on purpose, one test
// per class (docs/differences.md lists them). Each pins the module's exact answer and,
// when the reference tools are installed, checks that the reference still answers
// otherwise, so the list stays true in both directions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/conformance/conform.h"
#include "tests/support/harness.h"

using namespace kfconf;

namespace {

enum class RefAnswer {
  kRejects,           // exits with a failure and prints no complete image
  kAccepts,           // prints the picture whose lines are refLines
  kFirstImageThenFails,  // prints refLines as a first image, then fails on the bytes after it
};

struct Pin {
  std::string bytes;
  int32_t open;
  int32_t read;                  // ignored when the open fails
  std::vector<intptr_t> fails;
  std::string lines;             // the module's lines, as kftest::JoinLines prints them
  RefAnswer ref;
  std::string refLines;          // the module's output rules applied to the reference's samples
};

int InputType(const std::string& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return bytes[1] - '0';
  return 0;
}

void Check(const Pin& pin) {
  std::vector<uint8_t> bytes = kftest::Bytes(pin.bytes);
  SCOPED_TRACE("input " + kftest::Hex(bytes));
  Decoded d = DecodeWithModule(bytes);
  EXPECT_EQ(d.open, pin.open);
  if (d.open == 0) {
    EXPECT_EQ(d.read, pin.read);
  }
  EXPECT_EQ(d.fails, pin.fails);
  EXPECT_EQ(kftest::JoinLines(d.lines), pin.lines);
  if (!ReferenceAvailable()) return;
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::string path = tmp.path + "/input";
  WriteFile(path, bytes);
  Reference ref = RunReference(path);
  ASSERT_TRUE(ref.ran);
  switch (pin.ref) {
    case RefAnswer::kRejects:
      EXPECT_NE(ref.status, 0) << "the reference now accepts this input:\n" << ref.out;
      EXPECT_FALSE(ref.Accepted());
      break;
    case RefAnswer::kAccepts:
      ASSERT_TRUE(ref.Accepted()) << ref.err;
      EXPECT_EQ(kftest::JoinLines(ExpectedLines(ref.picture, InputType(pin.bytes), ref.picture.height)), pin.refLines);
      break;
    case RefAnswer::kFirstImageThenFails:
      EXPECT_NE(ref.status, 0);
      ASSERT_GE(ref.rows, 0);
      ASSERT_EQ(static_cast<uint32_t>(ref.rows), ref.picture.height);
      EXPECT_EQ(kftest::JoinLines(ExpectedLines(ref.picture, InputType(pin.bytes), ref.picture.height)), pin.refLines);
      break;
  }
}

std::string S(const char* text, size_t size) { return std::string(text, size); }

}  // namespace

// '#' right after a number's last digit is folded into the number instead of opening a
// comment.
TEST(Differences, HashAfterDigit) {
  // maximum value "15#c" reads as (15*10 + '#'-'0')*10 + 'c'-'0' = 1421: 8-bit output.
  Check({"P2\n2 1\n15#c\n1 2\n", 0, 0, {}, "00 00", RefAnswer::kAccepts, "12"});
  // "6#c" is one magic token, far outside 1..6.
  Check({"P6#c\n1 1\n255\n\x10\x20\x30", -1, 0, {9}, "", RefAnswer::kAccepts, "10 20 30"});
}

// Vertical tab and form feed are token bytes, not whitespace: right after a number's
// digits they are folded into it, where the reference ends the number there.
TEST(Differences, VerticalTabAndFormFeed) {
  // maximum value "15\v" = 15*10 + 0x0B-0x30 = 113: 8-bit output, 1 and 2 give 02 and 04.
  Check({"P2\n2 1\n15\v\n1 2\n", 0, 0, {}, "02 04", RefAnswer::kAccepts, "12"});
  // "15\f" = 114, the same way.
  Check({"P2\n2 1\n15\f\n1 2\n", 0, 0, {}, "02 04", RefAnswer::kAccepts, "12"});
  // height "1\v" wraps to 2^32 - 27, more lines than the module counts: the open fails.
  Check({"P5\n2 1\v\n255\n\x10\x20", -1, 0, {9}, "", RefAnswer::kAccepts, "10 20"});
}

TEST(Differences, LowerCaseP) {
  Check({"p5\n2 1\n255\n\x10\x20", 0, 0, {}, "10 20", RefAnswer::kRejects, ""});
}

TEST(Differences, WhitespaceAndCommentsBeforeTheMagic) {
  Check({"\n# leading comment\n P5\n2 1\n255\n\x10\x20", 0, 0, {}, "10 20", RefAnswer::kRejects, ""});
}

// The magic digit is read as a whole token, cut to its low 16 bits; whitespace and
// comments may stand between the letter and the digit.
TEST(Differences, MagicAsAWholeToken) {
  Check({"P05\n2 1\n255\n\x10\x20", 0, 0, {}, "10 20", RefAnswer::kRejects, ""});
  Check({"P65542\n1 1\n255\n\x10\x20\x30", 0, 0, {}, "10 20 30", RefAnswer::kRejects, ""});
  Check({"P\n# between\n5\n2 1\n255\n\x10\x20", 0, 0, {}, "10 20", RefAnswer::kRejects, ""});
}

// Bytes other than digits inside a number are folded in as byte - '0'.
TEST(Differences, NonDigitBytesFoldedIntoNumbers) {
  // maximum value "2x5" = (2*10 + 'x'-'0')*10 + 5 = 925: 1000 (above it) and 925 give 255.
  Check({"P2\n2 1\n2x5\n1000 925\n", 0, 0, {}, "FF FF", RefAnswer::kRejects, ""});
  // A NUL after a sample's digit: the reference ends the number there, the module folds
  // it in ("1\0" "2" is one token, (1*10 - 48)*10 + 2 modulo 2^32, far above 255).
  Check({S("P2\n2 1\n255\n1\0002 3\n", 16), 0, 0, {}, "FF 03", RefAnswer::kAccepts, "01 02"});
}

// Header numbers are taken modulo 2^32; the reference refuses numbers that large.
TEST(Differences, NumbersWrapModulo2To32) {
  Check({"P2\n2 1\n4294967551\n1 2\n", 0, 0, {}, "01 02", RefAnswer::kRejects, ""});
}

TEST(Differences, MaxvalZero) {
  Check({"P5\n2 1\n0\n\x10\x20", 0, 0, {}, "00", RefAnswer::kRejects, ""});
  Check({"P2\n3 1\n0\n0 1 2\n", 0, 0, {}, "00", RefAnswer::kRejects, ""});
}

TEST(Differences, MaxvalAbove65535) {
  Check({"P2\n2 1\n70000\n70000 35000\n", 0, 0, {}, "FF 7F", RefAnswer::kRejects, ""});
  // Raw samples stay two bytes each: 0x8000 * 255 / 70000 = 119 (77).
  Check({S("P5\n1 1\n70000\n\x80\x00", 15), 0, 0, {}, "77", RefAnswer::kRejects, ""});
}

// A sample above the maximum value is not refused: it is stored as the output depth's
// maximum and leaves the pixel before it alone (fastpath_test checks every depth and path).
TEST(Differences, SampleAboveMaxval) {
  Check({"P2\n2 1\n15\n0 20\n", 0, 0, {}, "0F", RefAnswer::kRejects, ""});
  Check({S("P5\n1 1\n1000\n\x10\x00", 14), 0, 0, {}, "FF", RefAnswer::kRejects, ""});
}

// In P1 every non-whitespace character is a sample, character - '0'; one above 1 is 1.
TEST(Differences, P1CharactersOtherThan0And1) {
  Check({"P1\n8 1\n02000001\n", 0, 0, {}, "41", RefAnswer::kRejects, ""});
}

// P2 with maximum value 0 or 1 reads one character per sample, like P1.
TEST(Differences, P2SingleCharacterSamples) {
  Check({"P2\n3 1\n1\n10 1\n", 0, 0, {}, "A0", RefAnswer::kRejects, ""});
}

// A P2 or P3 sample ended by the end of the data is complete; the reference wants a
// whitespace byte after it. (P1 agrees: both accept a last digit at the end.)
TEST(Differences, PlainSampleAtTheEndOfTheData) {
  Check({"P2\n2 1\n255\n7 9", 0, 0, {}, "07 09", RefAnswer::kRejects, ""});
  Check({"P3\n1 1\n255\n1 2 3", 0, 0, {}, "01 02 03", RefAnswer::kRejects, ""});
  Check({"P1\n2 1\n10", 0, 0, {}, "80", RefAnswer::kAccepts, "80"});
}

// Bytes after the last line are never read; the bilevel reference takes them for a
// further image and fails on it.
TEST(Differences, BytesAfterTheLastLine) {
  Check({"P4\n10 1\n\xB3\xFF" "0000", 0, 0, {}, "B3 C0", RefAnswer::kFirstImageThenFails, "B3 C0"});
}

// Width or height 0: the module opens, reports SoFail code 9 at the section and goes on.
TEST(Differences, ZeroWidthOrHeight) {
  Check({"P5\n0 2\n255\n", 0, 0, {9}, "|", RefAnswer::kRejects, ""});
  // The colour reference takes a 0 x 0 picture without a word.
  Check({"P6\n0 0\n255\n", 0, 0, {9}, "", RefAnswer::kAccepts, ""});
}

// More than 65535 lines: the 16-bit line counter cannot count them, so the open fails.
TEST(Differences, HeightAbove65535) {
  Check({"P4\n1 65536\n" + std::string(65536, '\0'), -1, 0, {9}, "", RefAnswer::kAccepts,
         [] {
           std::string lines = "00";
           for (int k = 1; k < 65536; ++k) lines += "|00";
           return lines;
         }()});
}

// P7 (the arbitrary-map format) is not one of the module's types.
TEST(Differences, ArbitraryMapFormat) {
  Check({"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x10\x20", -1, 0, {9}, "",
         RefAnswer::kAccepts, "10 20"});
}

// The list itself: every class above has its section in docs/differences.md, which names
// the test.
TEST(Differences, EveryClassIsWrittenUp) {
  std::ifstream in(std::string(KF_SOURCE_DIR) + "/docs/differences.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  ASSERT_FALSE(doc.empty());
  const char* tests[] = {"HashAfterDigit", "VerticalTabAndFormFeed", "LowerCaseP", "WhitespaceAndCommentsBeforeTheMagic",
                         "MagicAsAWholeToken", "NonDigitBytesFoldedIntoNumbers", "NumbersWrapModulo2To32",
                         "MaxvalZero", "MaxvalAbove65535", "SampleAboveMaxval", "P1CharactersOtherThan0And1",
                         "P2SingleCharacterSamples", "PlainSampleAtTheEndOfTheData", "BytesAfterTheLastLine",
                         "ZeroWidthOrHeight", "HeightAbove65535", "ArbitraryMapFormat"};
  for (const char* name : tests)
    EXPECT_NE(doc.find(std::string("`Differences.") + name + "`"), std::string::npos) << name;
}

// Hostile headers and data: extreme dimensions and maximum values, every overflow edge of
// the line size, endless tokens, megabytes of whitespace and comments, NUL bytes and a
// comment that never ends. Each is answered with a clean result, a bounded number of
// reads, and no allocation beyond the Proc and one output line.
#include <gtest/gtest.h>

#include <string>

#include "tests/hardening/hard_host.h"

using namespace hard;
using kftest::Bytes;
using kftest::Cat;
using kftest::FromHex;

namespace {

constexpr uint64_t kLimit = 64ull << 20;  // the stand-in refuses larger allocations
// The Proc is allocated too, so it is the floor of the largest request when a line is smaller than
// it.
constexpr uint64_t kProcBytes = sizeof(Proc);

// Bytes of one output line, computed here from the header the test wrote.
uint64_t LineBytes(int type, uint64_t width, uint64_t maxval) {
  // The sums are in 64 bits: for width 4294967295, width + 7 would wrap in 32 bits, while here the
  // result is 536870912.
  if (type == 1 || type == 4) return (width + 7) / 8;
  // Colour output takes 3 bytes a pixel whatever the maximum value, 16-bit samples included.
  if (type == 3 || type == 6) return 3 * width;
  if (maxval > 15) return width;
  // Maximum values 2 to 15 pack two samples to a byte, so width 5 takes 3 bytes; 0 and 1 fall
  // through to eight samples to a byte.
  if (maxval >= 2) return (width + 1) / 2;
  return (width + 7) / 8;
}

// Runs a document with the allocation limit in force and checks what every hostile input
// must get: a clean end, bounded reads, and at most the Proc and one line asked for.
Outcome Hostile(const std::string& name, const std::vector<uint8_t>& file, uint64_t lineBytes,
                int16_t fileId = 0) {
  KfHostReset();
  KfHostSetAllocLimit(kLimit);
  Plan plan;
  plan.fileId = fileId;
  Outcome got = Decode(file, plan);
  // Read before the reset below, so that the figure is this run's. That reset also keeps the limit
  // from reaching the next test.
  uint64_t largest = KfHostLargestAlloc();
  KfHostReset();
  SCOPED_TRACE(name + ": " + got.Describe());
  // Which of the three ends is right depends on the document, so the callers check that
  // themselves.
  EXPECT_TRUE(got.end == End::kOpenFailed || got.end == End::kDone || got.end == End::kFailed);
  EXPECT_TRUE(got.readAnswersAgree);
  EXPECT_TRUE(got.failedAgainCleanly);
  EXPECT_EQ(got.protocolFault, "");
  EXPECT_LE(largest, std::max(kProcBytes, lineBytes)) << "asked for more than one line";
  // One read per 2 KiB buffer, plus 8 to spare: a file of 2 MiB and a few bytes may take 1024 + 8
  // = 1032 reads.
  EXPECT_LE(got.reads, file.size() / 2048 + 8) << "read far more than the data";
  EXPECT_EQ(KfHostOutstandingHandles(), 0u);
  EXPECT_EQ(KfHostOutstandingLocks(), 0u);
  if (got.end == End::kOpenFailed) {
    EXPECT_TRUE(got.lines.empty());
  }
  return got;
}

// Looks for the code anywhere in the list, so other reports before or after it do not matter.
bool Has(const std::vector<intptr_t>& codes, intptr_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string Header(int type, uint64_t width, uint64_t height, uint64_t maxval) {
  // The braces make a string of two characters; with parentheses, 'P' would be taken as a count of
  // copies. The 64-bit parameters let a test write numbers that 32 bits cannot hold.
  std::string text = std::string{'P', static_cast<char>('0' + type)} + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  if (type != 1 && type != 4) text += std::to_string(maxval) + "\n";
  return text;
}

// A few samples, too few for a wide line.
std::vector<uint8_t> ShortRaster(int type) {
  // Three samples in the types with one channel, or 24 pixels as P4 bytes.
  return type <= 3 ? Bytes("1 0 1\n") : FromHex("FF 00 FF");
}

// The value the decoder must get for a token: every byte is folded in as byte - 0x30, modulo 2^32.
// "!" is 0x21 - 0x30 = -15, which is 4294967281. The cast to uint8_t keeps bytes from 0x80 up from
// being sign-extended.
uint32_t Mod32(const std::string& digits) {
  uint32_t value = 0;
  for (char c : digits) value = value * 10u + static_cast<uint32_t>(static_cast<uint8_t>(c) - 0x30u);
  return value;
}

}  // namespace

TEST(Hostile, ExtremeWidthsAndHeights) {
  const uint64_t kValues[] = {0, 65535, 65536, 4294967295ull};
  for (int type = 1; type <= 6; ++type) {
    for (uint64_t value : kValues) {
      for (bool isWidth : {true, false}) {
        uint64_t width = isWidth ? value : 1, height = isWidth ? 1 : value;
        std::string name = std::string{'P', static_cast<char>('0' + type)} + (isWidth ? " width " : " height ") + std::to_string(value);
        uint64_t bytes = LineBytes(type, width, 255);
        Outcome got = Hostile(name, Cat(Bytes(Header(type, width, height, 255)), ShortRaster(type)), bytes);
        // 3 * 1431655765 is 4294967295, the largest 32-bit number; one pixel more would wrap to 2.
        bool rgbTooWide = (type == 3 || type == 6) && width > 1431655765ull;
        // The order of these branches matters: a bad dimension is reported as not an image even
        // when its line would also be over the allocation limit.
        if (height > 65535 || rgbTooWide) {
          EXPECT_EQ(got.end, End::kOpenFailed) << name;
          EXPECT_TRUE(Has(got.fails, kFailNotAnImage)) << name;
        } else if (bytes > kLimit) {
          EXPECT_EQ(got.end, End::kOpenFailed) << name << ": the line buffer was refused";
          // A refused line buffer fails the open without any report, unlike a bad dimension.
          EXPECT_TRUE(got.fails.empty()) << name;
        } else if (width == 0 || height == 0) {
          EXPECT_EQ(got.end, End::kDone) << name;
          EXPECT_TRUE(Has(got.fails, kFailNotAnImage)) << name << ": the section reports the empty image";
          // Width 0 with height 1 gives one empty line; height 0 gives none.
          EXPECT_EQ(got.lines.size(), height) << name;
        } else {
          // Wide or tall: the few samples run out before the image does.
          EXPECT_EQ(got.end, End::kFailed) << name;
          EXPECT_EQ(got.dwBytesPerLine, bytes) << name;
          // The short raster has three samples or bytes, so an image one pixel wide gets at most
          // three lines before the data ends.
          EXPECT_LE(got.lines.size(), 3u) << name;
        }
      }
    }
  }
}

TEST(Hostile, LineSizeAtEveryOverflowEdge) {
  struct Edge {
    int type;
    uint64_t width, maxval, bytes;
  };
  // The widths sit on both sides of the wrap. For P4, 4294967289 + 7 is exactly 2^32 and would
  // give 0 in 32 bits, while 4294967288 + 7 still fits. The last two rows are lines of about 16
  // MiB, which the limit lets through.
  const Edge kEdges[] = {
      {4, 4294967295ull, 1, 536870912ull}, {4, 4294967289ull, 1, 536870912ull}, {4, 4294967288ull, 1, 536870911ull},
      {1, 4294967295ull, 1, 536870912ull}, {5, 4294967295ull, 15, 2147483648ull}, {5, 4294967294ull, 15, 2147483647ull},
      {2, 4294967295ull, 15, 2147483648ull}, {5, 4294967295ull, 255, 4294967295ull}, {5, 4294967295ull, 1, 536870912ull},
      {6, 1431655765ull, 255, 4294967295ull}, {3, 1431655765ull, 255, 4294967295ull}, {6, 1431655764ull, 255, 4294967292ull},
      {5, 16777216ull, 255, 16777216ull},   {6, 5592405ull, 255, 16777215ull},
  };
  for (const Edge& e : kEdges) {
    // The helper is checked first against the sizes written out in the table, so a mistake in its
    // arithmetic cannot hide one in the decoder.
    ASSERT_EQ(LineBytes(e.type, e.width, e.maxval), e.bytes);
    std::string name = std::string{'P', static_cast<char>('0' + e.type)} + " width " + std::to_string(e.width) + " maxval " +
                       std::to_string(e.maxval);
    KfHostReset();
    KfHostSetAllocLimit(kLimit);
    // Decode is called directly because Hostile only sets an upper bound on the largest request,
    // and here it must be exact. A refused request counts as well.
    Outcome got = Decode(Cat(Bytes(Header(e.type, e.width, 1, e.maxval)), ShortRaster(e.type)));
    uint64_t largest = KfHostLargestAlloc();
    KfHostReset();
    // The line buffer asked for is exactly one line: no size wrapped around.
    EXPECT_EQ(largest, std::max(kProcBytes, e.bytes)) << name << ": " << got.Describe();
    if (e.bytes > kLimit) {
      EXPECT_EQ(got.end, End::kOpenFailed) << name;
      EXPECT_TRUE(got.fails.empty()) << name;
    } else {
      EXPECT_EQ(got.end, End::kFailed) << name << ": " << got.Describe();
    }
    EXPECT_EQ(KfHostOutstandingHandles(), 0u);
  }
  // One pixel past the widest PPM line that 32 bits can measure is refused before any
  // allocation.
  for (int type : {3, 6}) {
    KfHostReset();
    Outcome got = Decode(Cat(Bytes(Header(type, 1431655766ull, 1, 255)), ShortRaster(type)));
    EXPECT_EQ(got.end, End::kOpenFailed);
    EXPECT_TRUE(Has(got.fails, kFailNotAnImage));
    // The Proc is the only allocation, so the width was refused before a line buffer was asked
    // for.
    EXPECT_EQ(KfHostLargestAlloc(), kProcBytes);
  }
}

TEST(Hostile, ExtremeMaximumValues) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* line;
  };
  // Eight-bit output is sample * 255 / maxval, with the product modulo 2^32. For 65535, 32768
  // gives 127 (7F). For 2^32-1, 16843009 * 255 is 4294967295 and gives 1, while the maximum itself
  // wraps to 4294967041 and gives 0. Maximum value 0 gives zeros and must not divide. Raw samples
  // stay two bytes wide even above 65535.
  const Case kCases[] = {
      {"P2 maxval 0", Bytes("P2 2 1 0\n1 1\n"), "00"},
      {"P2 maxval 1", Bytes("P2 2 1 1\n1 0\n"), "80"},
      {"P2 maxval 65535", Bytes("P2 2 1 65535\n65535 32768\n"), "FF 7F"},
      {"P2 maxval 65536", Bytes("P2 2 1 65536\n65536 65535\n"), "FF FE"},
      {"P2 maxval 2^32-1", Bytes("P2 2 1 4294967295\n4294967295 16843009\n"), "00 01"},
      {"P5 maxval 0", Cat(Bytes("P5 2 1 0\n"), FromHex("01 01")), "00"},
      {"P5 maxval 1", Cat(Bytes("P5 2 1 1\n"), FromHex("01 00")), "80"},
      {"P5 maxval 65535", Cat(Bytes("P5 2 1 65535\n"), FromHex("FF FF 80 00")), "FF 7F"},
      {"P5 maxval 65536", Cat(Bytes("P5 2 1 65536\n"), FromHex("FF FF 00 01")), "FE 00"},
      {"P5 maxval 2^32-1", Cat(Bytes("P5 2 1 4294967295\n"), FromHex("FF FF 01 01")), "00 00"},
      {"P3 maxval 0", Bytes("P3 1 1 0\n5 5 5\n"), "00 00 00"},
      {"P3 maxval 1", Bytes("P3 1 1 1\n1 0 1\n"), "FF 00 FF"},
      {"P3 maxval 2^32-1", Bytes("P3 1 1 4294967295\n4294967295 16843009 0\n"), "00 01 00"},
      {"P6 maxval 0", Cat(Bytes("P6 1 1 0\n"), FromHex("FF 80 01")), "00 00 00"},
      {"P6 maxval 1", Cat(Bytes("P6 1 1 1\n"), FromHex("01 00 01")), "FF 00 FF"},
      {"P6 maxval 65535", Cat(Bytes("P6 1 1 65535\n"), FromHex("FF FF 00 00 80 00")), "FF 00 7F"},
      {"P6 maxval 65536", Cat(Bytes("P6 1 1 65536\n"), FromHex("FF FF 00 00 00 01")), "FE 00 00"},
      {"P6 maxval 2^32-1", Cat(Bytes("P6 1 1 4294967295\n"), FromHex("FF FF 00 00 00 01")), "00 00 00"},
  };
  for (const Case& c : kCases) {
    // The lines are 1 to 3 bytes long, so 6 is a loose bound.
    Outcome got = Hostile(c.name, c.file, 6);
    EXPECT_EQ(got.end, End::kDone) << c.name;
    ASSERT_EQ(got.lines.size(), 1u) << c.name;
    EXPECT_EQ(kftest::Hex(got.lines.at(0)), c.line) << c.name;
  }
}

TEST(Hostile, TokensOfThousandsOfDigits) {
  std::string zeros(5000, '0');
  std::string nines(4000, '9');
  // 10^5000 is a multiple of 2^32: the width reads as 0.
  Outcome got = Hostile("width 1e5000", Bytes("P5 1" + zeros + " 1 255\n"), 0);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(got.dwWidth, 0u);
  // Leading zeros leave the value at 0 until the last digit. At 5001 bytes the token is longer
  // than the 2 KiB buffer, so its value must carry over refills.
  got = Hostile("width with 5000 leading zeros", Cat(Bytes("P5 " + zeros + "3 1 255\n"), FromHex("01 02 03")), 3);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "01 02 03");
  // The magic digit is read as a whole number too, so 3000 zeros and a 6 still mean P6.
  got = Hostile("magic with 3000 leading zeros", Cat(Bytes(std::string("P").append(zeros, 0, 3000).append("6 1 1 255\n")), FromHex("01 02 03")), 3, kFileIdPpm);
  EXPECT_EQ(got.dwType, 6u);
  EXPECT_EQ(got.end, End::kDone);
  // 10^4000 is a multiple of 2^32, so 4000 nines read as 4294967295.
  ASSERT_GT(Mod32(nines), 255u);  // two bytes per sample
  got = Hostile("maxval of 4000 nines", Cat(Bytes("P5 1 1 " + nines + "\n"), FromHex("01 02")), 1);
  EXPECT_EQ(got.dwMaxVal, Mod32(nines));
  EXPECT_EQ(got.end, End::kDone);
  got = Hostile("sample of 5001 digits", Bytes("P2 1 1 255\n" + zeros + "7\n"), 1);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "07");
  got = Hostile("height of 4000 nines", Bytes("P5 1 " + nines + " 255\n"), 1);
  // With the nines at 4294967295 the height is above 65535, so the open must fail.
  EXPECT_EQ(Mod32(nines) > 65535 ? End::kOpenFailed : End::kFailed, got.end);
}

TEST(Hostile, MegabytesOfWhitespaceAndComments) {
  std::string spaces(2 << 20, ' ');
  Outcome got = Hostile("2 MiB of spaces in the header", Cat(Bytes("P5" + spaces + "1 1 255\n"), FromHex("2A")), 1);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "2A");

  std::string comments;
  for (int k = 0; k < 2000; ++k) comments += "# " + std::string(1000, 'c') + "\n";
  // The comments stand both inside the header and between the maximum value and the first sample,
  // so both readers must skip them across many refills.
  got = Hostile("2000 comment lines of 1000 bytes", Bytes("P2\n" + comments + "1 1\n255\n#" + std::string(1 << 20, 'x') + "\n9\n"), 1);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "09");

  std::string mixed;
  // Four bytes 2^18 times make 1 MiB, and the run is used twice below.
  for (int k = 0; k < (1 << 18); ++k) mixed += "\r\n\t ";
  got = Hostile("1 MiB of mixed whitespace between samples", Bytes("P3 1 1 255\n1" + mixed + "2" + mixed + "3\n"), 3);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "01 02 03");

  got = Hostile("nothing but whitespace", Bytes(spaces), 0);
  EXPECT_EQ(got.end, End::kOpenFailed);
  // No P was ever found, so the open fails without a report, as it does for a NUL before the
  // magic.
  EXPECT_TRUE(got.fails.empty());
}

TEST(Hostile, NulBytes) {
  // The lengths are given because a string made from the literal alone would stop at the first
  // NUL.
  Outcome got = Hostile("NUL before the magic", Bytes(std::string("\0P5 1 1 255\n\x01", 13)), 1);
  EXPECT_EQ(got.end, End::kOpenFailed);
  EXPECT_TRUE(got.fails.empty()) << "no P: nothing is reported";
  got = Hostile("NUL as the magic digit", Bytes(std::string("P\0 1 1 255\n", 11)), 1);
  EXPECT_EQ(got.end, End::kOpenFailed);
  // The NUL folds to 0 - 0x30, which is 4294967248 and no known type. The P was there, so this one
  // is reported.
  EXPECT_TRUE(Has(got.fails, kFailNotAnImage));
  // "5" then NUL is one token: 5 * 10 + (0 - 0x30) = 2, a plain PGM.
  got = Hostile("NUL folded into the magic", Bytes(std::string("P5\0 1 1 255\n7\n", 14)), 1);
  EXPECT_EQ(got.dwType, 2u);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "07");
  got = Hostile("a raw raster of NULs", Cat(Bytes("P6 2 1 255\n"), std::vector<uint8_t>(6, 0)), 6);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(kftest::Hex(got.lines.at(0)), "00 00 00 00 00 00");
  // The length of 16 stops at the third NUL of the last sample, so that sample is ended by the end
  // of the data, which the image's last sample may be.
  got = Hostile("a NUL sample in a plain raster", Bytes(std::string("P2 1 2 255\n\0\n\0\0\0\n", 16)), 1);
  EXPECT_EQ(got.end, End::kDone);
  EXPECT_EQ(got.lines.size(), 2u);
  // Each NUL makes the width 10 * width - 48 modulo 2^32, which soon settles at 2863311536. Such a
  // line is over the limit, so only the width is checked; the bound passed is the largest a 32-bit
  // width can need.
  got = Hostile("1 MiB of NULs as a width", Bytes("P5 " + std::string(1 << 20, '\0') + " 1 255\n"), 0xFFFFFFFFull);
  EXPECT_EQ(got.dwWidth, Mod32(std::string(1 << 20, '\0')));
}

TEST(Hostile, CommentWithNoEnd) {
  Outcome got = Hostile("in the header", Bytes("P5 # no end"), 0);
  EXPECT_EQ(got.end, End::kOpenFailed);
  got = Hostile("1 MiB long, in the raster", Bytes("P2 1 1 255\n#" + std::string(1 << 20, 'x')), 1);
  EXPECT_EQ(got.end, End::kFailed);
  EXPECT_EQ(got.fails.back(), kFailDataEnded);
  // In single-digit mode the # starts a comment right after a digit, so the 0 is swallowed and the
  // second sample is missing. The incomplete line must not be delivered.
  got = Hostile("after a single digit", Bytes("P1 2 1\n1#0"), 1);
  EXPECT_EQ(got.end, End::kFailed);
  EXPECT_TRUE(got.lines.empty());
}

TEST(Hostile, NonDigitTokenBytesScaleLikeAnyNumber) {
  // Bytes other than digits are folded into a number as byte - 0x30, so even a short
  // token can stand for a number near 2^32; it is scaled like any other sample,
  // sample * 255 / maxval modulo 2^32, or 255 above maxval, whatever the read sizes.
  const std::string kTokens[] = {std::string("\f4\0", 3), "!", std::string("\x0b", 1), "1#", "9z9", "~~~~~"};
  for (const std::string& token : kTokens) {
    for (uint32_t maxval : {255u, 1000u}) {
      uint32_t sample = Mod32(token);
      uint8_t expected = sample > maxval ? 255 : static_cast<uint8_t>(static_cast<uint32_t>(sample * 255u) / maxval);
      // Trailing line feeds: the quick token reader wants eight bytes ahead in the buffer.
      std::vector<uint8_t> file = Bytes("P2 2 1 " + std::to_string(maxval) + "\n" + token + " 7\n\n\n\n\n\n\n\n\n\n");
      // One-byte reads never put eight bytes ahead in the buffer, so the same token goes through
      // the slow reader and must give the same line. They also need about a read per byte, far
      // over the bound in Hostile, hence the direct Decode.
      for (uint32_t perRead : {UINT32_MAX, 1u}) {
        Plan plan;
        plan.maxPerRead = perRead;
        Outcome got = Decode(file, plan);
        std::string what = "token " + kftest::Hex(Bytes(token)) + ", maxval " + std::to_string(maxval) +
                           ", reads of " + std::to_string(perRead) + ": " + got.Describe();
        ASSERT_EQ(got.end, End::kDone) << what;
        ASSERT_EQ(got.lines.size(), 1u) << what;
        EXPECT_EQ(got.lines.at(0).at(0), expected) << what;
        // The ordinary sample after the odd token shows that the reader stopped at the right byte:
        // 7 stays 7 for 255, and 1785 / 1000 gives 1 for 1000.
        EXPECT_EQ(got.lines.at(0).at(1), static_cast<uint8_t>(7u * 255u / maxval)) << what;
      }
    }
  }
}

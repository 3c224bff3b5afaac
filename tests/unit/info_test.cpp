// Module information, byte for byte: every information code against an answer area filled
// with a marker, the build stamp texts, the version text and the format table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

// Checks the module's information answers and the objects it exports. Ask fills an area with one
// marker value, calls GetInfo and hands back result and area together, so that a test sees both
// the answer and a change beyond it. Codes with fixed answers are compared with a table, while the
// build date and time are checked for length and form. The last tests follow exported symbols to
// raw memory and tie the answer of code 7 to the identifiers in the overlay table.
constexpr uint8_t kMarker = 0xC7;
constexpr size_t kArea = 32;

struct InfoCase {
  uint16_t code;
  int32_t result;
  std::vector<uint8_t> bytes;  // exactly what is written at the start of the area
};

// Codes 8 and 9 are checked for their form below; here only their length matters.
const InfoCase kInfoCases[] = {
    {0, 0, {}},
    {1, 1, {0x08, 0x00}},
    {2, 1, {0x50, 0x00}},
    {3, 1, {0x00, 0x00}},
    {4, 1, {0x90, 0x01}},
    {5, 1, {0xB8, 0x01}},
    {6, 1, {0x03, 0x00}},
    {7, 1, {0x34, 0x06, 0x35, 0x06, 0x36, 0x06}},
    {10, 1, {0x00, 0x00}},
    {11, 1, {0x00, 0x00}},
    {12, 1, {0x78, 0x56, 0x34, 0x12}},
    {13, 1, {0x00, 0x00, 0x00, 0x00}},
    {14, 0, {}},
    {257, 0, {}},  // 0x0101: low byte 1, must not be taken for code 1
    {65535, 0, {}},
};

struct Answer {
  int32_t result;
  uint8_t area[kArea];
};

Answer Ask(uint16_t code) {
  Answer a;
  std::memset(a.area, kMarker, sizeof a.area);
  a.result = M().GetInfo(a.area, code);
  return a;
}

// Bytes written: the leading bytes that differ from the marker cannot be told from an
// answer byte equal to the marker, so ask twice with two markers and take the longest.
size_t WrittenLength(uint16_t code) {
  size_t longest = 0;
  for (uint8_t marker : {uint8_t{0xC7}, uint8_t{0x3C}}) {
    uint8_t area[kArea];
    std::memset(area, marker, sizeof area);
    M().GetInfo(area, code);
    // Scanning from the end makes the first difference found the last byte changed, and k is
    // already a length: a NUL at area[11] gives 12.
    for (size_t k = kArea; k > 0; --k)
      if (area[k - 1] != marker) {
        longest = std::max(longest, k);
        break;
      }
  }
  return longest;
}

}  // namespace

TEST(Info, EveryCodeWritesExactlyItsBytes) {
  for (const InfoCase& c : kInfoCases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    Answer a = Ask(c.code);
    EXPECT_EQ(a.result, c.result);
    // For a code without an answer the head is empty, and the loop below then demands that the
    // whole area still holds the marker.
    std::vector<uint8_t> head(a.area, a.area + c.bytes.size());
    EXPECT_EQ(Hex(head), Hex(c.bytes));
    for (size_t k = c.bytes.size(); k < kArea; ++k)
      ASSERT_EQ(a.area[k], kMarker) << "byte " << k << " beyond the answer was written";
  }
}

TEST(Info, EveryCodeAboveThirteenIsUnknown) {
  // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t code = 14; code <= 65535; ++code) {
    Answer a = Ask(static_cast<uint16_t>(code));
    ASSERT_EQ(a.result, 0) << "code " << code;
    for (size_t k = 0; k < kArea; ++k) ASSERT_EQ(a.area[k], kMarker) << "code " << code;
  }
}

TEST(Info, TableEntryPointIsTheExportedOne) {
  EXPECT_EQ(reinterpret_cast<void*>(M().GetInfo), M().Symbol("VwGetInfo"));
}

TEST(Info, BuildDateIsElevenCharactersAndNul) {
  Answer a = Ask(8);
  ASSERT_EQ(a.result, 1);
  ASSERT_EQ(WrittenLength(8), 12u);
  EXPECT_EQ(a.area[11], 0);
  std::string date(reinterpret_cast<const char*>(a.area), 11);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays -1 when no month name matches, which the check after the loop reports.
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (date.compare(0, 3, kMonths[m]) == 0) month = m;
  EXPECT_GE(month, 0) << date;
  EXPECT_EQ(date[3], ' ') << date;
  // Day in two characters, a space before a single digit, never a leading zero.
  ASSERT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(date[5]))) << date;
  // Both characters were asserted above, so the arithmetic holds: " 7" gives 0 * 10 + 7 = 7 and
  // "25" gives 25. The range checks then reject " 0" and 32 to 39.
  int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  EXPECT_GE(day, 1) << date;
  EXPECT_LE(day, 31) << date;
  EXPECT_EQ(date[6], ' ') << date;
  for (int k = 7; k < 11; ++k) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[k]))) << date;
  EXPECT_GE(std::stoi(date.substr(7)), 2000) << date;
}

TEST(Info, BuildTimeIsEightCharactersAndNul) {
  Answer a = Ask(9);
  ASSERT_EQ(a.result, 1);
  ASSERT_EQ(WrittenLength(9), 9u);
  EXPECT_EQ(a.area[8], 0);
  std::string time(reinterpret_cast<const char*>(a.area), 8);
  EXPECT_EQ(time[2], ':') << time;
  EXPECT_EQ(time[5], ':') << time;
  // std::stoi throws where it finds no number, so the digits are asserted before the ranges are
  // checked.
  for (int k : {0, 1, 3, 4, 6, 7})
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(time[k]))) << time;
  EXPECT_LE(std::stoi(time.substr(0, 2)), 23) << time;
  EXPECT_LE(std::stoi(time.substr(3, 2)), 59) << time;
  // 60 leaves room for a leap second.
  EXPECT_LE(std::stoi(time.substr(6, 2)), 60) << time;
}

TEST(Info, VersionIsEmptyAtThePointerThenTheText) {
  // The symbol is the address of a pointer variable, so the text lies one dereference further on.
  auto* object = static_cast<const char* const*>(M().Symbol("version"));
  ASSERT_NE(object, nullptr);
  const char* text = *object;
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_STREQ(text + 1, "ZEL_VER=8.5.8.210.2512230113");
  EXPECT_STREQ(text + 1, KF_VERSION_TEXT) << "host/host.h names another contract than the module's";
  // One NUL, 28 characters and the closing NUL make 30 bytes. memcmp compares past the first NUL,
  // where a string comparison would stop.
  static const char kExpected[30] = "\0ZEL_VER=8.5.8.210.2512230113";
  EXPECT_EQ(std::memcmp(text, kExpected, 30), 0);
  EXPECT_EQ(text[29], '\0');
}

TEST(Info, OverlayTableIsLaidOutByteForByte) {
  auto* table = static_cast<const uint8_t*>(M().Symbol("PbmOverlayId"));
  ASSERT_NE(table, nullptr);
  // Three entries of 36 bytes. The zero fill also demands that the bytes after each name are 0,
  // which ends the names as strings.
  std::vector<uint8_t> expected(108, 0);
  const struct {
    uint16_t id;
    const char* name;
  } entries[] = {{1588, "Pbm"}, {1589, "Pgm"}, {1590, "Ppm"}};
  for (int e = 0; e < 3; ++e) {
    // The identifier is stored low byte first: 1588 is 0x0634, so 34 comes before 06.
    expected[36 * e] = static_cast<uint8_t>(entries[e].id & 0xFF);
    expected[36 * e + 1] = static_cast<uint8_t>(entries[e].id >> 8);
    expected[36 * e + 2] = 4;
    std::memcpy(&expected[36 * e + 3], entries[e].name, 3);
  }
  EXPECT_EQ(Hex({table, table + 108}), Hex(expected));
  EXPECT_EQ(Hex({table, table + 6}), "34 06 04 50 62 6D");
  // Names start 3 bytes into an entry: 36 + 3 = 39 for the second and 72 + 3 = 75 for the third.
  EXPECT_STREQ(reinterpret_cast<const char*>(table + 39), "Pgm");
  EXPECT_STREQ(reinterpret_cast<const char*>(table + 75), "Ppm");
}

TEST(Info, IdentifiersOfCodeSevenAreThoseOfTheTable) {
  auto* table = static_cast<const uint8_t*>(M().Symbol("PbmOverlayId"));
  ASSERT_NE(table, nullptr);
  Answer a = Ask(7);
  for (int e = 0; e < 3; ++e) {
    // The answer packs the identifiers 2 bytes apart, while the table holds them 36 bytes apart.
    EXPECT_EQ(a.area[2 * e], table[36 * e]);
    EXPECT_EQ(a.area[2 * e + 1], table[36 * e + 1]);
  }
}

// Header reading, driven through VwStreamOpen: each header text with the identifier it is
// opened under, the open's result, the error flag, what SoFail was told, the header fields
// left in ProcData and whether the FileInfo was written. The lexer's single-digit mode and
// end-of-data rules are driven through the exported dwGetInt and iGetFirstNonWS.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

struct HeaderCase {
  const char* name;
  std::string data;
  int16_t id;
  int32_t open;
  int16_t nError;
  std::vector<intptr_t> fails;
  uint32_t type, width, height, maxVal, outMax;
  uint16_t bits;
};

constexpr uint8_t kUntouched = 0xEE;  // what Document fills its FileInfo with

const char* NameOf(int16_t id) { return id == kFileIdPbm ? "Pbm" : id == kFileIdPgm ? "Pgm" : "Ppm"; }

// The FileInfo holds the 8 fixed bytes and the name when the open succeeded; otherwise
// every byte is as the host left it.
void ExpectFileInfo(const Document& doc, bool written, int16_t id) {
  for (size_t k = 0; k < sizeof doc.fileInfo; ++k) {
    bool fixed = k < 8, name = k >= 24 && k < 28;
    if (written && fixed) continue;
    if (written && name) continue;
    ASSERT_EQ(doc.fileInfo[k], kUntouched) << "FileInfo byte " << k;
  }
  if (!written) return;
  EXPECT_EQ(Hex({doc.fileInfo, doc.fileInfo + 8}), "04 00 00 00 00 01 03 00");
  EXPECT_EQ(0, std::memcmp(doc.fileInfo + 24, NameOf(id), 4));
}

const std::vector<HeaderCase>& Cases() {
  static const std::vector<HeaderCase> cases = {
      // name, data, id, open, nError, fails, type, width, height, maxVal, outMax, bits
      {"leading blank lines and comment", "\n\n# made by hand\n\nP6\n2 1\n255\n" + std::string(6, 'x'),
       kFileIdPpm, 0, 0, {}, 6, 2, 1, 255, 255, 8},
      {"lower-case p", "p5 1 1 255\n\x07", kFileIdPgm, 0, 0, {}, 5, 1, 1, 255, 255, 8},
      {"Q is no header", "Q5 1 1 255\n\x07", kFileIdPgm, -1, 1, {}, 0, 0, 0, 0, 0, 0},
      {"only whitespace and comments", "  \n# nothing\n\t", kFileIdPgm, -1, 1, {}, 0, 0, 0, 0, 0, 0},
      {"empty data", "", kFileIdPgm, -1, 1, {}, 0, 0, 0, 0, 0, 0},
      {"P7", "P7 1 1 255\n\x07", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      {"P0", "P0 1 1 255\n\x07", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      {"P at the end of the data", "P", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      {"P then a comment to the end", "P # no digit", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      {"P06 is type 6", "P06 1 1 255\n\x01\x02\x03", kFileIdPpm, 0, 0, {}, 6, 1, 1, 255, 255, 8},
      {"P65542 is type 6", "P65542 1 1 255\n\x01\x02\x03", kFileIdPpm, 0, 0, {}, 6, 1, 1, 255, 255, 8},
      {"P65541 is type 5", "P65541 1 1 255\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 255, 255, 8},
      {"P65536 is type 0", "P65536 1 1 255\n\x01", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      {"space between letter and digit", "P 5 1 1 255\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 255, 255, 8},
      {"comment line between letter and digit", "P\n# note\n5\n1 1\n255\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1,
       255, 255, 8},
      {"space and comment between letter and digit", "P # note\n 5 1 1 255\n\x01", kFileIdPgm, 0, 0, {}, 5,
       1, 1, 255, 255, 8},
      {"comment closed by CR LF", "P5\r\n# note\r\n3 1\r\n255\n\x01\x02\x03", kFileIdPgm, 0, 0, {}, 5, 3, 1,
       255, 255, 8},
      {"comment closed by CR alone", "P5 # note\r3 1 255\n\x01\x02\x03", kFileIdPgm, 0, 0, {}, 5, 3, 1, 255,
       255, 8},
      {"tabs separate", "P5\t3\t1\t255\t\x01\x02\x03", kFileIdPgm, 0, 0, {}, 5, 3, 1, 255, 255, 8},
      // Output depth from the maximum value.
      {"P2 maxval 15", "P2 1 1 15\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 15, 15, 4},
      {"P2 maxval 16", "P2 1 1 16\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 16, 255, 8},
      {"P2 maxval 2", "P2 1 1 2\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 2, 15, 4},
      {"P2 maxval 1", "P2 1 1 1\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 1, 1, 1},
      {"P2 maxval 0", "P2 1 1 0\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 0, 1, 1},
      {"P5 maxval 15", "P5 1 1 15\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 15, 15, 4},
      {"P5 maxval 16", "P5 1 1 16\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 16, 255, 8},
      {"P5 maxval 1", "P5 1 1 1\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 1, 1, 1},
      {"P5 maxval 0", "P5 1 1 0\n\x01", kFileIdPgm, 0, 0, {}, 5, 1, 1, 0, 1, 1},
      {"P3 maxval 1", "P3 1 1 1\n1 0 1\n", kFileIdPpm, 0, 0, {}, 3, 1, 1, 1, 255, 8},
      {"P6 maxval 1", "P6 1 1 1\n\x01\x00\x01", kFileIdPpm, 0, 0, {}, 6, 1, 1, 1, 255, 8},
      {"P6 maxval 65535", "P6 1 1 65535\n" + std::string(6, '\x01'), kFileIdPpm, 0, 0, {}, 6, 1, 1, 65535,
       255, 8},
      {"P2 maxval 4294967295", "P2 1 1 4294967295\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 4294967295u, 255, 8},
      // P1 and P4 read no maximum value: the raster follows the height's separator.
      {"P1 reads no maxval", "P1 3 1\n1 0 1\n", kFileIdPbm, 0, 0, {}, 1, 3, 1, 1, 1, 1},
      {"P4 reads no maxval", "P4 8 1\n7", kFileIdPbm, 0, 0, {}, 4, 8, 1, 1, 1, 1},
      // Folding of non-separator bytes into numbers.
      {"'#' after 15 folds to 137", "P2 1 1 15#\n0\n", kFileIdPgm, 0, 0, {}, 2, 1, 1, 137, 255, 8},
      {"2 VT 2 is 2^32-168", "P5 2\v2 1 255\n", kFileIdPbm, -1, 0, {}, 5, 4294967128u, 1, 255, 255, 8},
      {"form feed after a separator begins a token", "P5 \f 1 255\n", kFileIdPbm, -1, 0, {}, 5,
       static_cast<uint32_t>(0x0C - 0x30), 1, 255, 255, 8},
      {"2^32+1 is 1", "P5 4294967297 1 255\n\x09", kFileIdPgm, 0, 0, {}, 5, 1, 1, 255, 255, 8},
      {"'#' after the magic digit folds", "P5# c\n1 1 255\n\x01", kFileIdPgm, -1, 1, {9}, 0, 0, 0, 0, 0, 0},
      // The data must go on after every header number.
      {"P6 then the end of the data", "P6", kFileIdPpm, -1, 1, {}, 6, 0, 0, 0, 255, 8},
      {"P5 ends after the width", "P5 7 ", kFileIdPgm, -1, 1, {}, 5, 7, 0, 0, 1, 1},
      {"maxval ends the data", "P5 2 2 255", kFileIdPgm, -1, 1, {}, 5, 2, 2, 255, 255, 8},
      {"P4 height ends the data", "P4 8 12", kFileIdPbm, -1, 1, {}, 4, 8, 12, 1, 1, 1},
      // Type checked against the identifier: nothing reported, header kept.
      {"P5 under 1588", "P5 3 2 255\n", kFileIdPbm, -1, 0, {}, 5, 3, 2, 255, 255, 8},
      {"P1 under 1590", "P1 3 2\n", kFileIdPpm, -1, 0, {}, 1, 3, 2, 1, 1, 1},
      {"P6 under 1589", "P6 3 2 255\n", kFileIdPgm, -1, 0, {}, 6, 3, 2, 255, 255, 8},
  };
  return cases;
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, Opens) {
  const HeaderCase& c = GetParam();
  Document doc(Bytes(c.data));
  ASSERT_TRUE(doc.Up());
  EXPECT_EQ(doc.Open(c.id), c.open);
  const ProcData& d = doc.proc->data;
  EXPECT_EQ(d.nError, c.nError);
  EXPECT_EQ(doc.recorder.fails, c.fails);
  EXPECT_EQ(d.dwType, c.type);
  EXPECT_EQ(d.dwWidth, c.width);
  EXPECT_EQ(d.dwHeight, c.height);
  EXPECT_EQ(d.dwMaxVal, c.maxVal);
  EXPECT_EQ(d.dwOutMax, c.outMax);
  EXPECT_EQ(d.wBits, c.bits);
  EXPECT_EQ(d.wFileId, static_cast<uint16_t>(c.id));
  EXPECT_EQ(d.pReader, doc.reader);
  if (c.open != 0) {
    EXPECT_EQ(d.hLine, 0u);
    EXPECT_EQ(d.pLine, nullptr);
  }
  ExpectFileInfo(doc, c.open == 0, c.id);
  // Nothing but SoFail may have been called during the open.
  for (const RoutineCall& call : doc.recorder.calls) EXPECT_EQ(call.id, kSoFail);
}

INSTANTIATE_TEST_SUITE_P(Cases, Header, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name + "_" + std::to_string(info.index);
                         });

// Decodes the whole document and answers its lines; the open must succeed.
std::string LinesOf(const std::string& data, int16_t id) {
  Document doc(Bytes(data));
  if (!doc.Up() || doc.Open(id) != 0) return "open failed";
  doc.Section();
  doc.ReadAll();
  return doc.LinesHex();
}

// The single separator after the last header number is consumed, and nothing more: a
// CR LF after the maximum value leaves the LF as the first raster byte, and P1/P4 begin
// their raster right after the height.
TEST(HeaderRaster, BeginsAfterOneSeparator) {
  EXPECT_EQ(LinesOf("P5\n2 1\n255\r\n\x41", kFileIdPgm), "0A 41");
  EXPECT_EQ(LinesOf("P5 2 1 255   ", kFileIdPgm), "20 20");
  EXPECT_EQ(LinesOf("P4 8 1\n\x0A", kFileIdPbm), "0A");
  EXPECT_EQ(LinesOf("P4 8 1\r\n", kFileIdPbm), "0A");
  EXPECT_EQ(LinesOf("P1 3 1\n1 0 1\n", kFileIdPbm), "A0");
}

// The routines and user values the host installed survive the clearing of ProcData.
TEST(HeaderRaster, ReportsWithTheHostsUserValues) {
  Document doc(Bytes("P9 1 1 1\n"));
  ASSERT_TRUE(doc.Up());
  EXPECT_EQ(doc.Open(kFileIdPgm), -1);
  ASSERT_EQ(doc.recorder.calls.size(), 1u);
  EXPECT_EQ(doc.recorder.calls[0].id, kSoFail);
  EXPECT_EQ(doc.recorder.calls[0].code, kFailNotAnImage);
  EXPECT_EQ(doc.recorder.calls[0].user1, reinterpret_cast<uint64_t>(&doc.recorder));
  EXPECT_EQ(doc.recorder.calls[0].user2, doc.proc->qwUser2);
}

// ---------------------------------------------------------------- the lexer by itself
struct Lexer {
  Document doc;
  dwGetIntFn getInt = M().helpers.dwGetInt;
  iGetFirstNonWSFn firstNonWS = M().helpers.iGetFirstNonWS;
  explicit Lexer(const std::string& text, uint16_t bits) : doc(Bytes(text)) {
    if (!doc.Up()) return;
    doc.proc->data.pReader = doc.reader;
    doc.proc->data.wBits = bits;
  }
  int16_t& nError() { return doc.proc->data.nError; }
};

TEST(Lexer, SingleDigitModeReadsOneByte) {
  Lexer lex("10", 1);
  ASSERT_NE(lex.getInt, nullptr);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 1u);
  EXPECT_EQ(lex.nError(), 0);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 0u);
  EXPECT_EQ(lex.nError(), 0) << "the end of the data after a lone digit is not noticed";
  // The next token finds no byte.
  EXPECT_EQ(lex.getInt(lex.doc.proc), 0u);
  EXPECT_EQ(lex.nError(), 1);
}

TEST(Lexer, SingleDigitModeLoneDigitAtEnd) {
  Lexer lex("\n# c\n 7", 1);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 7u);
  EXPECT_EQ(lex.nError(), 0);
}

TEST(Lexer, SingleDigitModeCommentRightAfterDigit) {
  Lexer lex("1#x\n0", 1);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 1u);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 0u);
  EXPECT_EQ(lex.nError(), 0);
}

TEST(Lexer, MultiDigitAtEndSetsError) {
  Lexer lex("  12", 0);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 12u);
  EXPECT_EQ(lex.nError(), 1);
}

TEST(Lexer, MultiDigitEndedBySeparatorIsClean) {
  Lexer lex("12\n34\t", 0);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 12u);
  EXPECT_EQ(lex.getInt(lex.doc.proc), 34u);
  EXPECT_EQ(lex.nError(), 0);
}

// With nError already set only the token's first byte is taken; the rest stays unread.
TEST(Lexer, ErrorAlreadySetReadsOneByte) {
  Lexer lex(" 123 ", 0);
  lex.nError() = 1;
  EXPECT_EQ(lex.getInt(lex.doc.proc), 1u);
  EXPECT_EQ(lex.firstNonWS(lex.doc.proc), '2');
}

TEST(Lexer, FirstNonWSSkipsCommentsAndTakesTheByte) {
  Lexer lex(" \t\r\n# one\r# two\n\v#", 0);
  ASSERT_NE(lex.firstNonWS, nullptr);
  EXPECT_EQ(lex.firstNonWS(lex.doc.proc), 0x0B);
  // A '#' that starts a token opens a comment, which runs to the end of the data here.
  EXPECT_EQ(lex.firstNonWS(lex.doc.proc), -1);
  EXPECT_EQ(lex.nError(), 0) << "iGetFirstNonWS sets no error";
}

TEST(Lexer, NulIsATokenByte) {
  Lexer lex(std::string("\0" "5 ", 3), 0);
  EXPECT_EQ(lex.getInt(lex.doc.proc), static_cast<uint32_t>((0 - 0x30) * 10 + 5));
  EXPECT_EQ(lex.nError(), 0);
}

}  // namespace

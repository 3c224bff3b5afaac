// Line decoding and delivery, as one table: input bytes, identifier, the lines the host
// receives (hex, '|' between lines), the final result, what SoFail and SoNotify were told
// during the reads, and how many VwStreamRead calls it took. Every row is also read once
// more after its end, which must repeat the end without delivering anything.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

// Feeds small documents through the module and compares the lines, results and notifications the
// host gets. Each test builds a Document over bytes in memory, calls Up, Open and Section in that
// order, and then reads until an error or notification 2. Hooks on the recorder look at the
// decoder's state while a line is being delivered, and their answer decides whether a read call
// returns early. Later tests compare wide lines and scaled samples with plain reference code, and
// then check where the reader stands and what a read does after a failure or a close.
struct LineCase {
  const char* name;
  std::vector<uint8_t> data;
  // An empty text can mean no line or one line of width 0; notifies tells them apart, {2} against
  // {8, 2}. Two empty lines give "|".
  std::string lines;
  int32_t result;
  std::vector<intptr_t> fails;
  std::vector<intptr_t> notifies;
  // Only the low 16 bits count, and only the value 1 makes the call return: 0x10001 yields, while
  // 0x10000 and -1 go on.
  intptr_t answer = 0;      // the host's answer to SoNotify code 8
  // With answer 1 a call returns after each line, and one more call reports the end, so three
  // lines take 4 calls. With an answer that goes on, one call does it all.
  int calls = 1;            // VwStreamRead calls until the result (or code 2)
  // Counted from 1 and including the reads made while opening. With 2, "7 9" fails because the
  // decoder must read again to learn whether the 9 goes on, whereas "7 9 " already has its
  // separator and succeeds. A second read that merely finds the end of the data completes the
  // token.
  uint32_t failReadAt = 0;  // the k-th host read fails (0: none)
};

// The raster is given in hex because a 00 byte inside a C string would end it early.
std::vector<uint8_t> Raw(const char* header, const char* hex) { return Cat(Bytes(header), FromHex(hex)); }

// Code 8 follows each delivered line and code 2 the end of the image, so kOk2 stands for two lines
// and a regular end.
const std::vector<intptr_t> kOk1 = {8, 2}, kOk2 = {8, 8, 2}, kOk3 = {8, 8, 8, 2};
// 31 is what SoFail is told when the raster runs short or a host read fails.
const std::vector<intptr_t> kNone = {}, kEnded = {31};

// The table is static, so the returned reference stays valid. Its rows copy the vectors defined
// above, which must therefore stay ahead of anything in this file that could call this during
// static initialization.
const std::vector<LineCase>& Cases() {
  // Expected bytes are packed with the first pixel in the highest bits: digits 1011 give B0, and
  // samples 0 7 15 under maxval 15 give 07 F0. Scaling rounds down: 33 under maxval 100 gives 33 *
  // 255 / 100 = 84, which is 54 in hex. In P2 and P3 other characters fold into the number by
  // their distance from '0': "10#c" runs 10, 100 - 13 = 87, 870 + 51 = 921, which is above 255 and
  // becomes FF.
  static const std::vector<LineCase> cases = {
      // ---- P1
      {"P1 rows with spaces", Bytes("P1\n4 2\n1 0 1 1\n0 1 0 0\n"), "B0|40", 0, kNone, kOk2},
      {"P1 digits without spaces", Bytes("P1\n4 2\n10110100"), "B0|40", 0, kNone, kOk2},
      {"P1 comment between digits", Bytes("P1\n4 2\n1 0\n# note\n1 1\n0 1 0 0\n"), "B0|40", 0, kNone, kOk2},
      {"P1 ten digits", Bytes("P1 10 1\n1111111111\n"), "FF C0", 0, kNone, kOk1},
      {"P1 comment right after a digit", Bytes("P1 4 1\n10#c\n11\n"), "B0", 0, kNone, kOk1},
      {"P1 digit 2 is 1, the pixel before it untouched", Bytes("P1 8 1\n0 2 0 0 0 0 0 1"), "41", 0, kNone, kOk1},
      {"P1 data ends after the digits", Bytes("P1 2 1\n10"), "80", 0, kNone, kOk1},
      {"P1 17 wide", Bytes("P1 17 1\n11111111 00000000 1\n"), "FF 00 80", 0, kNone, kOk1},
      {"P1 short a digit", Bytes("P1 4 1\n101"), "", -1, kEnded, kNone},
      {"P1 comment to the end", Bytes("P1 2 1\n1 # c"), "", -1, kEnded, kNone},
      // ---- P2
      {"P2 maxval 1", Bytes("P2 3 1 1\n1 0 1\n"), "A0", 0, kNone, kOk1},
      {"P2 maxval 1 digits joined", Bytes("P2 3 1 1\n10 1\n"), "A0", 0, kNone, kOk1},
      {"P2 maxval 1 digit 3 is 1", Bytes("P2 2 1 1\n03"), "40", 0, kNone, kOk1},
      {"P2 maxval 0", Bytes("P2 3 1 0\n0 1 2\n"), "00", 0, kNone, kOk1},
      {"P2 maxval 15", Bytes("P2 3 2 15\n0 7 15\n1 2 3\n"), "07 F0|12 30", 0, kNone, kOk2},
      {"P2 maxval 3", Bytes("P2 4 1 3\n0 1 2 3\n"), "05 AF", 0, kNone, kOk1},
      {"P2 sample above maxval 15 is 15", Bytes("P2 2 1 15\n0 20\n"), "0F", 0, kNone, kOk1},
      {"P2 maxval 255", Bytes("P2 2 2 255\n0 255\n128 64\n"), "00 FF|80 40", 0, kNone, kOk2},
      {"P2 maxval 100", Bytes("P2 4 1 100\n0 33 50 100\n"), "00 54 7F FF", 0, kNone, kOk1},
      {"P2 '#' folds into a sample", Bytes("P2 2 1 255\n10#c\n11\n"), "FF 0B", 0, kNone, kOk1},
      {"P2 rows need not match text lines", Bytes("P2 3 2 255\n1 2\n3 4 5 6"), "01 02 03|04 05 06", 0, kNone,
       kOk2},
      {"P2 maxval 65535", Bytes("P2 3 1 65535\n0 32768 65535\n"), "00 7F FF", 0, kNone, kOk1},
      {"P2 last sample ends the data", Bytes("P2 2 1 255\n7 9"), "07 09", 0, kNone, kOk1},
      {"P2 last sample then a failed read", Bytes("P2 2 1 255\n7 9"), "", -1, kEnded, kNone, 0, 1, 2},
      {"P2 separator after the last sample", Bytes("P2 2 1 255\n7 9 "), "07 09", 0, kNone, kOk1, 0, 1, 2},
      {"P2 second line ends the data", Bytes("P2 2 2 255\n1 2\n3 4"), "01 02|03 04", 0, kNone, kOk2},
      {"P2 short a sample", Bytes("P2 2 1 255\n7"), "", -1, kEnded, kNone},
      {"P2 short a sample, second line", Bytes("P2 2 2 255\n1 2\n3"), "01 02", -1, kEnded, {8}},
      // ---- P3
      {"P3 maxval 255", Bytes("P3 2 1 255\n255 0 0 0 128 255\n"), "FF 00 00 00 80 FF", 0, kNone, kOk1},
      {"P3 maxval 100", Bytes("P3 2 1 100\n100 50 0 33 66 99\n"), "FF 7F 00 54 A8 FC", 0, kNone, kOk1},
      {"P3 maxval 1", Bytes("P3 1 1 1\n1 0 1\n"), "FF 00 FF", 0, kNone, kOk1},
      {"P3 last sample ends the data", Bytes("P3 1 1 255\n1 2 3"), "01 02 03", 0, kNone, kOk1},
      {"P3 last sample then a failed read", Bytes("P3 1 1 255\n1 2 3"), "", -1, kEnded, kNone, 0, 1, 2},
      {"P3 short blue", Bytes("P3 1 1 255\n1 2"), "", -1, kEnded, kNone},
      // ---- P4
      {"P4 leftover bits skipped", Raw("P4 10 2\n", "B3 FF 55 7F"), "B3 C0|55 40", 0, kNone, kOk2},
      {"P4 17 wide", Raw("P4 17 2\n", "FF FF FF 00 00 7F"), "FF FF 80|00 00 00", 0, kNone, kOk2},
      {"P4 short a byte", Raw("P4 10 2\n", "B3 FF 55"), "B3 C0", -1, kEnded, {8}},
      {"P4 empty raster", Bytes("P4 8 1\n"), "", -1, kEnded, kNone},
      // ---- P5
      {"P5 8-bit", Raw("P5 3 2 255\n", "00 7F FF 10 20 30"), "00 7F FF|10 20 30", 0, kNone, kOk2},
      {"P5 4-bit", Raw("P5 4 1 15\n", "00 07 0F 03"), "07 F3", 0, kNone, kOk1},
      {"P5 4-bit odd width", Raw("P5 3 1 15\n", "0F 01 0F"), "F1 F0", 0, kNone, kOk1},
      {"P5 4-bit samples above maxval are 15", Raw("P5 2 1 15\n", "20 11"), "FF", 0, kNone, kOk1},
      {"P5 maxval 3", Raw("P5 4 1 3\n", "00 01 02 03"), "05 AF", 0, kNone, kOk1},
      {"P5 maxval 1", Raw("P5 9 1 1\n", "01 00 01 00 00 00 00 01 01"), "A1 80", 0, kNone, kOk1},
      {"P5 maxval 0", Raw("P5 3 1 0\n", "05 06 07"), "00", 0, kNone, kOk1},
      {"P5 maxval 100", Raw("P5 4 1 100\n", "00 21 32 64"), "00 54 7F FF", 0, kNone, kOk1},
      {"P5 sample above maxval 100 is 255", Raw("P5 1 1 100\n", "FF"), "FF", 0, kNone, kOk1},
      {"P5 short a byte", Raw("P5 3 2 255\n", "01 02 03 04 05"), "01 02 03", -1, kEnded, {8}},
      {"P5 maxval 255 is one byte a sample", Raw("P5 2 1 255\n", "FF 80"), "FF 80", 0, kNone, kOk1},
      {"P5 maxval 256 is two bytes", Raw("P5 2 1 256\n", "01 00 00 80"), "FF 7F", 0, kNone, kOk1},
      {"P5 maxval 65535", Raw("P5 3 1 65535\n", "00 00 80 00 FF FF"), "00 7F FF", 0, kNone, kOk1},
      {"P5 maxval 1023", Raw("P5 1 1 1023\n", "03 FF"), "FF", 0, kNone, kOk1},
      {"P5 maxval 300", Raw("P5 2 1 300\n", "01 2C 00 96"), "FF 7F", 0, kNone, kOk1},
      {"P5 maxval 300 sample above is 255", Raw("P5 1 1 300\n", "FF FF"), "FF", 0, kNone, kOk1},
      {"P5 16-bit two lines", Raw("P5 1 2 65535\n", "12 34 FF 00"), "12|FE", 0, kNone, kOk2},
      {"P5 16-bit short a byte", Raw("P5 2 1 65535\n", "00 00 80"), "", -1, kEnded, kNone},
      // ---- P6
      {"P6 maxval 255", Raw("P6 2 1 255\n", "10 20 30 40 50 60"), "10 20 30 40 50 60", 0, kNone, kOk1},
      {"P6 maxval 100", Raw("P6 1 1 100\n", "64 32 00"), "FF 7F 00", 0, kNone, kOk1},
      {"P6 short a byte", Raw("P6 2 1 255\n", "10 20 30 40 50"), "", -1, kEnded, kNone},
      {"P6 maxval 65535", Raw("P6 1 1 65535\n", "00 00 80 00 FF FF"), "00 7F FF", 0, kNone, kOk1},
      {"P6 maxval 1000", Raw("P6 2 1 1000\n", "03 E8 00 00 01 F4 00 00 00 00 00 01"), "FF 00 7F 00 00 00", 0,
       kNone, kOk1},
      {"P6 16-bit short a byte", Raw("P6 2 1 65535\n", "00 00 00 00 00 00 00 00 00 00 00"), "", -1, kEnded,
       kNone},
      // ---- long runs, as the bulk paths take them
      {"P5 run scaled, samples above maxval", Raw("P5 24 1 200\n",
       "00 0B 16 21 2C 37 42 4D 58 63 6E 79 84 8F 9A A5 B0 BB C6 D1 DC E7 F2 FD"),
       "00 0E 1C 2A 38 46 54 62 70 7E 8C 9A A8 B6 C4 D2 E0 EE FC FF FF FF FF FF", 0, kNone, kOk1},
      {"P5 run of 16-bit samples", Raw("P5 24 1 65535\n",
       "0000 0AAB 1556 2001 2AAC 3557 4002 4AAD 5558 6003 6AAE 7559 8004 8AAF 955A A005 AAB0 B55B C006 CAB1 "
       "D55C E007 EAB2 F55D"),
       "00 0A 15 1F 2A 35 3F 4A 55 5F 6A 74 7F 8A 94 9F AA B4 BF C9 D4 DF E9 F4", 0, kNone, kOk1},
      {"P6 run of 16-bit samples above maxval", Raw("P6 3 1 300\n", "FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF"),
       "FF FF FF FF FF FF FF FF FF", 0, kNone, kOk1},
      {"P5 run of 8-bit samples above maxval", Raw("P5 20 1 100\n", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"),
       "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", 0, kNone, kOk1},
      // A token byte below '0' wraps the sample modulo 2^32, far above the maximum value,
      // also with maxval 255, where scaling is otherwise the identity; the padding after the
      // samples keeps the tokens within a buffered run.
      {"P2 maxval 255 token '!'", Bytes("P2 3 1 255\n! 1 2\n            "), "FF 01 02", 0, kNone, kOk1},
      {"P2 maxval 255 token VT", Bytes("P2 3 1 255\n\v 1 2\n            "), "FF 01 02", 0, kNone, kOk1},
      {"P3 maxval 255 token 1#", Bytes("P3 1 1 255\n1# 1 2\n            "), "FF 01 02", 0, kNone, kOk1},
      {"P2 maxval 255 tokens above 2^24", Bytes("P2 2 1 255\n16843010 16777215\n           "), "FF FF", 0, kNone,
       kOk1},
      {"P1 eight digits across a line end", Bytes("P1 16 1\n1010\n1010 11110000\n      "), "AA F0", 0, kNone, kOk1},
      {"P1 comment inside a group of eight", Bytes("P1 16 1\n1010#1010\n10101010 11110000\n      "), "AA AF", 0,
       kNone, kOk1},
      {"P1 digit 2 inside a group of eight", Bytes("P1 16 1\n10121010 10101010\n        "), "BA AA", 0, kNone, kOk1},
      {"P1 eight digits broken by CR LF", Bytes("P1 16 1\n1010\r\n1010 11110000\n      "), "AA F0", 0, kNone, kOk1},
      // ---- sizes and the host's answers
      {"width 0 height 2", Bytes("P5 0 2 255\n"), "|", 0, kNone, kOk2},
      {"P1 width 0", Bytes("P1 0 1\n"), "", 0, kNone, kOk1},
      {"height 0", Bytes("P5 2 0 255\n"), "", 0, kNone, {2}},
      {"yield on every line", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 1, 4},
      {"answer 0x10001 counts as 1", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 0x10001, 4},
      {"answer 0x100000001 counts as 1", Raw("P5 1 2 255\n", "01 02"), "01|02", 0, kNone, kOk2,
       static_cast<intptr_t>(0x100000001ll), 3},
      {"answer 0 goes on", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 0, 1},
      {"answer 2 goes on", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 2, 1},
      {"answer 8 goes on", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 8, 1},
      {"answer 0x10000 goes on", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, 0x10000, 1},
      {"answer -1 goes on", Raw("P5 1 3 255\n", "01 02 03"), "01|02|03", 0, kNone, kOk3, -1, 1},
      {"yield then the data ends", Raw("P5 1 3 255\n", "01 02"), "01|02", -1, kEnded, {8, 8}, 1, 3},
  };
  return cases;
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of LineCase. Without
// it a row would be printed as a dump of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, Decode) {
  const LineCase& c = GetParam();
  Document doc(c.data);
  // Set before Up and Open so that the count starts with the first host read of the document.
  doc.stream.failReadAt = c.failReadAt;
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(FileIdForMagic(c.data)), 0);
  doc.Section();
  // Only what the reads report is compared (the section reports width or height 0).
  doc.recorder.calls.clear();
  doc.recorder.fails.clear();
  ProcData* d = &doc.proc->data;
  // wLine is the index of the line during SoRasterLine, and counts it during code 8.
  doc.recorder.onLine = [&](const uint8_t* line) {
    // The recorder has already stored the line when this hook runs: at the first line wLine is 0
    // and one line is recorded.
    EXPECT_EQ(d->save.wLine + 1u, doc.recorder.lines.size());
    // The host is handed the decoder's own line buffer, not a copy elsewhere.
    EXPECT_EQ(line, d->pLine);
  };
  intptr_t answer = c.answer;
  // The answer is captured by value, the rest by reference. By now wLine has moved on, so after
  // the first line it is 1 and equals the number delivered.
  doc.recorder.answerLineDone = [&, answer](size_t delivered) {
    EXPECT_EQ(d->save.wLine, delivered);
    return answer;
  };
  int calls = 0;
  int32_t result = 0;
  // The limit turns a decoder that yields without end into a failed comparison of calls instead of
  // a hanging test.
  for (; calls < 1000; ) {
    // Marks where this call's notifications start, so that the scan below looks at no earlier
    // ones.
    size_t seen = doc.recorder.notifies.size();
    result = doc.Read();
    ++calls;
    if (result != 0) break;
    // Result 0 means either a yield after a line or the end of the image; only notification 2
    // tells them apart.
    bool done = false;
    for (size_t k = seen; k < doc.recorder.notifies.size(); ++k) done |= doc.recorder.notifies[k] == 2;
    if (done) break;
    EXPECT_EQ(doc.recorder.notifies.back(), 8) << "a call returned 0 other than after a line";
  }
  EXPECT_EQ(doc.LinesHex(), c.lines);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(doc.recorder.fails, c.fails);
  EXPECT_EQ(doc.recorder.notifies, c.notifies);
  EXPECT_EQ(calls, c.calls);
  // The error flag must agree with the result: 0 after a regular end, 1 after a failure.
  EXPECT_EQ(d->nError, c.result == 0 ? 0 : 1);

  // Once more: the end repeats, and nothing is delivered.
  size_t lines = doc.recorder.lines.size(), notifies = doc.recorder.notifies.size(), fails = doc.recorder.fails.size();
  // The two ends repeat differently. A finished image sends notification 2 again and leaves SoFail
  // alone, while a failed one calls SoFail with 31 again and sends no notification.
  EXPECT_EQ(doc.Read(), c.result);
  EXPECT_EQ(doc.recorder.lines.size(), lines);
  if (c.result == 0) {
    EXPECT_EQ(doc.recorder.notifies.size(), notifies + 1);
    EXPECT_EQ(doc.recorder.notifies.back(), 2);
    EXPECT_EQ(doc.recorder.fails.size(), fails);
  } else {
    EXPECT_EQ(doc.recorder.notifies.size(), notifies);
    EXPECT_EQ(doc.recorder.fails.size(), fails + 1);
    EXPECT_EQ(doc.recorder.fails.back(), 31);
  }
  // Covers every callback recorded since the list was cleared, the repeated end included: each
  // must carry the two user values held in the proc.
  for (const RoutineCall& call : doc.recorder.calls) {
    EXPECT_EQ(call.user1, doc.proc->qwUser1);
    EXPECT_EQ(call.user2, doc.proc->qwUser2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Lines, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so other characters become '_'. Names that differ only in
                           // punctuation could then collide, which the appended index prevents:
                           // "P1 17 wide" at index 7 becomes P1_17_wide_7.
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name + "_" + std::to_string(info.index);
                         });

// ---------------------------------------------------------------- wide lines
// Lines wider than 65535 pixels are decoded whole, with small and default buffers and
// with reads of any size.
TEST(WideLines, EveryPixelIsDecoded) {
  // A width cut to 16 bits would show at once: 70000 - 65536 leaves only 4464 pixels.
  const uint32_t width = 70000;
  std::vector<uint8_t> samples(width * 3);
  // k * 7 alone would repeat every 256 bytes. Adding k / 251 shifts the pattern, so that data
  // taken from a wrong block does not look right by chance.
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<uint8_t>(k * 7 + k / 251);
  // Each kind is chosen so that the decoded line equals the raster: maxval 255 leaves samples as
  // they are, and 70000 / 8 = 8750 leaves no spare bits to clear in P4.
  struct {
    const char* header;
    size_t rasterBytes;
    size_t lineBytes;
  } kinds[] = {{"P5 70000 1 255\n", width, width}, {"P6 70000 1 255\n", width * 3, width * 3},
               {"P4 70000 1\n", width / 8, width / 8}};
  for (const auto& kind : kinds) {
    // 0 leaves the option unset and so tests the default buffer.
    for (uint32_t kib : {0u, 1u}) {
      // 7 is not a multiple of 3, so the reads also split the three samples of a P6 pixel.
      for (uint32_t perRead : {UINT32_MAX, 7u}) {
        std::vector<uint8_t> raster(samples.begin(), samples.begin() + static_cast<long>(kind.rasterBytes));
        Document doc(Cat(Bytes(kind.header), raster));
        doc.stream.maxPerRead = perRead;
        // Set before Up and cleared straight after it, so the setting does not carry over to the
        // documents that follow.
        if (kib != 0) KfHostSetOption112(kib);
        ASSERT_TRUE(doc.Up());
        KfHostClearOption112();
        ASSERT_EQ(doc.Open(FileIdForMagic(doc.stream.bytes)), 0) << kind.header;
        doc.Section();
        ASSERT_EQ(doc.ReadAll(), 0) << kind.header;
        ASSERT_EQ(doc.recorder.lines.size(), 1u);
        std::vector<uint8_t> expected(raster.begin(), raster.begin() + static_cast<long>(kind.lineBytes));
        // Compared as a bool so that a failure prints the case and not the long vectors.
        EXPECT_TRUE(doc.recorder.lines[0] == expected) << kind.header << " kib " << kib << " perRead " << perRead;
        EXPECT_TRUE(doc.recorder.fails.empty());
      }
    }
  }
}

TEST(WideLines, PlainWideLine) {
  const uint32_t width = 70000;
  std::string text = "P2 70000 1 255\n";
  std::vector<uint8_t> expected;
  for (uint32_t k = 0; k < width; ++k) {
    // Values stay between 0 and 252, so maxval 255 passes them through unchanged, and the period
    // of 253 does not line up with power-of-two blocks.
    uint8_t sample = static_cast<uint8_t>(k % 253);
    // A line feed after every 17th sample shows that text lines have no bearing on image rows.
    text += std::to_string(sample) + (k % 17 == 16 ? "\n" : " ");
    expected.push_back(sample);
  }
  Document doc(Bytes(text));
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  ASSERT_EQ(doc.ReadAll(), 0);
  ASSERT_EQ(doc.recorder.lines.size(), 1u);
  EXPECT_TRUE(doc.recorder.lines[0] == expected);
}

// ---------------------------------------------------------------- scaling
// Reference scaling: s * outMax / maxVal in unsigned 32-bit arithmetic; a sample above
// maxVal gives outMax (every sample 0 under maximum value 0).
uint8_t Scaled(uint32_t sample, uint32_t maxVal, uint32_t outMax) {
  // Must come first: it keeps the division below from dividing by 0, and the next test would
  // otherwise turn samples above 0 into outMax.
  if (maxVal == 0) return 0;
  if (sample > maxVal) return static_cast<uint8_t>(outMax);
  // The product wraps before the division. Sample 16843010 times 255 is 4294967550, which wraps to
  // 254, so under maxVal 4294967295 the result is 0 where exact arithmetic would give 1.
  return static_cast<uint8_t>(static_cast<uint32_t>(sample * outMax) / maxVal);
}

// Packs samples of `bits` bits (each at most the depth's maximum), first sample in the most
// significant bits.
std::vector<uint8_t> Packed(const std::vector<uint8_t>& values, uint32_t bits) {
  if (bits == 8) return values;
  uint32_t perByte = 8 / bits;
  // Rounded up to whole bytes: 9 one-bit samples take (9 + 7) / 8 = 2. Starting from 0 leaves the
  // unused low bits of the last byte clear.
  std::vector<uint8_t> line((values.size() + perByte - 1) / perByte, 0);
  // With 4 bits the first sample of a byte is shifted by 8 - 4 = 4 and the second by 8 - 8 = 0, so
  // 0 7 15 becomes 07 F0.
  for (size_t k = 0; k < values.size(); ++k)
    line[k / perByte] |= static_cast<uint8_t>(values[k] << (8 - bits * (k % perByte + 1)));
  return line;
}

// Decodes a document that must give exactly one line. Any failure comes back as an empty vector,
// which cannot match the callers' expected lines, as those are not empty.
std::vector<uint8_t> OneLine(const std::vector<uint8_t>& data, uint32_t perRead = UINT32_MAX) {
  Document doc(data);
  doc.stream.maxPerRead = perRead;
  if (!doc.Up() || doc.Open(FileIdForMagic(data)) != 0) return {};
  doc.Section();
  if (doc.ReadAll() != 0 || doc.recorder.lines.size() != 1) return {};
  return doc.recorder.lines[0];
}

// Every 8-bit raw sample under every maximum value from 0 to 255, at each output depth.
TEST(Scaling, EveryByteSampleUnderEveryByteMaxval) {
  std::vector<uint8_t> raster(256);
  for (int k = 0; k < 256; ++k) raster[k] = static_cast<uint8_t>(k);
  for (uint32_t maxVal = 0; maxVal <= 255; ++maxVal) {
    // The output depth follows the maximum value: 0 and 1 give one bit, 2 to 15 give four bits,
    // and larger values give eight.
    uint32_t outMax = maxVal > 15 ? 255 : maxVal >= 2 ? 15 : 1;
    uint32_t bits = outMax == 255 ? 8 : outMax == 15 ? 4 : 1;
    std::vector<uint8_t> values;
    for (uint32_t s = 0; s < 256; ++s) values.push_back(Scaled(s, maxVal, outMax));
    std::vector<uint8_t> data = Cat(Bytes("P5 256 1 " + std::to_string(maxVal) + "\n"), raster);
    ASSERT_EQ(Hex(OneLine(data)), Hex(Packed(values, bits))) << "maxval " << maxVal;
    // The same samples as a PPM raster, where every maximum value gives 8 bits.
    std::vector<uint8_t> rgb;
    for (uint32_t s = 0; s < 256; ++s) rgb.push_back(Scaled(s, maxVal, 255));
    // 85 pixels take 85 * 3 = 255 samples, so the raster's last byte stays unread and the expected
    // line is cut to 255 as well.
    std::vector<uint8_t> ppm = Cat(Bytes("P6 85 1 " + std::to_string(maxVal) + "\n"), raster);
    rgb.resize(255);
    ASSERT_EQ(Hex(OneLine(ppm)), Hex(rgb)) << "P6 maxval " << maxVal;
  }
}

// Every 16-bit raw sample under maximum values whose ratio to 255 leaves the least margin
// for an inexact division, and some usual ones.
TEST(Scaling, EveryWideSampleUnderWideMaxvals) {
  // Samples run in order, high byte first, so the index of an output byte is also the sample it
  // came from.
  std::vector<uint8_t> raster;
  for (uint32_t s = 0; s < 65536; ++s) {
    raster.push_back(static_cast<uint8_t>(s >> 8));
    raster.push_back(static_cast<uint8_t>(s));
  }
  // The maximum values above 65535 are larger than any raw sample. Under 70000 the highest sample
  // gives 65535 * 255 / 70000 = 238, and under the last two every sample gives 0.
  for (uint32_t maxVal : {256u, 257u, 300u, 1000u, 1021u, 4095u, 32767u, 40000u, 65521u, 65534u, 65535u, 70000u,
                          16777215u, 4294967295u}) {
    std::vector<uint8_t> expected;
    for (uint32_t s = 0; s < 65536; ++s) expected.push_back(Scaled(s, maxVal, 255));
    std::vector<uint8_t> data = Cat(Bytes("P5 65536 1 " + std::to_string(maxVal) + "\n"), raster);
    std::vector<uint8_t> line = OneLine(data);
    // OneLine returns an empty vector on failure, so the size must be asserted before the line is
    // indexed.
    ASSERT_EQ(line.size(), expected.size()) << "maxval " << maxVal;
    for (uint32_t s = 0; s < 65536; ++s)
      ASSERT_EQ(line[s], expected[s]) << "maxval " << maxVal << ", sample " << s;
  }
}

// Plain samples anywhere in 32 bits, with the product taken modulo 2^32 (and a sample
// above the maximum value stored as the output maximum), through the buffered and the
// byte-by-byte paths.
TEST(Scaling, PlainSamplesWrapModulo32Bits) {
  // The fixed start value makes every run use the same samples, so a failure can be repeated.
  uint32_t state = 77;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  for (uint32_t maxVal : {2u, 3u, 9u, 15u, 16u, 100u, 255u, 256u, 1000u, 65535u, 65521u, 16777216u,
                          2147483648u, 2147483649u, 4294967295u}) {
    // One-bit output is left out: the smallest maximum value in the list is 2.
    uint32_t outMax = maxVal > 15 ? 255 : 15;
    uint32_t bits = outMax == 255 ? 8 : 4;
    std::string text = "P2 400 1 " + std::to_string(maxVal) + "\n";
    std::vector<uint8_t> values;
    for (int k = 0; k < 400; ++k) {
      // For UINT32_MAX, maxVal + 1 would wrap to 0 and the remainder would divide by zero.
      uint32_t inRange = maxVal == UINT32_MAX ? next() : next() % (maxVal + 1);
      // Samples take turns by k % 4: any 32-bit value, one within the maximum, one below 100000
      // and one below 1000. Both long and short tokens, in and out of range, thus stand side by
      // side.
      uint32_t sample = k % 4 == 0 ? next() : k % 4 == 1 ? inRange : k % 4 == 2 ? next() % 100000 : next() % 1000;
      text += std::to_string(sample) + (k % 9 == 8 ? "\n" : " ");
      values.push_back(Scaled(sample, maxVal, outMax));
    }
    std::string expected = Hex(Packed(values, bits));
    EXPECT_EQ(Hex(OneLine(Bytes(text))), expected) << "maxval " << maxVal;
    // The same text must decode alike when the host hands over a single byte at a time.
    EXPECT_EQ(Hex(OneLine(Bytes(text), 1)), expected) << "maxval " << maxVal << ", one-byte reads";
  }
}

// ---------------------------------------------------------------- no raster read
TEST(Read, WidthZeroReadsNoRasterByte) {
  std::vector<uint8_t> data = Bytes("P5 0 3 255\nrest");
  Document doc(data);
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.ReadAll(), 0);
  // Three lines of width 0 are still delivered, and show only as the two separators between them.
  EXPECT_EQ(doc.LinesHex(), "||");
  EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
  // The tell call comes first because the position is looked up in save.dwPosition. Taking off the
  // 4 bytes of "rest" leaves 11, the length of the header, so no raster byte was consumed.
  EXPECT_EQ(doc.proc->data.save.dwPosition, data.size() - 4);
}

// P4 takes a new byte at every line and the next raster byte after a line is the next
// line's first: the reader stands right after the bytes the lines used.
TEST(Read, RawReadsExactlyItsBytes) {
  struct {
    const char* header;
    size_t raster;
  } cases[] = {{"P4 10 3\n", 6}, {"P5 3 2 15\n", 6}, {"P5 3 2 1000\n", 12}, {"P6 2 2 255\n", 12}};
  // Raster sizes follow the input samples, not the packed output: P4 takes 2 bytes for each of 3
  // rows, maxval 15 one byte for each of 6 samples, maxval 1000 two bytes each, and P6 three bytes
  // for each of 4 pixels.
  for (const auto& c : cases) {
    // Five bytes follow the raster, so a decoder that reads too far moves on instead of stopping
    // at the end of the data.
    std::vector<uint8_t> data = Cat(Bytes(c.header), std::vector<uint8_t>(c.raster + 5, 0x5A));
    Document doc(data);
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(FileIdForMagic(data)), 0);
    doc.Section();
    EXPECT_EQ(doc.ReadAll(), 0);
    EXPECT_EQ(M().StreamTell(nullptr, doc.proc), 0);
    EXPECT_EQ(doc.proc->data.save.dwPosition, std::strlen(c.header) + c.raster) << c.header;
  }
}

// ---------------------------------------------------------------- no document to decode
TEST(Read, AfterAFailedOpenDoesNothing) {
  for (const char* data : {"P5 2 1 255\n\x01\x02", "P7 1 1 1\n", "Q", "P5 1 70000 255\n"}) {
    Document doc(Bytes(data));
    ASSERT_TRUE(doc.Up());
    // The first document is well formed and opens only in vain because an allocation fails; the
    // other three are refused for their content.
    bool allocFails = std::strcmp(data, "P5 2 1 255\n\x01\x02") == 0;
    // Armed between Up and Open so that the failure falls within Open.
    if (allocFails) KfHostFailAllocAt(1);
    ASSERT_EQ(doc.Open(kFileIdPgm), -1) << data;
    // Open makes calls of its own, so the counts are taken after it. From here on a read must
    // return -1 without calling the host's routines or touching the stream, unlike a read after a
    // raster failure, which calls SoFail each time.
    size_t routineCalls = doc.recorder.calls.size();
    size_t streamCalls = doc.stream.calls.size();
    for (int k = 0; k < 2; ++k) EXPECT_EQ(doc.Read(), -1) << data;
    EXPECT_EQ(doc.recorder.calls.size(), routineCalls) << data;
    EXPECT_EQ(doc.stream.calls.size(), streamCalls) << data;
  }
}

TEST(Read, AfterCloseDoesNothing) {
  Document doc(Raw("P5 1 3 255\n", "01 02 03"));
  ASSERT_TRUE(doc.Up());
  // Answer 1 stops the first read after one line. Two lines are then still waiting at Close, so a
  // decoder that carried on would have something to deliver.
  doc.recorder.answerLineDone = [](size_t) { return 1; };
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.Read(), 0);
  EXPECT_EQ(doc.Close(), 0);
  size_t routineCalls = doc.recorder.calls.size();
  size_t streamCalls = doc.stream.calls.size();
  // Reading a closed document gives -1 and neither a routine call nor a stream call, although the
  // image was not finished and had no error.
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.recorder.calls.size(), routineCalls);
  EXPECT_EQ(doc.stream.calls.size(), streamCalls);
  EXPECT_EQ(doc.LinesHex(), "01");
}

// A failed read in the middle of the raster ends the image even when a retry would
// succeed: the error stays until the next open.
TEST(Read, FailedReadIsSticky) {
  Document doc(Raw("P5 2 2 255\n", "01 02 03 04"));
  // The header takes 11 bytes, so the first read brings one of the two bytes of the first line,
  // and the decoder has to ask again in the middle of it.
  doc.stream.maxPerRead = 12;  // the header and one raster byte in the first read
  // Only the second host read fails. The data after it could still be had, so the later -1 results
  // come from the remembered error.
  doc.stream.failReadAt = 2;
  ASSERT_TRUE(doc.Up());
  ASSERT_EQ(doc.Open(kFileIdPgm), 0);
  doc.Section();
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.Read(), -1);
  EXPECT_EQ(doc.LinesHex(), "");
  // Each of the three calls reports the failure again. No line was completed, so there is no
  // notification 8, and a failed image sends no 2.
  EXPECT_EQ(doc.recorder.fails, (std::vector<intptr_t>{31, 31, 31}));
  EXPECT_TRUE(doc.recorder.notifies.empty());
}

}  // namespace

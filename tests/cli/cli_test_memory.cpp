// kfpbm end to end (cli_test): the memory bound: headers asking for more than the input, the widest line it allows.
#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- memory bound
// A header can announce lines of gigabytes in a few bytes. kfpbm lends no block larger
// than the input (plus 64 KiB): each case is refused before any memory is taken, names
// the file and the size asked for, and writes nothing.
TEST_F(Cli, HeadersAskingForMoreThanTheInputAreRefused) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* asked;  // the line buffer the header asks for
  } cases[] = {
      {"wide.ppm", "P6 1431655765 65535 255\n", "4294967295 bytes"},
      {"wide.pgm", "P5 1000000000 1 255\n", "1000000000 bytes"},
      {"wide.pbm", "P4 4000000000 1\n", "500000000 bytes"},
      {"plain.pgm", "P2 9000000 1 255\n1 2 3\n", "9000000 bytes"},
      // More than fits, though the file is far from small.
      {"big.pgm", "P5 400000 2 255\n" + std::string(300000, '\x7f'), "400000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(P(c.file), c.bytes);
    std::string refusal = std::string("refused: its header asks for a line buffer of ") + c.asked;
    for (const char* command : {"check ", "info ", "convert -d out "}) {
      Result r = Run(command + std::string(c.file));
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_EQ(r.err.rfind(std::string("kfpbm: ") + c.file + ": " + refusal, 0), 0u) << r.err;
    }
    // A pipe is judged by what it holds, read only as far as the request needs.
    Result piped = Run("check -", "cat " + std::string(c.file) + " |");
    EXPECT_EQ(piped.code, 1);
    EXPECT_EQ(piped.err.rfind("kfpbm: standard input: " + refusal, 0), 0u) << piped.err;
  }
  EXPECT_FALSE(fs::exists(P("out")) && !fs::is_empty(P("out")));
  // --max-memory replaces the rule: it can refuse what the rule allows.
  Result capped = Run("--max-memory 256K check " + Quote(Sample("shade.pgm")) + " big.pgm");
  EXPECT_EQ(capped.code, 1);
  EXPECT_EQ(capped.err.find("shade.pgm"), std::string::npos) << capped.err;
  EXPECT_NE(capped.err.find("kfpbm: big.pgm: refused: its header asks for a line buffer of "
                            "400000 bytes (390.6 KiB) for a width of 400000 pixels, more than "
                            "--max-memory allows (262144 bytes (256.0 KiB))"),
            std::string::npos) << capped.err;
  for (const char* bad : {"0", "12Q", "K", "-5M", "99999999999999999999"})
    EXPECT_EQ(Run(std::string("--max-memory ") + bad + " info big.pgm").code, 2) << bad;
}

// The widest line the input can justify still converts: one line of 900000 samples.
TEST_F(Cli, AOneLineImageAsWideAsItsInputConverts) {
  std::string raster;
  for (uint32_t x = 0; x < 900000; ++x) raster.push_back(static_cast<char>(x * 7 % 251));
  WriteFile(P("line.pgm"), "P5 900000 1 255\n" + raster);
  Result r = Run("convert line.pgm -o line.png");
  ASSERT_EQ(r.code, 0) << r.err;
  Png png = ReadPng(P("line.png"));
  ASSERT_EQ(png.rows.size(), 1u);
  EXPECT_EQ(png.rows[0], Bytes(raster.begin(), raster.end()));
  EXPECT_EQ(Run("check -", "cat line.pgm |").code, 0);
}

}  // namespace

// What a user meets first: help and version on a standard output that cannot take them,
// global options before `help`, usage mistakes answered with the nearest name or a short
// range, `info --long`'s two depths, and one wording for standard input, for a closed
// standard output and for a module that does not load.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using kfcli::Quote;
using kfcli::Result;
using kfcli::Sample;
using kfcli::WriteFile;

class Usage : public kfcli::KfpbmTest {};

// Help, version and every command's output fail alike when standard output cannot take
// them: one sentence, exit 1.
TEST_F(Usage, AStandardOutputThatCannotTakeTheTextFailsTheRun) {
  WriteFile(P("a.pgm"), "P5 2 1 255\n\x01\x02");
  // Larger than libpng's buffer and than one band of the threaded compressor, so that the
  // failed write is met inside libpng or the band writer too.
  std::string big = "P5 1024 1024 255\n";
  for (uint32_t i = 0; i < 1024 * 1024; ++i) big += static_cast<char>((i * 7919u) % 251u);
  WriteFile(P("big.pgm"), big);
  struct Redirect {
    const char* shell;
    const char* why;
  } redirects[] = {{">/dev/full", "no space left on device"}, {">&-", "it is closed"}};
  struct Case {
    const char* args;
    const char* name;  // the file the message names, or "" for the run itself
  } cases[] = {
      {"--version", ""},       {"--help", ""},          {"help", ""},
      {"help convert", ""},    {"convert --help", ""},  {"--no-progress help info", ""},
      {"info a.pgm", ""},      {"info --json a.pgm", ""}, {"dump a.pgm", ""},
      {"convert a.pgm -o -", "a.pgm: "}, {"convert --to pnm a.pgm -o -", "a.pgm: "},
      {"convert --threads 1 big.pgm -o -", "big.pgm: "}, {"convert --threads 4 big.pgm -o -", "big.pgm: "},
  };
  for (const Redirect& to : redirects)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.args) + " " + to.shell);
      Result r = Run(std::string(c.args) + " " + to.shell);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, std::string("kfpbm: ") + c.name + "cannot write to standard output: " +
                           to.why + "\n");
    }
}

// The options of every command may stand before `help` as before any other command.
TEST_F(Usage, GlobalOptionsMayStandBeforeHelp) {
  Result top = Run("--help"), convert = Run("convert --help");
  ASSERT_EQ(top.code, 0);
  ASSERT_EQ(convert.code, 0);
  for (const char* args : {"--no-progress help", "-q --jobs 2 help"}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    EXPECT_EQ(r.out, top.out) << args;
  }
  Result r = Run("--no-progress --format pgm help convert");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, convert.out);
}

// A mistake is answered with what was meant, when something near was, and with a range
// as short as the option's.
TEST_F(Usage, MistakesGetTheNearestNameAndShortRanges) {
  WriteFile(P("a.pgm"), "P5 2 1 255\n\x01\x02");
  WriteFile(P("afile"), "");
  const std::string top = "Run 'kfpbm --help' for the commands and options.";
  auto of = [](const char* command) {
    return std::string("Run 'kfpbm ") + command + " --help' for its options.";
  };
  struct Case {
    const char* args;
    std::string message, more;
  } cases[] = {
      {"--versoin", "there is no option --versoin; did you mean --version?", top},
      {"-v", "there is no option -v; did you mean --version?", top},
      {"-V", "there is no option -V; did you mean --version?", top},
      // One letter is one edit from every other: only the other case of it is near.
      {"convert -x a.pgm", "there is no option -x for convert", of("convert")},
      {"convert -D out a.pgm", "there is no option -D for convert; did you mean -d?", of("convert")},
      {"check -v a.pgm", "there is no option -v for check", of("check")},
      {"--yield-every -1 info a.pgm", "--yield-every takes a number from 0 to 4294967295, not '-1'",
       of("info")},
      {"--yield-every 1.5 info a.pgm",
       "--yield-every takes a whole number from 0 to 4294967295, not '1.5'", of("info")},
      {"--jobs 2.5 info a.pgm", "--jobs takes a whole number from 1 to 1024, not '2.5'", of("info")},
      {"help convert extra", "help takes one command's name, so 'extra' is one too many", top},
      {"--no-progress help chekc", "there is no command 'chekc'; did you mean check?", top},
      {"info --long --json a.pgm", "--long and --json do not go together; give one of them",
       of("info")},
      {"convert -d afile a.pgm", "afile is a file: -d names the folder for the outputs (-o FILE "
                                 "names one output)", of("convert")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kfpbm: " + c.message + "\n" + c.more + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// info --long gives the file's own depth and the one the filter delivers, each labelled;
// --json the same two, and the format as the text writes it (PGM) with the filter's name
// for it (Pgm) apart.
TEST_F(Usage, InfoLongShowsTheFilesDepthAndTheDeliveredOne) {
  WriteFile(P("d16.pgm"), std::string("P5 2 1 65535\n\x00\x01\xff\xff", 17));
  Result block = Run("info --long d16.pgm");
  ASSERT_EQ(block.code, 0) << block.err;
  EXPECT_EQ(block.out,
            "d16.pgm\n"
            "  type             P5 (PGM raw)\n"
            "  width            2\n"
            "  height           1\n"
            "  maximum value    65535\n"
            "  depth in file    16 bits per pixel\n"
            "  depth delivered  8 bits per pixel\n"
            "  raster flags     0x02 (gray, 8 bits per pixel)\n"
            "  format name      Pgm, as the filter names it\n");
  struct Case {
    const char* name;
    std::string bytes;
    const char* inFile;
    uint32_t fileBits, delivered;
    const char* format;
    const char* filterName;
  } cases[] = {
      {"p1.pbm", "P1 2 1 0 1\n", "1 bit per pixel", 1, 1, "PBM", "Pbm"},
      {"p2.pgm", "P2 2 1 15 0 15\n", "4 bits per pixel", 4, 4, "PGM", "Pgm"},
      {"p5.pgm", std::string("P5 2 1 100\n\x00\x64", 13), "7 bits per pixel", 7, 8, "PGM", "Pgm"},
      {"p6.ppm", std::string("P6 1 1 65535\n\x00\x01\x00\x02\x00\x03", 19),
       "48 bits per pixel (3 samples of 16 bits)", 48, 24, "PPM", "Ppm"},
      {"p3.ppm", "P3 1 1 255 1 2 3\n", "24 bits per pixel (3 samples of 8 bits)", 24, 24, "PPM", "Ppm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P(c.name), c.bytes);
    Result text = Run(std::string("info --long ") + c.name);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find(std::string("  depth in file    ") + c.inFile + "\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  depth delivered  " + std::to_string(c.delivered) + " bit" +
                            (c.delivered == 1 ? "" : "s") + " per pixel\n"),
              std::string::npos)
        << text.out;
    Result json = Run(std::string("info --json ") + c.name);
    ASSERT_EQ(json.code, 0) << json.err;
    nlohmann::json j = nlohmann::json::parse(json.out).at(0);
    EXPECT_EQ(j.at("file_bits_per_pixel"), c.fileBits);
    EXPECT_EQ(j.at("bits_per_pixel"), c.delivered);
    // The format in the text's words; the filter's own name beside it.
    EXPECT_EQ(j.at("format"), c.format);
    EXPECT_EQ(j.at("format_name"), c.filterName);
  }
}

// Standard input is "standard input" in JSON as in text and messages.
TEST_F(Usage, StandardInputHasOneNameInTextAndJson) {
  Result text = Run("info - <" + Quote(Sample("shade.pgm")));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "standard input: PGM raw, 50 by 36, maxval 255\n");
  Result json = Run("info --json - <" + Quote(Sample("shade.pgm")));
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("file"), "standard input");
}

// Why a module does not load, in kfpbm's words rather than the loader's.
TEST_F(Usage, AModuleThatDoesNotLoadIsSaidInKfpbmsWords) {
  WriteFile(P("text.so"), "not a library\n");
  WriteFile(P("empty.so"), "");
  kfcli::fs::create_directory(P("folder.so"));
  struct Case {
    const char* module;
    const char* why;
  } cases[] = {
      {"missing/libkf_pbm.so", "there is no such file or folder"},
      {"folder.so", "it is a folder"},
      {"text.so", "it is not a shared library"},
      {"empty.so", "it is not a shared library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    Result r = Run(std::string("--module ") + c.module + " info " + Quote(Sample("ring.pbm")));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("kfpbm: cannot load the filter module ") + c.module + ": " +
                         c.why + "\n");
  }
}

}  // namespace

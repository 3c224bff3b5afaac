// What a user meets first: help and version, asked every way; usage errors, answered with
// what to do, the nearest name or a short range; help, version and every command on a
// standard output that cannot take them; `info --long`'s two depths; and one wording for
// standard input and for a module that does not load.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class Usage : public KfpbmTest {};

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

// Help lists the commands, the options users need first and those for testing the filter
// under their heading; a command's help is asked either way, with the options of every
// command before `help` as before any other command. Version names the module too.
TEST_F(Usage, HelpAndVersion) {
  Result help = Run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* want : {"convert", "info", "dump", "--buffer-kib", "256", "--verify-resume"})
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  size_t heading = help.out.find("\nOptions for testing the filter as a host:\n");
  ASSERT_NE(heading, std::string::npos) << help.out;
  for (const char* user : {"--quiet", "--format", "--jobs", "--max-memory", "--no-progress"})
    EXPECT_LT(help.out.find(user), heading) << user;
  for (const char* host : {"--module", "--buffer-kib", "--yield-every", "--verify-resume"})
    EXPECT_GT(help.out.find(host), heading) << host;
  Result convertHelp = Run("convert --help");
  EXPECT_EQ(convertHelp.code, 0);
  EXPECT_NE(convertHelp.out.find("Usage: kfpbm convert"), std::string::npos) << convertHelp.out;
  EXPECT_NE(convertHelp.out.find("--all-images"), std::string::npos);
  struct Asked {
    const char* args;
    const Result& same;
  } asked[] = {{"help", help},
               {"--no-progress help", help},
               {"-q --jobs 2 help", help},
               {"help convert", convertHelp},
               {"--no-progress --format pgm help convert", convertHelp}};
  for (const Asked& a : asked) {
    Result r = Run(a.args);
    EXPECT_EQ(r.code, 0) << a.args << ": " << r.err;
    EXPECT_EQ(r.out, a.same.out) << a.args;
  }
  Result version = Run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("kfpbm 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("libkf_pbm.so"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("version 8."), std::string::npos) << version.out;
}

// A usage error says what was wrong and what to do, with what was meant where something
// near was and a range as short as the option's, and where to read more; it writes
// nothing to standard output and exits with 2.
TEST_F(Usage, UsageErrorsSayWhatToDoAndExitWithTwo) {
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
      {"", "name a command: convert, info, dump or check", top},
      {"conver x.pgm", "there is no command 'conver'; did you mean convert?", top},
      {"help chekc", "there is no command 'chekc'; did you mean check?", top},
      {"--no-progress help chekc", "there is no command 'chekc'; did you mean check?", top},
      {"frobnicate x.pgm", "there is no command 'frobnicate'; the commands are convert, info, "
                           "dump and check", top},
      {"help convert extra", "help takes one command's name, so 'extra' is one too many", top},
      {"--versoin", "there is no option --versoin; did you mean --version?", top},
      {"-v", "there is no option -v; did you mean --version?", top},
      {"-V", "there is no option -V; did you mean --version?", top},
      {"convert", "convert needs an input: a Netpbm file, or - for standard input", of("convert")},
      {"convert --all-image a.pgm", "there is no option --all-image for convert; did you mean "
                                    "--all-images?", of("convert")},
      // One letter is one edit from every other: only the other case of it is near.
      {"convert -x a.pgm", "there is no option -x for convert", of("convert")},
      {"convert -D out a.pgm", "there is no option -D for convert; did you mean -d?", of("convert")},
      {"check -v a.pgm", "there is no option -v for check", of("check")},
      {"--strict check a.pgm", "--strict is an option of check: give it after the command, as "
                               "in 'kfpbm check --strict FILE...'", of("check")},
      {"info --strict a.pgm", "there is no option --strict for info; convert and check take it",
       of("info")},
      {"--jbos 2 info a.pgm", "there is no option --jbos for info; did you mean --jobs?", of("info")},
      {"convert a.pgm b.pgm -o x.png", "-o names one output file; use -d DIR for several inputs",
       of("convert")},
      {"convert a.pgm -o x.png -d out", "--output and --dir do not go together; give one of them",
       of("convert")},
      {"info --long --json a.pgm", "--long and --json do not go together; give one of them",
       of("info")},
      {"convert -d afile a.pgm", "afile is a file: -d names the folder for the outputs (-o FILE "
                                 "names one output)", of("convert")},
      {"convert a.pgm -o", "--output needs a value", of("convert")},
      {"convert a.pgm -o x.jpg", "cannot write x.jpg: kfpbm writes PNG (.png) and raw PNM (.pbm, "
                                 ".pgm, .ppm or .pnm); name the output with one of these extensions, or give --to png or --to pnm",
       of("convert")},
      {"convert a.pgm --png-level 10", "--png-level takes a number from 0 to 9, not '10'",
       of("convert")},
      {"--format gif info a.pgm", "--format takes auto, pbm, pgm or ppm, not 'gif'", of("info")},
      {"--buffer-kib 0 info a.pgm", "--buffer-kib takes a number from 1 to 2097151, not '0'",
       of("info")},
      {"--jobs 0 info a.pgm", "--jobs takes a number from 1 to 1024, not '0'", of("info")},
      {"--jobs 2.5 info a.pgm", "--jobs takes a whole number from 1 to 1024, not '2.5'", of("info")},
      {"--yield-every -1 info a.pgm", "--yield-every takes a number from 0 to 4294967295, not '-1'",
       of("info")},
      {"--yield-every 1.5 info a.pgm",
       "--yield-every takes a whole number from 0 to 4294967295, not '1.5'", of("info")},
      {"dump a.pgm b.pgm", "dump takes one input, so 'b.pgm' is one too many; dump the files one "
                           "at a time", of("dump")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kfpbm: " + c.message + "\n" + c.more + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Still a usage error, whatever its words: standard input has no name to write beside.
  Result r = Run("convert -");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("kfpbm: ", 0), 0u) << r.err;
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

// --module loads the module it names; why one does not load is said in kfpbm's words
// rather than the loader's.
TEST_F(Usage, AModuleThatDoesNotLoadIsSaidInKfpbmsWords) {
  fs::path here = fs::path(KFPBM_PATH).parent_path() / "libkf_pbm.so";
  Result chosen = Run("--module " + Quote(here.string()) + " info " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(chosen.code, 0) << chosen.err;
  WriteFile(P("text.so"), "not a library\n");
  WriteFile(P("empty.so"), "");
  fs::create_directory(P("folder.so"));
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

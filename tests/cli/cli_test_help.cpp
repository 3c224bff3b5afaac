// kfpbm end to end (cli_test): usage errors, choices in any case, help and version, the man page against --help, -q.
#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- usage, help and the man page
// A usage error says what was wrong and what to do, and where to read more.
TEST_F(Cli, UsageErrorsSayWhatToDoAndExitWithTwo) {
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
      {"frobnicate x.pgm", "there is no command 'frobnicate'; the commands are convert, info, "
                           "dump and check", top},
      {"convert", "convert needs an input: a Netpbm file, or - for standard input", of("convert")},
      {"convert --all-image a.pgm", "there is no option --all-image for convert; did you mean "
                                    "--all-images?", of("convert")},
      {"--strict check a.pgm", "--strict is an option of check: give it after the command, as "
                               "in 'kfpbm check --strict FILE...'", of("check")},
      {"info --strict a.pgm", "there is no option --strict for info; convert and check take it",
       of("info")},
      {"--jbos 2 info a.pgm", "there is no option --jbos for info; did you mean --jobs?", of("info")},
      {"convert a.pgm b.pgm -o x.png", "-o names one output file; use -d DIR for several inputs",
       of("convert")},
      {"convert a.pgm -o x.png -d out", "--output and --dir do not go together; give one of them",
       of("convert")},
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
      {"dump a.pgm b.pgm", "dump takes one input, so 'b.pgm' is one too many; dump the files one "
                           "at a time", of("dump")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kfpbm: " + c.message + "\n" + c.more + "\n");
  }
  // Still a usage error, whatever its words: standard input has no name to write beside.
  Result r = Run("convert -");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("kfpbm: ", 0), 0u) << r.err;
}

// Choices are taken in any case.
TEST_F(Cli, ChoicesInAnyCase) {
  Result r = Run("--format PGM convert --to PNM -d out " + Quote(Sample("shade.pgm")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Listing(P("out")), (std::set<std::string>{"shade.pgm"}));
}

TEST_F(Cli, HelpAndVersion) {
  Result help = Run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* want : {"convert", "info", "dump", "--buffer-kib", "256", "--verify-resume"})
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  // The options users need come first; those for testing the filter under their heading.
  size_t heading = help.out.find("\nOptions for testing the filter as a host:\n");
  ASSERT_NE(heading, std::string::npos) << help.out;
  for (const char* user : {"--quiet", "--format", "--jobs", "--max-memory", "--no-progress"})
    EXPECT_LT(help.out.find(user), heading) << user;
  for (const char* host : {"--module", "--buffer-kib", "--yield-every", "--verify-resume"})
    EXPECT_GT(help.out.find(host), heading) << host;
  // A command's help, asked either way.
  EXPECT_EQ(Run("help").out, help.out);
  Result convertHelp = Run("convert --help");
  EXPECT_EQ(convertHelp.code, 0);
  EXPECT_NE(convertHelp.out.find("Usage: kfpbm convert"), std::string::npos) << convertHelp.out;
  EXPECT_NE(convertHelp.out.find("--all-images"), std::string::npos);
  EXPECT_EQ(Run("help convert").out, convertHelp.out);
  Result version = Run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("kfpbm 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("libkf_pbm.so"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("version 8."), std::string::npos) << version.out;
  // Another module: one that is not there cannot be loaded, and that is said.
  Result missing = Run("--module nowhere/libkf_pbm.so info " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("kfpbm: cannot load the filter module nowhere/libkf_pbm.so", 0), 0u)
      << missing.err;
  fs::path here = fs::path(KFPBM_PATH).parent_path() / "libkf_pbm.so";
  Result chosen = Run("--module " + Quote(here.string()) + " info " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(chosen.code, 0) << chosen.err;
}

// The first words of the lines of a --help section ("Options:", "Subcommands:").
// The first words of the entries under every heading `title` names ("Options:" also
// takes "Options for ...:"), up to the blank line after it.
std::vector<std::string> HelpSection(const std::string& help, const std::string& title) {
  std::vector<std::string> words;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  std::string stem = title.substr(0, title.size() - 1);
  while (std::getline(in, line)) {
    if (line == title || (line.rfind(stem + " ", 0) == 0 && line.back() == ':')) {
      inside = true;
    } else if (inside && line.empty()) {
      inside = false;
    } else if (inside && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      std::istringstream first(line);
      std::string word;
      first >> word;
      words.push_back(word);
    }
  }
  return words;
}

// Whether the man page's roff source names `option` ("--png-level" is written
// \-\-png\-level), as a whole option and not as the start of a longer one.
bool ManPageNames(const std::string& page, const std::string& option) {
  std::string roff;
  for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
  for (size_t at = page.find(roff); at != std::string::npos; at = page.find(roff, at + 1)) {
    std::string next = page.substr(at + roff.size(), 3);
    bool longer = (!next.empty() && std::isalnum(static_cast<unsigned char>(next[0]))) ||
                  (next.size() == 3 && next.compare(0, 2, "\\-") == 0 &&
                   std::isalnum(static_cast<unsigned char>(next[2])));
    if (!longer) return true;
  }
  return false;
}

// Every command and every long option that --help lists, of the program and of each
// command, is described in the man page, so the page cannot fall behind the program.
TEST_F(Cli, ManPageDescribesEveryCommandAndOptionOfHelp) {
  std::string page = ReadText(KFPBM_MAN_PAGE);
  ASSERT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
  Result top = Run("--help");
  ASSERT_EQ(top.code, 0) << top.err;
  std::vector<std::string> commands = HelpSection(top.out, "Subcommands:");
  ASSERT_GE(commands.size(), 4u) << top.out;
  std::vector<std::pair<std::string, std::string>> helps = {{"", top.out}};
  for (const std::string& command : commands) {
    EXPECT_NE(page.find("\n.B " + command + "\n"), std::string::npos) << "command " << command;
    Result r = Run(command + " --help");
    ASSERT_EQ(r.code, 0) << command << ": " << r.err;
    helps.emplace_back(command, r.out);
  }
  size_t options = 0;
  for (const auto& [command, help] : helps) {
    for (const std::string& word : HelpSection(help, "Options:")) {
      std::istringstream names(word.substr(0, word.find('=')));
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name.rfind("--", 0) != 0) continue;
        ++options;
        EXPECT_TRUE(ManPageNames(page, name)) << (command.empty() ? "kfpbm" : command) << " " << name;
      }
    }
  }
  EXPECT_GE(options, 10u);
}

// -q leaves only the errors. On a terminal a batch ends with a summary line; elsewhere
// with how many files failed.
TEST_F(Cli, QuietKeepsOnlyErrorsAndATerminalGetsASummary) {
  WriteFile(P("warn.pgm"), "P2 2 1 0 0 0\n");
  WriteFile(P("cut.pgm"), "P5 2 2 255\n\x01");
  const std::string error = "kfpbm: cut.pgm: the data ended early at line 1 of 2\n";
  Result quiet = Run("-q convert warn.pgm cut.pgm -d quiet");
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.err, error);
  Result loud = Run("convert warn.pgm cut.pgm -d loud --jobs 1");
  EXPECT_EQ(loud.err, "kfpbm: warn.pgm: warning: its maximum value is 0, so every pixel is black\n" +
                          error + "kfpbm: 1 of 2 files failed\n");
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  Result terminal = Shell("script -qec " + Quote("\"$KFPBM\" convert warn.pgm cut.pgm -d tty --jobs 1") +
                          " /dev/null");
  EXPECT_NE(terminal.code, 0);  // one file failed
  const std::string& tty = terminal.out;
  EXPECT_NE(tty.find("kfpbm: 1 converted, 1 failed, "), std::string::npos) << tty;
  EXPECT_EQ(tty.find("files failed"), std::string::npos) << tty;
}

}  // namespace

// kfpbm end to end (cli_test): choices in any case, the man page against --help, -q. (Usage
// errors, help and version: usage_test.)
#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- choices, the man page and -q
// Choices are taken in any case.
TEST_F(Cli, ChoicesInAnyCase) {
  Result r = Run("--format PGM convert --to PNM -d out " + Quote(Sample("shade.pgm")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Listing(P("out")), (std::set<std::string>{"shade.pgm"}));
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

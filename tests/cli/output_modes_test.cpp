// The permissions of kfpbm's outputs: every output of a batch on many threads gets 0666
// less the umask, and the process's umask is touched only before any thread starts.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class OutputModes : public KfpbmTest {};

// Reading the umask means setting it; done on job threads, two of them interleaving left
// it at 0 and later outputs world-writable. Many tiny files on many threads (on two CPUs
// where taskset can pin them, which made that race show every time) under two masks.
TEST_F(OutputModes, EveryOutputOfAThreadedBatchHasTheUmasksMode) {
  constexpr int kFiles = 3000;
  fs::create_directories(P("in"));
  for (int i = 0; i < kFiles; ++i) WriteFile(P("in/f" + std::to_string(i) + ".pgm"), std::string("P5 1 1 255\n\0", 12));
  std::string pin = std::system("command -v taskset >/dev/null") == 0 ? "taskset -c 0,1 " : "";
  for (auto [mask, mode] : {std::pair{"022", 0644}, std::pair{"077", 0600}}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    fs::remove_all(P("out"));
    Result r = Shell(std::string("umask ") + mask + " && " + pin +
                     "\"$KFPBM\" convert -q -r in -d out --jobs 64");
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<int, int> modes;  // mode -> how many outputs have it
    for (const auto& e : fs::directory_iterator(P("out"))) {
      struct stat st {};
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      ++modes[static_cast<int>(st.st_mode & 07777)];
    }
    EXPECT_EQ(modes, (std::map<int, int>{{mode, kFiles}}));
  }
}

// No shipped source calls umask but the one function that main runs first.
TEST_F(OutputModes, OnlyOneFunctionOfTheShippedSourcesCallsUmask) {
  std::vector<std::string> sites;
  const fs::path root = KF_SOURCE_DIR;
  for (const char* folder : {"filter", "host", "pbm", "reader", "standin", "tools"})
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      std::string ext = e.path().extension();
      if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
      std::string text = ReadText(e.path());
      // The body of ReadFileCreationMask is the one place allowed.
      size_t from = std::string::npos, to = std::string::npos;
      if (e.path().filename() == "output_file.cpp") {
        from = text.find("\nvoid ReadFileCreationMask() {\n");
        to = from == std::string::npos ? from : text.find("\n}\n", from);
      }
      for (size_t at = text.find("umask("); at != std::string::npos; at = text.find("umask(", at + 1))
        if (!(from != std::string::npos && at > from && at < to))
          sites.push_back(fs::relative(e.path(), root).string() + " at byte " + std::to_string(at));
    }
  EXPECT_EQ(sites, std::vector<std::string>{});
}

// And the calls kfpbm makes all come before it starts its first thread, whatever it runs
// on: the system calls of a threaded batch, traced.
TEST_F(OutputModes, TheUmaskIsReadBeforeTheFirstThreadStarts) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  fs::create_directories(P("in"));
  for (int i = 0; i < 20; ++i) WriteFile(P("in/f" + std::to_string(i) + ".pgm"), std::string("P5 1 1 255\n\0", 12));
  Result r = Shell(std::string(kTracedRun) + "strace -f -qq -e trace=umask,clone,clone3 -o trace \"$KFPBM\" convert -q -r "
                   "in -d out --jobs 8");
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream trace(ReadText(P("trace")));
  int umasks = 0, clones = 0, umasksAfterAThread = 0;
  for (std::string line; std::getline(trace, line);) {
    if (std::regex_search(line, std::regex("\\bclone3?\\("))) ++clones;
    if (line.find("umask(") != std::string::npos) {
      ++umasks;
      if (clones > 0) ++umasksAfterAThread;
    }
  }
  EXPECT_GT(umasks, 0) << "kfpbm never read its umask";
  EXPECT_GT(clones, 1) << "the batch ran on no threads";
  EXPECT_EQ(umasksAfterAThread, 0) << ReadText(P("trace"));
}

}  // namespace

// kfpbm's outputs through crashes and signals: each is synced to disk before it takes its
// name and its folder after (unless --no-sync), every signal that ends a process by default
// leaves no temporary file, and threads that cannot be started are done without.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class Durability : public KfpbmTest {};

// The traced fsync, link and rename calls of a convert that succeeded, in order, each as
// "fsync PATH", "link NAME" (an unnamed file given its name) or "rename FROM TO", with
// paths relative to the test's folder and an unnamed file shown as "(unnamed)".
std::vector<std::string> SyncCalls(const std::string& trace, const std::string& dir) {
  std::vector<std::string> calls;
  std::istringstream in(trace);
  std::regex fsync("fsync\\(\\d+<([^>]*)>(\\(deleted\\))?\\)\\s+= 0"),
      link("linkat\\([^,]*, \"/proc/self/fd/\\d+\", [^,]*, \"([^\"]*)\", AT_SYMLINK_FOLLOW\\)\\s+= 0"),
      rename("rename\\(\"([^\"]*)\", \"([^\"]*)\"\\)\\s+= 0");
  auto local = [&](std::string path) {
    if (path == dir) return std::string(".");
    if (path.rfind(dir + "/", 0) == 0) path = path.substr(dir.size() + 1);
    path = std::regex_replace(path, std::regex("(^|/)#\\d+$"), "$1(unnamed)");
    return std::regex_replace(path, std::regex("kfpbm-\\w{6}$"), "kfpbm-X");
  };
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, fsync)) calls.push_back("fsync " + local(m[1]));
    else if (std::regex_search(line, m, link)) calls.push_back("link " + local(m[1]));
    else if (std::regex_search(line, m, rename)) calls.push_back("rename " + local(m[1]) + " " + local(m[2]));
  }
  return calls;
}

// Each output's data is on disk before it takes its name and the name on disk after it;
// with --no-sync neither is asked for. Where the file system makes unnamed files, an
// output is one until it is linked into place (by way of a temporary name when an old
// file has the name); elsewhere it has a temporary name that is renamed.
TEST_F(Durability, OutputsAreSyncedBeforeAndAfterTheRenameUnlessNoSync) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  WriteFile(P("a.pgm"), "P5 2 1 255\n\x01\x02");
  WriteFile(P("b.ppm"), "P6 1 1 255\n\x01\x02\x03");
  std::string trace = std::string(kTracedRun) + "strace -f -qq -y -e trace=fsync,rename,renameat,renameat2,linkat -o trace ";
  std::string dir = fs::canonical(dir_).string();
  if (MakesUnnamedFiles(dir_)) {
    Result r = Shell(trace + "\"$KFPBM\" convert --jobs 1 a.pgm b.ppm -d out");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir),
              (std::vector<std::string>{"fsync out/(unnamed)", "link out/a.png", "fsync out",
                                        "fsync out/(unnamed)", "link out/b.png", "fsync out"}));
    for (int run = 1; run <= 2; ++run) {
      r = Shell(trace + "\"$KFPBM\" convert a.pgm -o c.pgm");
      ASSERT_EQ(r.code, 0) << r.err;
      // The second time an old c.pgm has the name.
      std::vector<std::string> want = {"fsync (unnamed)", "link c.pgm", "fsync ."};
      if (run == 2)
        want = {"fsync (unnamed)", "link ./.c.pgm.kfpbm-X", "rename ./.c.pgm.kfpbm-X c.pgm", "fsync ."};
      EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir), want);
    }
    r = Shell(trace + "\"$KFPBM\" convert --jobs 1 --no-sync a.pgm b.ppm -d fast");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir),
              (std::vector<std::string>{"link fast/a.png", "link fast/b.png"}));
    EXPECT_TRUE(fs::exists(P("fast/a.png")) && fs::exists(P("fast/b.png")));
    return;
  }
  Result r = Shell(trace + "\"$KFPBM\" convert --jobs 1 a.pgm b.ppm -d out");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir),
            (std::vector<std::string>{"fsync out/.a.png.kfpbm-X", "rename out/.a.png.kfpbm-X out/a.png",
                                      "fsync out", "fsync out/.b.png.kfpbm-X",
                                      "rename out/.b.png.kfpbm-X out/b.png", "fsync out"}));
  // PNM, named by -o in the current folder.
  r = Shell(trace + "\"$KFPBM\" convert a.pgm -o c.pgm");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir),
            (std::vector<std::string>{"fsync .c.pgm.kfpbm-X", "rename ./.c.pgm.kfpbm-X c.pgm", "fsync ."}));
  r = Shell(trace + "\"$KFPBM\" convert --jobs 1 --no-sync a.pgm b.ppm -d fast");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SyncCalls(ReadText(P("trace")), dir),
            (std::vector<std::string>{"rename fast/.a.png.kfpbm-X fast/a.png",
                                      "rename fast/.b.png.kfpbm-X fast/b.png"}));
  EXPECT_TRUE(fs::exists(P("fast/a.png")) && fs::exists(P("fast/b.png")));
}

// Every signal whose default action ends the process, sent in the middle of a conversion,
// ends kfpbm with 128 + the signal and leaves neither the picture nor its temporary file.
TEST_F(Durability, EverySignalThatEndsTheProcessLeavesNoTemporary) {
  WriteSparsePgm(P("big.pgm"), 8000, 12000);  // 96 MB
  for (int sig : {SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(strsignal(sig));
    auto [seen, status] = SignalWhileWriting({"convert", "--png-level", "9", "big.pgm", "-o", "big.png"},
                                             P("big.pgm"), sig);
    EXPECT_TRUE(seen) << "kfpbm was never seen writing its output";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"big.pgm"});
  }
}

// Threads the system will not start are done without. A stack of 1 GiB (ulimit -s, which
// glibc takes for every new thread's stack) under an address-space limit (ulimit -v)
// leaves room for a known few: 1.5 GB for the signal watcher alone, 2.5 GB for one more,
// 1 GB for none. Each batch still converts every file, with a note; a picture is still
// compressed, on fewer threads or by libpng alone; without even the watcher, convert says
// so and fails, and check (which needs none) goes on.
TEST_F(Durability, ThreadsTheSystemWillNotStartAreDoneWithout) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  fs::create_directories(P("in"));
  for (int i = 0; i < 100; ++i) WriteFile(P("in/f" + std::to_string(i) + ".pgm"), std::string("P5 1 1 255\n\0", 12));
  // A picture of several bands, its samples kept for comparing.
  std::string ppm = "P6\n1200 800\n255\n";  // 11 bands
  uint32_t noise = 7;
  for (int i = 0; i < 1200 * 800 * 3; ++i) {
    noise = noise * 1103515245u + 12345u;
    ppm += static_cast<char>((noise >> 16) & 0x3F);
  }
  WriteFile(P("pic.ppm"), ppm);
  auto limited = [&](const char* kib, const std::string& args) {
    return Shell(std::string("ulimit -s 1048576 && ulimit -v ") + kib + " && \"$KFPBM\" " + args);
  };
  const std::regex someJobs("kfpbm: note: only [1-9][0-9]? of 64 job threads could be started \\(resource "
                            "temporarily unavailable\\); going on with fewer\n");
  for (const char* kib : {"1500000", "2500000"}) {
    SCOPED_TRACE(std::string("ulimit -v ") + kib);
    fs::remove_all(P("out"));
    Result batch = limited(kib, "convert -r in -d out --jobs 64");
    EXPECT_EQ(batch.code, 0) << batch.err;
    EXPECT_TRUE(std::regex_match(batch.err, someJobs)) << batch.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 100);
    Result check = limited(kib, "check -r in --jobs 64");
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_TRUE(std::regex_match(check.err, someJobs)) << check.err;
    fs::remove(P("pic.png"));
    Result picture = limited(kib, "convert --threads 8 pic.ppm");
    EXPECT_EQ(picture.code, 0) << picture.err;
    EXPECT_EQ(picture.err, std::string(kib) == std::string("1500000")
                               ? "kfpbm: pic.ppm: warning: no thread to compress the picture could be "
                                 "started (resource temporarily unavailable); libpng compressed it alone\n"
                               : "kfpbm: pic.ppm: warning: only 1 of 8 threads to compress the picture "
                                 "could be started\n");
    Result back = Shell("pngtopnm pic.png");
    EXPECT_EQ(back.code, 0);
    EXPECT_TRUE(back.out == ppm) << "the picture's pixels changed";
  }
  Result none = limited("1000000", "convert -r in -d none --jobs 64");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "kfpbm: cannot start the thread that removes unfinished outputs on an "
                      "interrupt: resource temporarily unavailable\n");
  EXPECT_FALSE(fs::exists(P("none/f0.png")));
}

}  // namespace

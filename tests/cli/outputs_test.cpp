// What convert does to the file system: read-only and symbolically linked outputs, a file
// whose later image fails, a kill at any moment, --to against -o, renamed outputs, inputs
// with no name to write beside, and a reader that closes standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

const std::string kPngSignature = "\x89PNG\r\n\x1A\n";

class Outputs : public KfpbmTest {
 protected:
  std::string Pgm() const { return ReadText(Sample("shade.pgm")); }
  void WriteBigPgm(const fs::path& path) const { WriteSparsePgm(path, 8000, 12000); }  // 96 MB
};

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An output that exists read-only is not replaced: the file fails with a message and
// stays as it was. Root passes over permissions, so the case of a file its user cannot
// write runs as nobody when the suite runs as root.
TEST_F(Outputs, AReadOnlyOutputIsRefused) {
  WriteFile(P("shade.pgm"), Pgm());
  struct Case {
    const char* args;
    const char* output;
  } cases[] = {{"convert shade.pgm -o ro.png", "ro.png"},
               {"convert shade.pgm", "shade.png"},
               {"convert --to pnm -d out shade.pgm", "out/shade.pgm"}};
  fs::create_directories(P("out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    WriteFile(P(c.output), "keep");
    fs::permissions(P(c.output), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("kfpbm: shade.pgm: cannot write ") + (std::string(c.output) == "shade.png" ? "./" : "") +
                         c.output + ": the file is read-only; make it writable or remove it first\n");
    EXPECT_EQ(ReadText(P(c.output)), "keep");
    EXPECT_EQ(fs::status(P(c.output)).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  // A file its user may not write, in a folder the user may write.
  WriteFile(P("theirs.png"), "keep");
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(P("shade.pgm"), fs::perms::owner_all | fs::perms::others_read);
  uid_t user = geteuid() == 0 ? kNobody : geteuid();
  if (geteuid() == 0) {
    Result r = ShellAs("\"$KFPBM\" convert shade.pgm -o theirs.png", user);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot write theirs.png: the file is read-only"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(P("theirs.png")), "keep");
  }
}

// An output that is a symbolic link is written to the file it names, and the link stays;
// the file is replaced whole (a reader of the old one keeps reading the old one).
TEST_F(Outputs, ASymbolicLinkIsWrittenThroughToItsTarget) {
  WriteFile(P("shade.pgm"), Pgm());
  fs::create_directories(P("real"));
  WriteFile(P("real/old.png"), "old picture");
  fs::create_symlink("real/old.png", P("link.png"));
  fs::create_symlink("link.png", P("chain.png"));          // a link to a link
  fs::create_symlink("real/new.png", P("dangling.png"));   // to a file not made yet
  fs::create_symlink(P("real/abs.png"), P("absolute.png"));
  int old = open(P("real/old.png").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ino_t oldInode = InodeOf(P("real/old.png"));
  for (const char* link : {"link.png", "chain.png", "dangling.png", "absolute.png"}) {
    SCOPED_TRACE(link);
    Result r = Run(std::string("convert shade.pgm -o ") + link);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(P(link)));
    EXPECT_EQ(ReadText(P(link)).substr(0, 8), kPngSignature);
  }
  EXPECT_EQ(Listing(P("real")), (std::set<std::string>{"old.png", "new.png", "abs.png"}));
  EXPECT_NE(InodeOf(P("real/old.png")), oldInode);
  char held[32] = {};
  EXPECT_EQ(pread(old, held, sizeof held, 0), 11);
  EXPECT_EQ(std::string(held), "old picture");
  close(old);
}

// A file that fails leaves nothing behind, whichever of its images fails: the images
// before it are not written either, and what had their names stays as it was.
TEST_F(Outputs, AFileWhoseLaterImageFailsLeavesNothing) {
  std::string shade = Pgm();
  WriteFile(P("cut.pgm"), shade + shade + shade.substr(0, 500));
  WriteFile(P("trailing.pgm"), shade + shade + "junk");  // a warning, a failure under --strict
  const char* cut = "kfpbm: cut.pgm (image 3): the data ended early";
  struct Case {
    const char* args;
    const char* folder;
    const char* said;
  } cases[] = {{"convert --all-images cut.pgm", ".", cut},
               {"convert --all-images --strict cut.pgm", ".", cut},
               {"convert --all-images --strict trailing.pgm", ".",
                "kfpbm: trailing.pgm (image 2): the bytes after the image"},
               {"convert --all-images -d out cut.pgm", "out", cut},
               {"convert --all-images --to pnm -d out cut.pgm", "out", cut},
               {"convert --all-images cut.pgm -o x.png", ".", cut}};
  fs::create_directories(P("out"));
  WriteFile(P("cut-1.png"), "earlier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::set<std::string> before = Listing(P(c.folder));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(Listing(P(c.folder)), before);
  }
  EXPECT_EQ(ReadText(P("cut-1.png")), "earlier");
  // When every image succeeds, all of them appear.
  Result good = Run("convert --all-images -d all trailing.pgm");
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(Listing(P("all")), (std::set<std::string>{"trailing-1.png", "trailing-2.png"}));
}

// A kill that no program can catch leaves no file behind while the picture is being
// written: it is made with no name and named only once complete. (Where the file system
// cannot make an unnamed file, kfpbm writes under a temporary name; not this case.)
TEST_F(Outputs, AKillWhileWritingLeavesNothing) {
  if (!MakesUnnamedFiles(dir_)) GTEST_SKIP() << "the file system of " << dir_ << " makes no unnamed files";
  WriteBigPgm(P("big.pgm"));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing output" : "a new output");
    if (existing) WriteFile(P("big.png"), "old");
    auto [writing, status] = SignalWhileWriting({"convert", "--png-level", "9", "big.pgm", "-o", "big.png"},
                                                P("big.pgm"), SIGKILL);
    EXPECT_TRUE(writing) << "kfpbm was never seen writing";
    EXPECT_TRUE(WIFSIGNALED(status));
    std::set<std::string> left = {"big.pgm"};
    if (existing) left.insert("big.png");
    EXPECT_EQ(Listing(dir_), left);
    if (existing) {
      EXPECT_EQ(ReadText(P("big.png")), "old");
    }
  }
}

// Where /proc/self/fd is missing, an unnamed file could never be named: kfpbm writes under
// a temporary name (.NAME.kfpbm-XXXXXX) and renames it. Seen by hiding /proc in a mount
// namespace of its own (root only), with the calls traced.
TEST_F(Outputs, WithoutUnnamedFilesATemporaryNameIsRenamed) {
  if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0 || !StraceWorks())
    GTEST_SKIP() << "needs root, unshare and strace";
  if (kAddressSanitized) GTEST_SKIP() << "AddressSanitizer's run-time cannot work with /proc hidden";
  std::string shade = Pgm();
  WriteFile(P("shade.pgm"), shade);
  WriteFile(P("cut.pgm"), shade + shade.substr(0, 500));
  // Without /proc the loader finds neither kfpbm's libraries nor its module by itself.
  std::string out = fs::path(KFPBM_PATH).parent_path().string();
  std::string hidden = "unshare -m sh -c 'mount -t tmpfs none /proc && LD_LIBRARY_PATH=" + out +
                       " " + std::string(kTracedRun) + "strace -f -qq -e trace=openat,rename -o trace \"$KFPBM\" --module " + out +
                       "/libkf_pbm.so convert ";
  Result r = Shell(hidden + "shade.pgm -o x.png'");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string trace = ReadText(P("trace"));
  EXPECT_NE(trace.find("\"./.x.png.kfpbm-"), std::string::npos) << trace;
  EXPECT_NE(trace.find("rename(\"./.x.png.kfpbm-"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("O_TMPFILE"), std::string::npos) << trace;
  EXPECT_EQ(ReadText(P("x.png")).substr(0, 8), kPngSignature);
  fs::remove(P("trace"));
  Result cut = Shell(hidden + "--all-images cut.pgm'");
  EXPECT_EQ(cut.code, 1);
  fs::remove(P("trace"));
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"cut.pgm", "shade.pgm", "x.png"}));
}

// A device or a named pipe as -o is written as it comes, with no file made beside it.
TEST_F(Outputs, APipeOrADeviceIsWrittenAsItComes) {
  WriteFile(P("shade.pgm"), Pgm());
  ASSERT_EQ(mkfifo(P("pipe.pgm").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", P("null.png"));
  Result r = Shell("cat pipe.pgm >got & \"$KFPBM\" convert shade.pgm -o pipe.pgm; s=$?; wait; exit $s");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(P("got")).substr(0, 13), "P5\n50 36\n255\n");
  Result null = Run("convert shade.pgm -o null.png");
  EXPECT_EQ(null.code, 0) << null.err;
  EXPECT_TRUE(fs::is_symlink(P("null.png")));
  // /dev/stdout onto a file the shell opened to append to is appended to.
  WriteFile(P("log"), "kept\n");
  Result append = Run("convert --to pnm shade.pgm -o /dev/stdout >>log");
  EXPECT_EQ(append.code, 0) << append.err;
  EXPECT_EQ(ReadText(P("log")).substr(0, 10), "kept\nP5\n50");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"got", "log", "null.png", "pipe.pgm", "shade.pgm"}));
  // A file in /dev that is a file (here in the /dev/shm file system) is one like any other.
  char shm[] = "/dev/shm/kfpbm-outputs-XXXXXX";
  if (mkdtemp(shm) == nullptr) return;
  WriteFile(fs::path(shm) / "in.pgm", Pgm());
  Result beside = Run(std::string("convert ") + shm + "/in.pgm && \"$KFPBM\" convert --to pnm " + shm +
                      "/in.pgm -o " + shm + "/copy.pgm");
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_EQ(ReadText(fs::path(shm) / "in.png").substr(0, 8), kPngSignature);
  EXPECT_EQ(ReadText(fs::path(shm) / "copy.pgm").substr(0, 3), "P5\n");
  fs::remove_all(shm);
}

// --to decides the kind of -o's file when given; without it the extension does.
TEST_F(Outputs, ToDecidesTheKindOfTheOutput) {
  WriteFile(P("shade.pgm"), Pgm());
  fs::create_directories(P("folder"));
  struct Case {
    const char* args;
    int code;
    const char* file;    // what the output must be (its first bytes), or what is said
    const char* begins;  // "" for a usage error
  } cases[] = {
      {"--to pnm shade.pgm -o /dev/null", 0, "", ""},
      {"--to pnm shade.pgm -o /dev/stdout", 0, "-", "P5\n50 36\n255\n"},
      {"--to png shade.pgm -o /dev/stdout", 0, "-", "\x89PNG"},
      {"--to pnm shade.pgm -o noext", 0, "noext", "P5\n50 36\n255\n"},
      {"--to png shade.pgm -o noext.png", 0, "noext.png", "\x89PNG"},
      {"--to PNG shade.pgm -o plain", 0, "plain", "\x89PNG"},
      {"--to pnm shade.pgm -o same.pgm", 0, "same.pgm", "P5\n"},
      {"--to pnm shade.pgm -o x.png", 2, "--to pnm writes raw PNM, but -o x.png names a PNG file", ""},
      {"--to png shade.pgm -o x.pgm", 2, "--to png writes PNG, but -o x.pgm names a PNM file", ""},
      {"shade.pgm -o noext", 2, "cannot write noext: kfpbm writes PNG", ""},
      {"shade.pgm -o /dev/null", 2, "give --to png or --to pnm", ""},
      {"shade.pgm -o folder", 2, "-o folder: folder is a folder; use -d folder", ""},
      {"--to pnm shade.pgm -o folder/", 2, "is a folder; use -d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(std::string("convert ") + c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, "");
    std::string bytes = std::string(c.file) == "-" ? r.out : *c.file ? ReadText(P(c.file)) : "";
    EXPECT_EQ(bytes.substr(0, std::string(c.begins).size()), c.begins);
  }
  EXPECT_EQ(Listing(P("folder")), std::set<std::string>{});
}

// Each output renamed to resolve a clash is said, with the input it clashed with.
TEST_F(Outputs, RenamedOutputsAreSaid) {
  fs::create_directories(P("a"));
  WriteFile(P("a/same.pgm"), Pgm());
  WriteFile(P("a/same.ppm"), ReadText(Sample("blend.ppm")));
  WriteFile(P("a/lone.pgm"), Pgm());
  Result r = Run("convert --jobs 1 a/same.pgm a/same.ppm a/same.pgm a/lone.pgm");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "kfpbm: a/same.pgm: written as a/same.pgm.png, since a/same.ppm would also be named same there\n"
            "kfpbm: a/same.ppm: written as a/same.ppm.png, since a/same.pgm would also be named same there\n"
            "kfpbm: a/same.pgm: written as a/same.pgm-2.png, since a/same.pgm, an earlier input, is named same.pgm there\n");
  Result quiet = Run("convert -q a/same.pgm a/same.ppm");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  // Under --all-images, each image's output is said.
  Result all = Run("convert --jobs 1 --all-images a/same.pgm a/same.ppm");
  EXPECT_NE(all.err.find("written as a/same.pgm-1.png, since a/same.ppm"), std::string::npos) << all.err;
}

// Process substitution (/dev/fd/N) and the like have no name to write beside, as
// standard input has none; under -d their output is named stdin, like standard input's.
TEST_F(Outputs, ProcessSubstitutionIsLikeStandardInput) {
  WriteFile(P("shade.pgm"), Pgm());
  for (const char* input : {"<(cat shade.pgm)", "/dev/stdin <shade.pgm", "-"}) {
    SCOPED_TRACE(input);
    Result r = Shell(std::string("\"$KFPBM\" convert ") + input + " </dev/null");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("has no name to write beside: give -o FILE or -d DIR"), std::string::npos) << r.err;
  }
  Result d = Shell("\"$KFPBM\" convert -d out <(cat shade.pgm)");
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(Listing(P("out")), std::set<std::string>{"stdin.png"});
  Result o = Shell("\"$KFPBM\" convert <(cat shade.pgm) -o named.png");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadText(P("named.png")).substr(0, 8), kPngSignature);
}

// A reader that closes standard output ends kfpbm quietly with the status of SIGPIPE, as
// it ends the tools of a pipeline; other write errors keep their message and exit 1.
TEST_F(Outputs, AClosedStandardOutputEndsQuietly) {
  WriteBigPgm(P("big.pgm"));
  WriteFile(P("shade.pgm"), Pgm());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += " shade.pgm";
  for (const std::string& command :
       {std::string("dump big.pgm"), "info --json" + many, "info" + many, std::string("convert big.pgm -o -"),
        std::string("convert --threads 4 big.pgm -o -"), std::string("convert --to pnm big.pgm -o /dev/stdout")}) {
    SCOPED_TRACE(command.substr(0, 40));
    Result r = Shell("\"$KFPBM\" " + command + " | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.code, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"big.pgm", "shade.pgm"}));
  Result full = Run("convert --to pnm shade.pgm -o /dev/stdout >/dev/full");
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("no space left on device"), std::string::npos) << full.err;
}

}  // namespace

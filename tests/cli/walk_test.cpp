// What -r finds below a folder and what it says of what it cannot take: unreadable files
// and folders, PAM files, its own output folder and leftover temporaries; inputs in
// missing folders; names that are not UTF-8 or hold control bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class Walk : public KfpbmTest {
 protected:
  std::string Pgm() const { return ReadText(Sample("shade.pgm")); }
  // The files info -r finds below `folder`, in its order.
  std::vector<std::string> Found(const std::string& folder) const {
    Result r = Run("info --json -r " + Quote(folder));
    std::vector<std::string> files;
    for (const auto& j : nlohmann::json::parse(r.out)) files.push_back(j.at("file"));
    return files;
  }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A folder or file below -r that cannot be read is said, as find says it, and fails the
// run; the rest is still done. Root reads past any permission, so as root the commands
// run as nobody.
TEST_F(Walk, UnreadableFilesAndFoldersAreSaidAndFailTheRun) {
  fs::create_directories(P("tree/locked"));
  WriteFile(P("tree/good.pgm"), Pgm());
  WriteFile(P("tree/locked/hidden.pgm"), Pgm());
  WriteFile(P("tree/secret.pgm"), Pgm());
  fs::permissions(dir_, fs::perms::all);  // nobody writes -d out here
  fs::permissions(P("tree"), fs::perms::all);
  fs::permissions(P("tree/good.pgm"), fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
  fs::permissions(P("tree/locked"), fs::perms::none);
  fs::permissions(P("tree/secret.pgm"), fs::perms::none);
  uid_t user = geteuid() == 0 ? kNobody : geteuid();
  for (const char* args : {"check -r tree", "info -r tree", "convert -r tree -d out"}) {
    SCOPED_TRACE(args);
    Result r = ShellAs("\"$KFPBM\" " + std::string(args), user);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Count(r.err, "kfpbm: tree/locked: cannot read the folder: permission denied\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "kfpbm: tree/secret.pgm: cannot open it: permission denied\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find("good.pgm"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(P("out/good.png")));
}

// A PAM file is named for what it is, given or found by -r, and fails once.
TEST_F(Walk, PamIsSaidOnceAndFails) {
  fs::create_directories(P("tree"));
  WriteFile(P("tree/a.pgm"), Pgm());
  WriteFile(P("tree/x.pam"), "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x80");
  const std::string said = "kfpbm: tree/x.pam: P7 (PAM) is not supported; pamtopnm converts it\n";
  for (const char* args : {"info tree/x.pam", "check -r tree", "info -r tree", "convert -r tree -d out"}) {
    SCOPED_TRACE(args);
    Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Count(r.err, said), 1u) << r.err;
  }
  EXPECT_EQ(Listing(P("out")), std::set<std::string>{"a.png"});
}

// The -d folder inside the tree is never walked: the same command run twice does the same
// thing twice, however the folder is spelt.
TEST_F(Walk, TheOutputFolderIsNeverWalked) {
  for (const char* to : {"--to pnm", "--to png"}) {
    for (const char* out : {"tree/out", "./tree/../tree/out"}) {
      SCOPED_TRACE(std::string(to) + " -d " + out);
      fs::remove_all(P("tree"));
      fs::create_directories(P("tree/sub"));
      WriteFile(P("tree/a.pgm"), Pgm());
      WriteFile(P("tree/sub/b.ppm"), ReadText(Sample("blend.ppm")));
      std::string args = "convert -r tree -d " + std::string(out) + " " + to;
      for (int run = 1; run <= 2; ++run) {
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << "run " << run << ": " << r.err;
      }
      std::set<std::string> made;
      for (const auto& e : fs::recursive_directory_iterator(P("tree/out")))
        made.insert(fs::relative(e.path(), P("tree/out")));
      std::set<std::string> want = {"a.png", "sub", "sub/b.png"};
      if (std::string(to) == "--to pnm") want = {"a.pgm", "sub", "sub/b.ppm"};
      EXPECT_EQ(made, want);
    }
  }
}

// An input in a folder that does not exist fails alone, like a missing file in a folder
// that does; the other inputs are converted.
TEST_F(Walk, AnInputInAMissingFolderFailsAlone) {
  WriteFile(P("good.pgm"), Pgm());
  WriteFile(P("afile"), "text");
  struct Case {
    const char* args;
    const char* said;
    const char* made;
  } cases[] = {
      {"convert good.pgm nofolder/x.pgm", "kfpbm: nofolder/x.pgm: cannot open it: there is no such file or folder\n", "good.png"},
      {"convert --to pnm -d out nofolder/x.pgm good.pgm", "kfpbm: nofolder/x.pgm: cannot open it: there is no such file or folder\n", "out/good.pgm"},
      {"convert good.pgm afile/x.pgm", "kfpbm: afile/x.pgm: cannot open it: a part of the path is not a folder\n", "good.png"},
      {"convert -d out good.pgm nofolder/x.pgm", "kfpbm: nofolder/x.pgm: cannot open it: there is no such file or folder\n", "out/good.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(P("good.png"));
    fs::remove_all(P("out"));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(c.said) + "kfpbm: 1 of 2 files failed\n");
    EXPECT_TRUE(fs::exists(P(c.made)));
  }
}

// A temporary output that a kill left (.NAME.kfpbm-XXXXXX) is never taken as an input.
TEST_F(Walk, LeftoverTemporariesAreNotInputs) {
  fs::create_directories(P("tree"));
  for (const char* name : {"a.pgm", ".a.png.kfpbm-Ab12Cd", ".b.pgm.kfpbm-000000", "c.kfpbm-Ab12Cd",
                           ".d.kfpbm-Ab12C", ".e.kfpbm-Ab12Cd.pgm"})
    WriteFile(P(std::string("tree/") + name), Pgm());
  EXPECT_EQ(Found("tree"), (std::vector<std::string>{"tree/.d.kfpbm-Ab12C", "tree/.e.kfpbm-Ab12Cd.pgm",
                                                     "tree/a.pgm", "tree/c.kfpbm-Ab12Cd"}));
}

// A symbolic link below the folder is followed to a file, never to a folder: the walk
// stays in its tree (and cannot loop).
TEST_F(Walk, LinksAreFollowedToFilesNotToFolders) {
  fs::create_directories(P("tree"));
  fs::create_directories(P("elsewhere"));
  WriteFile(P("tree/a.pgm"), Pgm());
  WriteFile(P("elsewhere/far.pgm"), Pgm());
  fs::create_directory_symlink("../elsewhere", P("tree/there"));
  fs::create_directory_symlink("..", P("tree/loop"));
  fs::create_symlink("../elsewhere/far.pgm", P("tree/near.pgm"));
  fs::create_symlink("missing.pgm", P("tree/dangling.pgm"));
  EXPECT_EQ(Found("tree"), (std::vector<std::string>{"tree/a.pgm", "tree/near.pgm"}));
  EXPECT_EQ(Run("check -r tree").code, 0);
}

// Linux names are bytes. Messages and info's lines show a byte that does not print as
// \xNN, so no name breaks a line or reaches the terminal as an escape sequence; info
// --json writes every record, a name that is not UTF-8 with its exact bytes in hex.
TEST_F(Walk, NamesThatDoNotPrintAreShownEscaped) {
  const std::string latin1 = "caf\xE9.pgm", newline = "new\nline.pgm", colour = "\x1B[31mred.pgm",
                    utf8 = "caf\xC3\xA9.pgm";
  WriteFile(P(latin1), Pgm());
  WriteFile(P(utf8), Pgm());
  WriteFile(P(newline), "P5\n50 36\n");  // cut inside the header: it fails
  WriteFile(P(colour), "P5\n50 36\n");
  std::string all = Quote(latin1) + " " + Quote(utf8) + " " + Quote(newline) + " " + Quote(colour);

  Result json = Run("info --json " + all);
  EXPECT_EQ(json.code, 1);
  nlohmann::json records = nlohmann::json::parse(json.out);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["file"], "caf\\xE9.pgm");
  EXPECT_EQ(records[0]["file_bytes"], "636166e92e70676d");
  EXPECT_EQ(records[0]["width"], 50);
  EXPECT_EQ(records[1]["file"], utf8);  // valid UTF-8 as it is, control bytes by JSON's escapes
  EXPECT_FALSE(records[1].contains("file_bytes"));
  EXPECT_EQ(records[2]["file"], newline);
  EXPECT_TRUE(records[2].contains("error"));
  EXPECT_EQ(records[3]["file"], colour);

  Result text = Run("info " + all);
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "caf\\xE9.pgm: PGM raw, 50 by 36, maxval 255\n" + utf8 + ": PGM raw, 50 by 36, maxval 255\n");
  for (const std::string& err : {text.err, Run("check " + all).err, Run("convert " + all).err}) {
    EXPECT_NE(err.find("kfpbm: new\\x0Aline.pgm: the data ended"), std::string::npos) << err;
    EXPECT_NE(err.find("kfpbm: \\x1B[31mred.pgm: the data ended"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1B'), std::string::npos) << err;
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
      EXPECT_EQ(err.compare(at, 7, "kfpbm: "), 0) << "a line of its own: " << err.substr(at);
  }
}

}  // namespace

// kfpbm end to end (cli_test): batches: beside the input, name clashes, -r, signals, lost output, -o -, PNG's width limit.
#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- batch
TEST_F(Cli, BatchGoesOnPastABadFileAndLeavesNoPartialOutput) {
  WriteFile(P("cut.pgm"), ReadText(Sample("shade.pgm")).substr(0, 1200));
  std::string args = "convert --jobs 4 -d pictures " + Quote(Sample("ring.pbm")) + " cut.pgm " +
                     Quote(Sample("bars.ppm")) + " " + Quote(Sample("blend.ppm"));
  Result r = Run(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kfpbm: cut.pgm: the data ended early at line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 4 files failed"), std::string::npos) << r.err;
  EXPECT_EQ(Listing(P("pictures")), (std::set<std::string>{"ring.png", "bars.png", "blend.png"}));
  EXPECT_EQ(ReadPng(P("pictures/bars.png")).width, 28u);
  // All good: exit 0, and --to pnm names each output after its type.
  Result good = Run("convert --to pnm -d pnm " + Quote(Sample("ring.pbm")) + " " +
                    Quote(Sample("shade.pgm")) + " " + Quote(Sample("blend.ppm")));
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(Listing(P("pnm")), (std::set<std::string>{"ring.pbm", "shade.pgm", "blend.ppm"}));
}

// By default the picture goes beside its input; an output that would be the input itself
// is refused and the input stays as it was.
TEST_F(Cli, OutputBesideTheInputNeverReplacesIt) {
  std::string shade = ReadText(Sample("shade.pgm"));
  WriteFile(P("shade.pgm"), shade);
  Result beside = Run("convert shade.pgm");
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_EQ(ReadPng(P("shade.png")).height, 36u);
  for (const char* args : {"convert --to pnm shade.pgm", "convert shade.pgm -o ./shade.pgm"}) {
    SCOPED_TRACE(args);
    Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("would replace the input"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(P("shade.pgm")), shade);
  }
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"shade.pgm", "shade.png"}));
}

// Several inputs that would write one output are all converted, under names made from
// their whole file names; outputs are compared by folder identity and name, not by path
// text, and none replaces an input of the run.
TEST_F(Cli, NameClashesGetDistinctPredictableNames) {
  std::string shade = ReadText(Sample("shade.pgm")), blend = ReadText(Sample("blend.ppm"));
  fs::create_directories(P("a"));
  fs::create_directories(P("b"));
  WriteFile(P("a/same.pgm"), shade);
  WriteFile(P("a/same.ppm"), blend);
  WriteFile(P("b/same.pgm"), shade);
  WriteFile(P("pic"), shade);
  WriteFile(P("pic.png"), blend);  // a PPM, whatever its name says
  struct Case {
    std::string args;
    std::set<std::string> outputs;  // the files of `folder` afterwards
    std::string folder;
  } cases[] = {
      {"convert a/same.pgm a/same.ppm", {"same.pgm", "same.ppm", "same.pgm.png", "same.ppm.png"}, "a"},
      {"convert a/same.pgm ./a/../a/same.ppm", {"same.pgm", "same.ppm", "same.pgm.png", "same.ppm.png"}, "a"},
      {"convert a/same.pgm a/same.pgm", {"same.pgm", "same.ppm", "same.pgm.png", "same.pgm-2.png"}, "a"},
      {"convert -d out a/same.pgm b/same.pgm a/same.ppm", {"same.pgm.png", "same.pgm-2.png", "same.ppm.png"}, "out"},
      {"convert --to pnm -d out a/same.pgm a/same.ppm", {"same.pgm.pgm", "same.ppm.ppm"}, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove_all(P("out"));
    for (const char* name : {"a/same.pgm.png", "a/same.ppm.png", "a/same.pgm-2.png"}) fs::remove(P(name));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Listing(P(c.folder)), c.outputs);
  }
  ASSERT_EQ(Run("convert a/same.pgm a/same.ppm").code, 0);
  EXPECT_NE(Run("--help").out.find("(same.pgm.png, same.ppm.png)"), std::string::npos);
  EXPECT_EQ(ReadPng(P("a/same.pgm.png")).width, 50u);
  EXPECT_EQ(ReadPng(P("a/same.ppm.png")).width, 48u);
  // pic and pic.png are both named by their whole names; pic's output would be the
  // input pic.png, so it is refused, and the others go on.
  Result r = Run("convert pic pic.png");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kfpbm: pic: the output ./pic.png would replace another input"),
            std::string::npos) << r.err;
  EXPECT_EQ(ReadText(P("pic.png")), blend);
  EXPECT_EQ(ReadPng(P("pic.png.png")).width, 48u);
}

// -r finds Netpbm files by their magic number, whatever their names, never opens a pipe
// or device below the folder, and mirrors the tree under -d.
TEST_F(Cli, RecursiveFindsNetpbmFilesByMagicAndMirrorsTheTree) {
  fs::create_directories(P("tree/a/b"));
  fs::create_directories(P("tree/empty"));
  WriteFile(P("tree/top.ppm"), ReadText(Sample("bars.ppm")));
  WriteFile(P("tree/a/b/deep.pgm"), ReadText(Sample("shade.pgm")));
  WriteFile(P("tree/a/noname"), ReadText(Sample("ring.pbm")));
  WriteFile(P("tree/a/notes.pgm"), "not a picture\n");
  WriteFile(P("tree/a/b/old.png"), "\x89PNG\r\n");
  ASSERT_EQ(mkfifo(P("tree/a/pipe").c_str(), 0600), 0);
  Result r = Run("convert -r tree -d out");
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(P("out")))
    if (e.is_regular_file()) made.insert(fs::relative(e.path(), P("out")));
  EXPECT_EQ(made, (std::set<std::string>{"top.png", "a/noname.png", "a/b/deep.png"}));
  EXPECT_EQ(ReadPng(P("out/a/b/deep.png")).width, 50u);
  // Without -d each picture goes beside its file.
  ASSERT_EQ(Run("convert --recursive tree/a").code, 0);
  EXPECT_TRUE(fs::exists(P("tree/a/b/deep.png")) && fs::exists(P("tree/a/noname.png")));
  // check and info take -r too; the same files are found.
  Result check = Run("check -r tree");
  EXPECT_EQ(check.code, 0) << check.err;
  Result info = Run("info --json -r tree");
  ASSERT_EQ(info.code, 0) << info.err;
  std::vector<std::string> files;
  for (const auto& j : nlohmann::json::parse(info.out)) files.push_back(j.at("file"));
  EXPECT_EQ(files, (std::vector<std::string>{"tree/a/b/deep.pgm", "tree/a/noname", "tree/top.ppm"}));
  Result folder = Run("check tree");
  EXPECT_EQ(folder.code, 1);
  EXPECT_NE(folder.err.find("it is a folder, not a file (with -r"), std::string::npos) << folder.err;
  Result none = Run("check -r tree/empty");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "kfpbm: found no Netpbm file below tree/empty\n");
}

// A signal in the middle of a conversion leaves neither the picture nor its temporary
// file; one that the parent set to be ignored stays ignored.
TEST_F(Cli, SignalsRemoveTheUnfinishedOutputUnlessIgnored) {
  WriteSparsePgm(P("big.pgm"), 8000, 12000);  // 96 MB
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, -SIGINT, -SIGQUIT}) {
    bool ignored = sig < 0;
    sig = ignored ? -sig : sig;
    SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored" : ""));
    auto [seen, status] = SignalWhileWriting({"convert", "--png-level", "9", "big.pgm", "-o", "big.png"},
                                             P("big.pgm"), sig, ignored ? sig : 0);
    EXPECT_TRUE(seen) << "no temporary output appeared";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : 128 + sig);
    std::set<std::string> left = {"big.pgm"};
    if (ignored) left.insert("big.png");
    EXPECT_EQ(Listing(dir_), left);
    fs::remove(P("big.png"));
  }
}

// A write that fails (here the file size limit) is an error of that file with a message;
// nothing is left behind. (A full standard output, every command on it: usage_test; a
// reader that closes standard output ends kfpbm quietly instead: outputs_test.)
TEST_F(Cli, LostOutputIsAnError) {
  WriteSparsePgm(P("big.pgm"), 8000, 12000);  // 96 MB
  // SIGXFSZ surfaces as a write error.
  Result limit = Shell("mkdir out && ulimit -f 1024 && \"$KFPBM\" convert --png-level 0 big.pgm -o out/big.png");
  EXPECT_EQ(limit.code, 1);
  EXPECT_EQ(limit.err, "kfpbm: big.pgm: cannot write the picture: file too large\n");
  EXPECT_TRUE(fs::is_empty(P("out")));
}

// -o - writes the picture to standard output, PNG or with --to pnm PNM, the same bytes a
// file gets.
TEST_F(Cli, OutputToStandardOutput) {
  for (const char* kind : {"", "--to pnm"}) {
    SCOPED_TRACE(kind);
    std::string file = std::string(kind).empty() ? "file.png" : "file.ppm";
    ASSERT_EQ(Run(std::string("convert ") + kind + " " + Quote(Sample("blend.ppm")) + " -o " + file).code, 0);
    Result piped = Run(std::string("convert ") + kind + " " + Quote(Sample("blend.ppm")) + " -o -");
    ASSERT_EQ(piped.code, 0);
    EXPECT_EQ(piped.out, ReadText(P(file)));
  }
  Result several = Run("convert " + Quote(Sample("blend.ppm")) + " " + Quote(Sample("ring.pbm")) + " -o -");
  EXPECT_EQ(several.code, 2);
  EXPECT_NE(several.err.find("-o - writes one picture to standard output"), std::string::npos);
}

// PNG cannot hold a width of 2^31 pixels: that is said in a sentence. The raster is
// sparse, and the writer asks for no row before the first line.
TEST_F(Cli, WidthAbovePngsLimitIsSaid) {
  const std::string header = "P4 2147483648 1\n";
  WriteFile(P("wide.pbm"), header);
  fs::resize_file(P("wide.pbm"), header.size() + (uint64_t{1} << 28));
  // The file is sparse, and its holes justify no line buffer: a fixed cap replaces the rule.
  Result r = Run("convert --max-memory 257M wide.pbm");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kfpbm: wide.pbm: a PNG can be at most 2147483647 pixels wide, and this "
                   "image is 2147483648 pixels wide: write it as PNM (--to pnm)\n");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"wide.pbm"}));
}

}  // namespace

// kfpbm over archives, end to end: inputs from a list (lines or NUL-ended names, every
// command, -d keeping a name's folders), reruns that skip what is done, shards that split
// a tree without a coordinator, the report of one JSON line per input, and a tree
// converted by shards that are killed at random moments and rerun until done.
#include <png.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// A raw PGM of w by h whose samples follow from `seed`, so that each file's pixels are its own.
std::string Pgm(int w, int h, unsigned seed) {
  std::string bytes = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int i = 0; i < w * h; ++i) bytes += static_cast<char>((seed * 131u + static_cast<unsigned>(i) * 7u) & 0xFF);
  return bytes;
}

// The samples of a PNG of 8-bit gray, row after row; empty (and a failure) when it
// cannot be read, and not 8-bit gray.
std::string GraySamples(const fs::path& path) {
  Png png = ReadPng(path);
  std::string samples;
  if (png.depth != 8 || png.colour != PNG_COLOR_TYPE_GRAY) return samples;
  for (const Bytes& row : png.rows) samples.append(row.begin(), row.end());
  return samples;
}

std::string SamplesOfPgm(const std::string& pgm) { return pgm.substr(pgm.size() - 64); }  // 8 by 8

std::vector<nlohmann::json> ReportLines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadText(path));
  for (std::string text; std::getline(in, text);) lines.push_back(nlohmann::json::parse(text));
  return lines;
}

class Archive : public KfpbmTest {
 protected:
  // A tree of `n` small PGM files in folders of 100; returns their paths below `root`.
  std::vector<std::string> Tree(const std::string& root, int n) const {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      // Appended piece by piece: g++ 12 sees a false overlap in "d" + std::string (-Wrestrict).
      std::string name = "d";
      name += std::to_string(i / 100);
      name += "/f";
      name += std::to_string(i);
      name += ".pgm";
      fs::create_directories(P(root + "/" + name).parent_path());
      WriteFile(P(root + "/" + name), Pgm(8, 8, static_cast<unsigned>(i)));
      names.push_back(name);
    }
    return names;
  }
  // The files below t/ that `kfpbm ARGS` opened (folders apart), by strace, and its result.
  std::set<std::string> OpenedBelowT(const std::string& args, Result* r) const {
    *r = Shell(std::string(kTracedRun) + "strace -f -qq -e trace=open,openat,openat2 -o trace \"$KFPBM\" " + args);
    std::set<std::string> files;
    std::istringstream in(ReadText(P("trace")));
    std::regex open("open(at2?)?\\((AT_FDCWD, )?\"(t/[^\"]*)\"(.*)");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, open) && m[4].str().find("O_DIRECTORY") == std::string::npos) files.insert(m[3]);
    }
    return files;
  }
};

// A list gives the inputs of every command; under -d each name keeps its folders.
TEST_F(Archive, AListGivesTheInputsOfEveryCommand) {
  Tree("t", 3);
  WriteFile(P("list"), "t/d0/f0.pgm\n\nt/d0/f2.pgm\n");
  Result c = Run("convert --files-from list -d out");
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(Listing(P("out/t/d0")), (std::set<std::string>{"f0.png", "f2.png"}));
  EXPECT_EQ(GraySamples(P("out/t/d0/f2.png")), SamplesOfPgm(Pgm(8, 8, 2)));
  // Beside each input without -d; from standard input; NUL-ended names with -0.
  Result beside = Shell("\"$KFPBM\" convert --files-from - <list");
  ASSERT_EQ(beside.code, 0) << beside.err;
  EXPECT_TRUE(fs::exists(P("t/d0/f0.png")) && fs::exists(P("t/d0/f2.png")));
  EXPECT_FALSE(fs::exists(P("t/d0/f1.png")));
  Result info = Shell("printf 't/d0/f1.pgm\\0t/d0/f0.pgm\\0' | \"$KFPBM\" info --json -0 --files-from -");
  ASSERT_EQ(info.code, 0) << info.err;
  nlohmann::json described = nlohmann::json::parse(info.out);
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0]["file"], "t/d0/f1.pgm");
  EXPECT_EQ(described[1]["file"], "t/d0/f0.pgm");
  Result check = Run("check --files-from list");
  EXPECT_EQ(check.code, 0) << check.err;
  Result dump = Run("dump --files-from list");
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 16);  // 8 lines each
  // A folder named in the list is walked with -r, below the name's own folders.
  WriteFile(P("folders"), "t/d0\n");
  Result walked = Run("convert -r --files-from folders -d walked");
  ASSERT_EQ(walked.code, 0) << walked.err;
  EXPECT_EQ(Listing(P("walked/t/d0")), (std::set<std::string>{"f0.png", "f1.png", "f2.png"}));
}

// A name with a line end comes whole through -0; a missing file, a name of "-", and one
// longer than any file name each fail alone and make the run exit 1.
TEST_F(Archive, AListsBadNamesFailAloneAndUsageErrorsAreSaid) {
  WriteFile(P("line\nend.pgm"), Pgm(8, 8, 5));
  WriteFile(P("good.pgm"), Pgm(8, 8, 6));
  Result nul = Shell("printf 'line\\nend.pgm\\0' | \"$KFPBM\" convert -0 --files-from - -d out");
  ASSERT_EQ(nul.code, 0) << nul.err;
  EXPECT_TRUE(fs::exists(P("out/line\nend.png")));
  WriteFile(P("list"), "missing.pgm\n-\n" + std::string(5000, 'x') + "\ngood.pgm\n");
  Result r = Run("convert --files-from list -d bad");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kfpbm: missing.pgm: cannot open it: there is no such file or folder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the list's name 2 is -: a list names files"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the list's name 3 is longer than 4095 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(P("bad/good.png")));
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"convert --files-from list good.pgm", "either as arguments or in --files-from, not both"},
      {"convert --files-from list -o x.png", "-o names one output file; with --files-from use -d DIR"},
      {"convert -0 good.pgm", "-0 says how the names of --files-from end"},
      {"convert", "convert needs an input"},
      {"info --files-from nolist", "cannot open the list nolist: there is no such file or folder"},
      {"convert --shard 5/4 good.pgm", "--shard 5/4: give K/N, shard K of N with 1 <= K <= N"},
      {"check --skip-existing good.pgm", "there is no option --skip-existing for check; convert takes it"},
  };
  for (const Case& c : cases) {
    Result u = Run(c.args);
    EXPECT_NE(u.code, 0) << c.args;
    EXPECT_NE(u.err.find(c.says), std::string::npos) << c.args << ": " << u.err;
  }
}

// A rerun converts what is missing or stale and skips the rest; the report says which.
TEST_F(Archive, ARerunSkipsOutputsThatAreWholeAndNewer) {
  std::vector<std::string> names = Tree("t", 4);
  Result first = Run("convert -r t -d out --skip-existing --report r1.jsonl");
  ASSERT_EQ(first.code, 0) << first.err;
  for (const nlohmann::json& j : ReportLines(P("r1.jsonl"))) EXPECT_EQ(j["status"], "converted") << j;
  // f0's output is gone, f1's is empty (as a crash under --no-sync may leave it), f2's
  // input is newer than its output; f3 is done.
  fs::remove(P("out/d0/f0.png"));
  WriteFile(P("out/d0/f1.png"), "");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("out/d0/f2.png").c_str(), old, 0), 0);
  Result rerun = Run("convert -r t -d out --skip-existing --report r2.jsonl");
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  std::map<std::string, std::string> status;
  for (const nlohmann::json& j : ReportLines(P("r2.jsonl"))) status[j["input"]] = j["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"t/d0/f0.pgm", "converted"},
                                                        {"t/d0/f1.pgm", "converted"},
                                                        {"t/d0/f2.pgm", "converted"},
                                                        {"t/d0/f3.pgm", "skipped"}}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(GraySamples(P("out/d0/f" + std::to_string(i) + ".png")), SamplesOfPgm(Pgm(8, 8, static_cast<unsigned>(i))));
  // On a terminal the summary counts them apart.
  if (std::system("command -v script >/dev/null 2>&1") == 0) {
    Result tty = Shell("script -qec " + Quote("\"$KFPBM\" convert -r t -d out --skip-existing") + " /dev/null");
    EXPECT_NE(tty.out.find("kfpbm: 0 converted, 4 skipped (up to date), 0 failed, "), std::string::npos) << tty.out;
  }
  // Without the option everything is converted again.
  Result again = Run("convert -r t -d out --report r3.jsonl");
  ASSERT_EQ(again.code, 0) << again.err;
  for (const nlohmann::json& j : ReportLines(P("r3.jsonl"))) EXPECT_EQ(j["status"], "converted");
  // --to pnm: the output of its type stands; --all-images: the first image's.
  Result pnm = Run("convert t/d0/f0.pgm -d pnm --to pnm --skip-existing --report r4.jsonl");
  Result pnm2 = Run("convert t/d0/f0.pgm -d pnm --to pnm --skip-existing --report r4.jsonl");
  WriteFile(P("two.pgm"), Pgm(8, 8, 1) + Pgm(8, 8, 2));
  Result all = Run("convert --all-images two.pgm -d all --skip-existing --report r4.jsonl");
  Result all2 = Run("convert --all-images two.pgm -d all --skip-existing --report r4.jsonl");
  ASSERT_EQ(pnm.code + pnm2.code + all.code + all2.code, 0) << pnm.err << all.err;
  std::vector<nlohmann::json> lines = ReportLines(P("r4.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["status"], "skipped");
  EXPECT_EQ(lines[1]["outputs"][0], "pnm/f0.pgm");
  EXPECT_EQ(lines[2]["outputs"].size(), 2u);
  EXPECT_EQ(lines[3]["status"], "skipped");
  EXPECT_EQ(lines[3]["outputs"][0], "all/two-1.png");
  // Beside its input, --to pnm names the input itself: that is no output that stands.
  Result itself = Run("convert t/d0/f3.pgm --to pnm --skip-existing");
  EXPECT_EQ(itself.code, 1);
  EXPECT_NE(itself.err.find("the output t/d0/f3.pgm would replace the input"), std::string::npos) << itself.err;
}

// A rerun with nothing to do decides on each input by its output's status and its own: it
// opens no input, with the outputs under -d or beside their inputs (where it opens the
// PNGs, which share the inputs' stems), with or without a shard. A stale output's input is
// opened and converted again; a file that is no Netpbm file is looked at and left.
TEST_F(Archive, ARerunWithNothingToDoOpensNoInput) {
  if (std::system("command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  Tree("t", 150);
  WriteFile(P("t/d0/notes.txt"), "not a picture");
  auto nothingOpened = [&](const std::string& layout, const std::string& shard, size_t inputs) {
    SCOPED_TRACE(layout + shard);
    std::string args = "convert -q -r t " + layout + shard + " --skip-existing --no-sync";
    Result first = Run(args);
    ASSERT_EQ(first.code, 0) << first.err;
    fs::remove(P("r.jsonl"));
    Result rerun;
    std::set<std::string> opened = OpenedBelowT(args + " --report r.jsonl", &rerun);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    std::vector<nlohmann::json> lines = ReportLines(P("r.jsonl"));
    if (inputs != 0) {
      EXPECT_EQ(lines.size(), inputs);
    }
    EXPECT_GT(lines.size(), 30u);
    for (const nlohmann::json& j : lines) EXPECT_EQ(j["status"], "skipped") << j;
    for (const std::string& path : opened)
      EXPECT_TRUE(path == "t/d0/notes.txt" || path.ends_with(".png")) << path;
    EXPECT_EQ(opened.count("t/d0/notes.txt"), 1u) << "a file that is no Netpbm file is read";
  };
  nothingOpened("-d out", "", 150);
  nothingOpened("-d sharded", " --shard 2/3", 0);  // about 50
  // An input newer than its output is opened, alone, and converted.
  struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("out/d1/f120.png").c_str(), old, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, P("t/d1/f120.pgm").c_str(), later, 0), 0);
  fs::remove(P("r.jsonl"));
  Result stale;
  std::set<std::string> opened = OpenedBelowT("convert -q -r t -d out --skip-existing --report r.jsonl", &stale);
  ASSERT_EQ(stale.code, 0) << stale.err;
  EXPECT_EQ(opened, (std::set<std::string>{"t/d0/notes.txt", "t/d1/f120.pgm"}));
  size_t converted = 0;
  for (const nlohmann::json& j : ReportLines(P("r.jsonl")))
    if (j["status"] == "converted") {
      EXPECT_EQ(j["input"], "t/d1/f120.pgm");
      ++converted;
    }
  EXPECT_EQ(converted, 1u);
  // Beside their inputs (last: the PNGs join the tree).
  nothingOpened("", "", 150);
}

// The report: a line per input with its outputs, status, warnings, bytes and time;
// failures with their message; names that are not UTF-8 escaped with their bytes beside.
// The job threads take the inputs in stretches of neighbours that shrink as the batch
// runs out: over numbers of inputs around the number of threads and far above it, each
// input is converted once, into its own output.
TEST_F(Archive, JobThreadsConvertEveryInputOnce) {
  for (int n : {1, 3, 7, 250}) {
    SCOPED_TRACE(n);
    // Names built by appends: g++ 12 sees a false overlap in "t" + std::string (-Wrestrict).
    std::string number = std::to_string(n), tree = "t", out = "o", report = "r", args = "convert -q -r ";
    tree += number;
    out += number;
    report += number;
    report += ".jsonl";
    args += tree;
    args += " -d ";
    args += out;
    args += " --jobs 6 --no-sync --report ";
    args += report;
    std::vector<std::string> names = Tree(tree, n);
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<std::string, int> converted;
    for (const nlohmann::json& j : ReportLines(P(report))) {
      EXPECT_EQ(j["status"], "converted") << j;
      converted[j["input"]]++;
    }
    EXPECT_EQ(converted.size(), names.size());
    for (const std::string& name : names) {
      std::string input = tree, output = out;
      input += '/';
      input += name;
      output += '/';
      output += name.substr(0, name.size() - 4);
      output += ".png";
      EXPECT_EQ(converted[input], 1) << input;
      EXPECT_EQ(GraySamples(P(output)), SamplesOfPgm(ReadText(P(input)))) << output;
    }
  }
}

TEST_F(Archive, TheReportHasALinePerInput) {
  WriteFile(P("warn.pgm"), "P2 2 1 0 0 0\n");
  WriteFile(P("cut.pgm"), "P5 2 2 255\n\x01");
  WriteFile(P("caf\xe9.pgm"), Pgm(8, 8, 3));
  Result r = Run("convert warn.pgm cut.pgm caf$'\\xe9'.pgm -d out --report r.jsonl");
  EXPECT_EQ(r.code, 1);
  std::map<std::string, nlohmann::json> by;
  for (const nlohmann::json& j : ReportLines(P("r.jsonl"))) by[j["input"]] = j;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["warn.pgm"]["status"], "converted");
  EXPECT_EQ(by["warn.pgm"]["warnings"], nlohmann::json::array({"its maximum value is 0, so every pixel is black"}));
  EXPECT_EQ(by["warn.pgm"]["bytes_in"], 13);
  EXPECT_EQ(by["warn.pgm"]["bytes_out"], fs::file_size(P("out/warn.png")));
  EXPECT_EQ(by["cut.pgm"]["status"], "failed");
  EXPECT_EQ(by["cut.pgm"]["error"], "the data ended early at line 1 of 2");
  EXPECT_EQ(by["cut.pgm"]["outputs"], nlohmann::json::array());
  const nlohmann::json& cafe = by["caf\\xE9.pgm"];
  EXPECT_EQ(cafe["input_bytes"], "636166e92e70676d");
  EXPECT_EQ(cafe["outputs"], nlohmann::json::array({"out/caf\\xE9.png"}));
  EXPECT_GE(cafe["seconds"].get<double>(), 0.0);
  // check reports too; a report that cannot be written fails the run.
  Result check = Run("check warn.pgm --report c.jsonl");
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(ReportLines(P("c.jsonl")).at(0)["status"], "checked");
  if (access("/dev/full", W_OK) == 0) {
    Result full = Run("check warn.pgm --report /dev/full");
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find("cannot write the report /dev/full: no space left on device"), std::string::npos) << full.err;
  }
}

// A converted line is written before its output takes its name and gives the id
// (inode:size:mtime) the output then has, and what the name held before (null for
// nothing); a skipped line gives the id of the output that stood. So a rerun's lines say
// whether an earlier line's output ever took its name. With no line, no output is named.
TEST_F(Archive, TheLinesIdentifyEachOutputAcrossRuns) {
  WriteFile(P("a.pgm"), Pgm(8, 8, 1));
  WriteFile(P("two.pgm"), Pgm(8, 8, 1) + Pgm(8, 8, 2));
  auto idOf = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(P(name).c_str(), &st), 0) << name;
    char nanoseconds[16];
    std::snprintf(nanoseconds, sizeof nanoseconds, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + nanoseconds;
  };
  Result r = Run("convert a.pgm -d o --skip-existing --report r.jsonl && \"$KFPBM\" convert a.pgm -d o "
                 "--skip-existing --report r.jsonl");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = idOf("o/a.png");
  Result again = Run("convert a.pgm -d o --report r.jsonl");
  ASSERT_EQ(again.code, 0) << again.err;
  std::vector<nlohmann::json> lines = ReportLines(P("r.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], "converted");
  EXPECT_EQ(lines[0]["output_id"], first);
  EXPECT_TRUE(lines[0]["replaces"].is_null()) << lines[0];
  EXPECT_EQ(lines[1]["status"], "skipped");
  EXPECT_EQ(lines[1]["output_id"], first);
  EXPECT_FALSE(lines[1].contains("replaces"));
  EXPECT_EQ(lines[2]["output_id"], idOf("o/a.png"));
  EXPECT_NE(lines[2]["output_id"], first);
  EXPECT_EQ(lines[2]["replaces"], first);
  // With --all-images the id is the first image's, whose output takes its name last.
  Result all = Run("convert --all-images two.pgm -d all --report all.jsonl");
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(ReportLines(P("all.jsonl")).at(0)["output_id"], idOf("all/two-1.png"));
  // A line that cannot be written fails its file, which is not named.
  if (access("/dev/full", W_OK) == 0) {
    Result full = Run("convert a.pgm two.pgm -d full --report /dev/full");
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find("cannot write the report /dev/full: no space left on device"), std::string::npos) << full.err;
    EXPECT_TRUE(!fs::exists(P("full")) || fs::is_empty(P("full")));
  }
}

// --verify reads each PNG back before it has its name; the report holds its digest, the
// same for the same pixels whatever the PNG's bytes. It takes PNG outputs only.
TEST_F(Archive, VerifiedOutputsHaveTheirDigestInTheReport) {
  WriteFile(P("a.pgm"), Pgm(8, 8, 1));
  WriteFile(P("two.pgm"), Pgm(8, 8, 1) + Pgm(8, 8, 2));
  Result r = Run("convert --verify a.pgm -d v1 --report r.jsonl && \"$KFPBM\" convert --verify "
                 "--png-level 0 --threads 3 a.pgm -d v2 --report r.jsonl && \"$KFPBM\" convert "
                 "--verify --all-images two.pgm -d v3 --report r.jsonl");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<nlohmann::json> lines = ReportLines(P("r.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["digest"].get<std::string>().size(), 16u);
  EXPECT_EQ(lines[0]["digest"], lines[1]["digest"]);
  EXPECT_NE(fs::file_size(P("v1/a.png")), fs::file_size(P("v2/a.png")));
  EXPECT_NE(lines[2]["digest"], lines[0]["digest"]);
  EXPECT_EQ(lines[2]["outputs"].size(), 2u);
  for (const char* args : {"convert --verify --to pnm a.pgm -d p", "convert --verify a.pgm -o a.pnm",
                           "convert --verify a.pgm -o -"}) {
    Result u = Run(args);
    EXPECT_EQ(u.code, 2) << args;
    EXPECT_NE(u.err.find("--verify reads PNG outputs back"), std::string::npos) << args << ": " << u.err;
  }
}

// Shards split a tree by the path below the -r folder, whatever the folder is called or
// where it is, and a list by its names: every input once, in exactly one shard.
TEST_F(Archive, ShardsTakeEveryInputOnce) {
  std::vector<std::string> names = Tree("t", 300);
  fs::create_directories(P("elsewhere"));
  fs::copy(P("t"), P("elsewhere/copy"), fs::copy_options::recursive);
  std::map<std::string, int> shardOf;
  for (int k = 1; k <= 4; ++k) {
    std::string shard = std::to_string(k) + "/4";
    Result a = Run("check -r t --shard " + shard + " --report a" + std::to_string(k) + ".jsonl");
    Result b = Run("check -r elsewhere/copy --shard " + shard + " --report b" + std::to_string(k) + ".jsonl");
    ASSERT_EQ(a.code + b.code, 0) << a.err << b.err;
    std::vector<std::string> inA, inB;
    for (const nlohmann::json& j : ReportLines(P("a" + std::to_string(k) + ".jsonl")))
      inA.push_back(j["input"].get<std::string>().substr(2));
    for (const nlohmann::json& j : ReportLines(P("b" + std::to_string(k) + ".jsonl")))
      inB.push_back(j["input"].get<std::string>().substr(std::string("elsewhere/copy/").size()));
    std::sort(inA.begin(), inA.end());  // lines come as files are done
    std::sort(inB.begin(), inB.end());
    EXPECT_EQ(inA, inB) << shard;
    EXPECT_GT(inA.size(), 40u) << shard;  // about 75 each
    for (const std::string& name : inA) EXPECT_TRUE(shardOf.emplace(name, k).second) << name;
  }
  EXPECT_EQ(shardOf.size(), names.size());
  // Clashing names are resolved over the whole tree, so two shards name them alike.
  WriteFile(P("t/d0/same.pgm"), Pgm(8, 8, 1));
  WriteFile(P("t/d0/same.ppm"), "P6 1 1 255\n\x01\x02\x03");
  for (int k = 1; k <= 4; ++k) {
    Result r = Run("convert -q -r t -d clash --shard " + std::to_string(k) + "/4");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  EXPECT_TRUE(fs::exists(P("clash/d0/same.pgm.png")));
  EXPECT_TRUE(fs::exists(P("clash/d0/same.ppm.png")));
  EXPECT_FALSE(fs::exists(P("clash/d0/same.png")));
  // A shard that takes nothing of a small tree is no failure.
  fs::create_directories(P("small"));
  WriteFile(P("small/a.pgm"), Pgm(8, 8, 1));
  WriteFile(P("small/b.pgm"), Pgm(8, 8, 2));
  int empty = 0;
  for (int k = 1; k <= 8; ++k) {
    Result r = Run("convert -r small -d smallout --shard " + std::to_string(k) + "/8");
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.err.find("kfpbm: note: shard " + std::to_string(k) + "/8 takes no Netpbm file below small") != std::string::npos) ++empty;
  }
  EXPECT_EQ(empty, 6);
  EXPECT_EQ(Listing(P("smallout")), (std::set<std::string>{"a.png", "b.png"}));
  // A list is split by its lines, as the list holds them.
  std::string list;
  for (const std::string& name : names) list += "t/" + name + "\n";
  WriteFile(P("list"), list);
  size_t taken = 0;
  for (int k = 1; k <= 3; ++k) {
    Result r = Run("info --json --files-from list --shard " + std::to_string(k) + "/3");
    ASSERT_EQ(r.code, 0) << r.err;
    taken += nlohmann::json::parse(r.out).size();
  }
  EXPECT_EQ(taken, names.size());
}

// Over one -r folder a shard opens only its own files: one that cannot be read is said by
// its shard alone. Root reads past any permission, so as root the shards run as nobody.
TEST_F(Archive, AShardSaysOnlyItsOwnUnreadableFiles) {
  fs::create_directories(P("tree"));
  for (int i = 0; i < 8; ++i) WriteFile(P("tree/f" + std::to_string(i) + ".pgm"), Pgm(8, 8, static_cast<unsigned>(i)));
  WriteFile(P("tree/secret.pgm"), Pgm(8, 8, 9));
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(P("tree"), fs::perms::all);
  for (int i = 0; i < 8; ++i) fs::permissions(P("tree/f" + std::to_string(i) + ".pgm"), fs::perms::all);
  fs::permissions(P("tree/secret.pgm"), fs::perms::none);
  uid_t user = geteuid() == 0 ? kNobody : geteuid();
  int said = 0, failed = 0;
  for (int k = 1; k <= 4; ++k) {
    Result r = ShellAs("\"$KFPBM\" check -r tree --shard " + std::to_string(k) + "/4", user);
    bool says = r.err.find("kfpbm: tree/secret.pgm: cannot open it: permission denied") != std::string::npos;
    said += says;
    failed += r.code == 1;
    EXPECT_EQ(r.code, says ? 1 : 0) << r.err;
  }
  EXPECT_EQ(said, 1);
  EXPECT_EQ(failed, 1);
}

// The code block of docs/scaling.md that follows `heading`.
std::string RecipeAfter(const std::string& heading) {
  std::string doc = ReadText(fs::path(KF_SOURCE_DIR) / "docs/scaling.md");
  size_t at = doc.find("\n## " + heading + "\n");
  if (at == std::string::npos) return "";
  size_t open = doc.find("```", at);
  size_t start = doc.find('\n', open) + 1;
  return doc.substr(start, doc.find("```", start) - start);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The recipes of docs/scaling.md, run here as the engines would run them: GNU parallel
// with the local machine (-S :) for the hosts, the Slurm script once per array task, the
// Kubernetes job's command once per index (its manifest read as YAML). Each converts
// every file of the tree once, by its report lines.
class Recipes : public Archive {
 protected:
  void SetUp() override {
    Archive::SetUp();
    names_ = Tree("scans", 200);
  }
  // kfpbm as the recipes call it, from PATH, in the test's folder for /srv/archive.
  std::string Prepared(const std::string& recipe) const {
    std::string path = "export PATH=" + Quote(fs::path(KFPBM_PATH).parent_path().string()) + ":\"$PATH\"; ";
    return path + Replaced(recipe, "/srv/archive", dir_.string());
  }
  void ExpectEachConvertedOnce(int shards) const {
    std::map<std::string, int> converted;
    for (int k = 1; k <= shards; ++k)
      for (const nlohmann::json& j : ReportLines(P("report-" + std::to_string(k) + ".jsonl"))) {
        EXPECT_EQ(j["status"], "converted") << j;
        EXPECT_EQ(j["digest"].get<std::string>().size(), 16u) << j;
        converted[j["input"]]++;
      }
    EXPECT_EQ(converted.size(), names_.size());
    for (const auto& [input, times] : converted) EXPECT_EQ(times, 1) << input;
    for (const std::string& name : names_)
      EXPECT_TRUE(fs::exists(P("png/" + name.substr(0, name.size() - 4) + ".png"))) << name;
  }
  std::vector<std::string> names_;
};

TEST_F(Recipes, GnuParallelAcrossHosts) {
  if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  std::string recipe = RecipeAfter("GNU parallel across hosts");
  ASSERT_NE(recipe.find("parallel -S host1,host2,host3,host4 "), std::string::npos) << recipe;
  Result r = Shell(Prepared(Replaced(recipe, "-S host1,host2,host3,host4", "-S :")));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  ExpectEachConvertedOnce(4);
  // Run again with nothing to do, the reports prove each input converted once by the
  // collector of docs/scaling.md; a line a kill cut short is passed over, a converted
  // line whose output never took its name (written just before a kill) is superseded,
  // and an output made twice is named.
  Result again = Shell(Prepared(Replaced(recipe, "-S host1,host2,host3,host4", "-S :")));
  ASSERT_EQ(again.code, 0) << again.err << again.out;
  WriteFile(P("collect.py"), RecipeAfter("Collecting the reports"));
  Result collected = Shell("python3 collect.py report-*.jsonl");
  EXPECT_EQ(collected.code, 0) << collected.out << collected.err;
  EXPECT_EQ(collected.out, "");
  std::vector<nlohmann::json> lines = ReportLines(P("report-1.jsonl"));
  nlohmann::json last = lines.back(), twice = last;
  twice["status"] = "converted";
  twice["replaces"] = last["output_id"];
  twice["output_id"] = "1:2:3.000000000";
  last["output_id"] = twice["output_id"];
  WriteFile(P("twice.jsonl"), ReadText(P("report-1.jsonl")) + twice.dump() + "\n" + last.dump() + "\n");
  Result caught = Shell("python3 collect.py twice.jsonl");
  EXPECT_EQ(caught.code, 1) << caught.err;
  EXPECT_EQ(caught.out, last["input"].get<std::string>() + "\n");
  nlohmann::json orphan = lines.front();
  ASSERT_EQ(orphan["status"], "converted");
  orphan["output_id"] = "1:2:3.000000000";
  WriteFile(P("orphan.jsonl"), orphan.dump().substr(0, 30) + "\n" + orphan.dump() + "\n" + ReadText(P("report-1.jsonl")));
  Result superseded = Shell("python3 collect.py orphan.jsonl");
  EXPECT_EQ(superseded.code, 0) << superseded.out << superseded.err;
}

TEST_F(Recipes, SlurmJobArray) {
  std::string recipe = RecipeAfter("Slurm job array");
  ASSERT_NE(recipe.find("#SBATCH --array=1-16"), std::string::npos) << recipe;
  WriteFile(P("kfpbm.sh"), Prepared(recipe));
  Result syntax = Shell("bash -n kfpbm.sh");
  ASSERT_EQ(syntax.code, 0) << syntax.err;
  for (int task = 1; task <= 16; ++task) {
    Result r = Shell("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " SLURM_ARRAY_TASK_COUNT=16 bash kfpbm.sh");
    ASSERT_EQ(r.code, 0) << task << ": " << r.err;
  }
  ExpectEachConvertedOnce(16);
}

TEST_F(Recipes, KubernetesIndexedJob) {
  std::string manifest = RecipeAfter("Kubernetes indexed job");
  WriteFile(P("job.yaml"), manifest);
  // The command the container runs, and the counts it must agree with, read as YAML.
  Result read = Shell("python3 -c 'import sys, yaml; j = yaml.safe_load(open(\"job.yaml\")); "
                      "s = j[\"spec\"]; c = s[\"template\"][\"spec\"][\"containers\"][0]; "
                      "assert j[\"kind\"] == \"Job\" and s[\"completionMode\"] == \"Indexed\"; "
                      "assert c[\"command\"] == [\"sh\", \"-c\"] and c[\"workingDir\"] == \"/srv/archive\"; "
                      "print(s[\"completions\"]); print(c[\"args\"][0])'");
  if (read.code != 0 && read.err.find("No module named 'yaml'") != std::string::npos)
    GTEST_SKIP() << "python3-yaml is not installed";
  ASSERT_EQ(read.code, 0) << read.err;
  std::istringstream lines(read.out);
  std::string completions, command;
  std::getline(lines, completions);
  std::getline(lines, command);
  ASSERT_EQ(completions, "16");
  ASSERT_NE(command.find("--shard \"$((JOB_COMPLETION_INDEX + 1))/16\""), std::string::npos) << command;
  for (int index = 0; index < 16; ++index) {
    Result r = Shell(Prepared("JOB_COMPLETION_INDEX=" + std::to_string(index) + " sh -c " + Quote(command)));
    ASSERT_EQ(r.code, 0) << index << ": " << r.err;
  }
  ExpectEachConvertedOnce(16);
}

// What the collector's rule reads of a line.
struct Line {
  std::string status, outputId, replaces;  // replaces: "" for null or absent
};

// The rule a collector applies to the lines of one input, taken in the order they were
// written (its shard's report file, run after run), as README and docs/scaling.md state
// it: a converted line's output took its name when a later line shows its output_id (a
// skipped line's, or a converted line's replaces); the input was converted exactly once
// when exactly one converted line did and the last line is a skipped one showing it.
// "" when the lines prove that, else why not.
std::string ExactlyOnce(const std::vector<Line>& lines) {
  std::vector<std::string> claims;
  std::set<std::string> named;
  for (const Line& line : lines) {
    if (line.status == "skipped") {
      named.insert(line.outputId);
    } else if (line.status == "converted") {
      if (!line.replaces.empty()) named.insert(line.replaces);
      claims.push_back(line.outputId);
    } else {
      return "a line of status " + line.status;
    }
  }
  size_t took = 0;
  for (const std::string& id : claims) took += named.count(id);
  if (took != 1) return std::to_string(took) + " of its " + std::to_string(claims.size()) + " converted lines took effect";
  const Line& last = lines.back();
  if (last.status != "skipped" || std::find(claims.begin(), claims.end(), last.outputId) == claims.end())
    return "the last line does not show the output that took its name";
  return "";
}

// The lines of a report as the collector's rule reads them, in the order written,
// appended to `byInput` by input; a line that is no JSON (a kill cut its write) is passed
// over. Returns the number of converted lines.
size_t ReadLines(const fs::path& path, std::map<std::string, std::vector<Line>>& byInput) {
  size_t converted = 0;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    Line line{j["status"], j.value("output_id", ""), ""};
    if (j.contains("replaces") && !j["replaces"].is_null()) line.replaces = j["replaces"];
    converted += line.status == "converted";
    byInput[j["input"]].push_back(std::move(line));
  }
  return converted;
}

// The builds whose kfpbm runs many times slower (sanitizers, coverage counters).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KF_INSTRUMENTED)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

// A tree of many files on a memory file system (/dev/shm) where there is one: on a disk
// mounted with online discard each removal waits for the device, and removing 200,000
// files takes minutes there against seconds of converting them.
class ManyFiles : public Archive {
 protected:
  void SetUp() override {
    Archive::SetUp();
    struct statfs fsInfo {};
    char name[] = "/dev/shm/kfpbm-cli-XXXXXX";
    if (statfs("/dev/shm", &fsInfo) != 0 || fsInfo.f_type != TMPFS_MAGIC || mkdtemp(name) == nullptr) return;
    fs::remove(dir_);
    dir_ = name;
  }
};

// Four shards of a tree, killed (SIGKILL, now and then SIGTERM) at random moments and
// started again with the same command until they all finish, then once more with nothing
// left to do, so that every input ends with a skipped line. The union of the report files
// then proves, by the collector's rule alone, that every input was converted exactly
// once; the outputs on disk agree (each has its file's pixels and the id its last line
// gives) and no temporary is left. 100,000 files; 10,000 in the sanitizer and coverage
// builds, where kfpbm is several times slower.
TEST_F(ManyFiles, ShardsKilledAtRandomAndRerunConvertEveryFileOnce) {
  const int kFiles = kSlowBuild ? 10000 : 100000, kShards = 4, kJobs = 2;
  auto began = std::chrono::steady_clock::now();
  std::vector<std::string> names = Tree("t", kFiles);
  std::random_device seed;
  unsigned s = seed();
  SCOPED_TRACE("seed " + std::to_string(s));
  std::mt19937 random(s);
  int kills = 0, rounds = 0;
  auto round = [&](int ms, const std::string& signal) {
    std::string script = "pids=; for k in 1 2 3 4; do \"$KFPBM\" -q --jobs " + std::to_string(kJobs) +
                         " convert -r t -d out --no-sync --skip-existing --shard $k/" +
                         std::to_string(kShards) + " --report report-$k.jsonl & pids=\"$pids $!\"; done; ";
    if (ms >= 0) script += "sleep " + std::to_string(ms / 1000.0) + "; kill -" + signal + " $pids 2>/dev/null; ";
    script += "fails=0; for p in $pids; do wait $p || fails=$((fails+1)); done; echo $fails";
    Result r = Shell(script);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? std::stoi(r.out) : -1;
  };
  for (bool done = false; !done; ++rounds) {
    ASSERT_LT(rounds, 60) << "the shards never finished";
    // The first rounds are cut short at a random moment within a twentieth of a second
    // per 10,000 files (a full run takes about a sixth of a second per 10,000 here since
    // the job threads name their files at once, in different folders), a sixth in the
    // slower builds, then one is given all the time it needs.
    int window = kFiles / (kSlowBuild ? 60 : 200);
    int ms = rounds < 8 ? static_cast<int>(random() % static_cast<unsigned>(window)) : -1;
    int fails = round(ms, random() % 4 == 0 ? "TERM" : "KILL");
    ASSERT_GE(fails, 0);
    if (ms >= 0 && fails > 0) ++kills;
    done = fails == 0;
    if (ms < 0) {
      ASSERT_EQ(fails, 0);
    }
  }
  ASSERT_EQ(round(-1, ""), 0) << "the run with nothing left to do failed";
  std::map<std::string, std::vector<Line>> byInput;
  size_t converted = 0;
  for (int k = 1; k <= kShards; ++k) converted += ReadLines(P("report-" + std::to_string(k) + ".jsonl"), byInput);
  ASSERT_EQ(byInput.size(), names.size());
  for (const std::string& name : names) {
    const std::vector<Line>& lines = byInput["t/" + name];
    ASSERT_FALSE(lines.empty()) << name << " has no line";
    EXPECT_EQ(ExactlyOnce(lines), "") << name;
    fs::path png = P("out/" + name.substr(0, name.size() - 4) + ".png");
    unsigned i = static_cast<unsigned>(std::stoul(name.substr(name.find("/f") + 2)));
    EXPECT_EQ(GraySamples(png), SamplesOfPgm(Pgm(8, 8, i))) << name;
    struct stat st {};
    ASSERT_EQ(stat(png.c_str(), &st), 0) << name;
    char nanoseconds[16];
    std::snprintf(nanoseconds, sizeof nanoseconds, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
    EXPECT_EQ(lines.back().outputId, std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                                             std::to_string(st.st_mtim.tv_sec) + "." + nanoseconds) << name;
  }
  EXPECT_GE(kills, 1) << "no round was cut short: the test tested nothing";
  // The collector of docs/scaling.md comes to the same verdict.
  WriteFile(P("collect.py"), RecipeAfter("Collecting the reports"));
  Result collected = Shell("python3 collect.py report-*.jsonl | head -5; exit ${PIPESTATUS[0]}");
  EXPECT_EQ(collected.code, 0) << collected.out << collected.err;
  for (const auto& entry : fs::recursive_directory_iterator(P("out")))
    EXPECT_EQ(entry.path().filename().string().find(".kfpbm-"), std::string::npos) << entry.path();
  std::cout << kFiles << " files, " << rounds << " rounds, killed " << kills << ", "
            << static_cast<long>(converted) - static_cast<long>(names.size())
            << " more converted lines than inputs (outputs that never took their names), "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

// A kill at the very moment an output is to take its name (strace sends SIGKILL as kfpbm
// enters the link or rename that names it): the converted line is there already, the
// output is not, nor any temporary; the rerun converts the input again with a line that
// replaces nothing, and by the collector's rule it was converted exactly once.
TEST_F(Archive, AKillAsTheOutputTakesItsNameLeavesALineTheRerunSupersedes) {
  if (std::system("command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  WriteFile(P("a.pgm"), Pgm(8, 8, 1));
  const std::string args = " convert a.pgm -d o --skip-existing --report r.jsonl";
  Result killed = Shell(std::string(kTracedRun) + "strace -f -qq -o /dev/null -e trace=linkat,rename,renameat,renameat2 "
                        "-e inject=linkat,rename,renameat,renameat2:signal=KILL \"$KFPBM\"" + args);
  EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.err;
  std::vector<nlohmann::json> lines = ReportLines(P("r.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "converted");
  EXPECT_TRUE(lines[0]["replaces"].is_null());
  EXPECT_EQ(Listing(P("o")), std::set<std::string>{});
  Result rerun = Shell("\"$KFPBM\"" + args + " && \"$KFPBM\"" + args);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  std::map<std::string, std::vector<Line>> byInput;
  EXPECT_EQ(ReadLines(P("r.jsonl"), byInput), 2u);
  ASSERT_EQ(byInput["a.pgm"].size(), 3u);
  EXPECT_NE(byInput["a.pgm"][1].outputId, byInput["a.pgm"][0].outputId);
  EXPECT_EQ(byInput["a.pgm"][1].replaces, "");
  EXPECT_EQ(ExactlyOnce(byInput["a.pgm"]), "");
  EXPECT_EQ(GraySamples(P("o/a.png")), SamplesOfPgm(Pgm(8, 8, 1)));
}

}  // namespace

// kfpbm's parts for archive-sized batches, linked in directly: the list reader, the shard
// hash, the rerun test and the report writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kfpbm/archive.h"
#include "kfpbm/batch.h"
#include "kfpbm/output_file.h"
#include "tests/cli/cli_support.h"

namespace {

namespace fs = std::filesystem;
using kfpbm::NameList;

class Parts : public kfcli::TestFolder {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) const {
    kfcli::WriteFile(P(name), bytes);
    return P(name);
  }
  // Every name of the list, or "<too long>" / "<error>" where the reader says so.
  std::vector<std::string> Read(const std::string& bytes, char separator) const {
    NameList list(Write("list", bytes), separator);
    std::vector<std::string> names;
    for (std::string name;;) {
      NameList::Got got = list.Next(&name);
      if (got == NameList::Got::kEnd) break;
      names.push_back(got == NameList::Got::kName ? name : got == NameList::Got::kTooLong ? "<too long>" : "<error>");
      if (got == NameList::Got::kError) break;
    }
    return names;
  }
};

using NameVec = std::vector<std::string>;

TEST_F(Parts, ListNamesEndAtTheirSeparatorAndEmptyOnesAreSkipped) {
  EXPECT_EQ(Read("a.pgm\nb c.pgm\n\n\nd\n", '\n'), (NameVec{"a.pgm", "b c.pgm", "d"}));
  EXPECT_EQ(Read("a.pgm\nlast", '\n'), (NameVec{"a.pgm", "last"}));  // no final line end
  EXPECT_EQ(Read("", '\n'), NameVec{});
  EXPECT_EQ(Read("\n\n", '\n'), NameVec{});
  // With NUL a name may hold a line end; a line end is then part of the name.
  EXPECT_EQ(Read(std::string("x\ny.pgm\0z\0\0", 11), '\0'), (NameVec{"x\ny.pgm", "z"}));
  EXPECT_EQ(Read(std::string("a\0b", 3), '\n'), (NameVec{std::string("a\0b", 3)}));
}

// Names cross the reader's 64 KiB blocks whole, and one longer than any file name is
// skipped to its separator, the names after it still read.
TEST_F(Parts, NamesCrossBlocksAndOverlongOnesAreSkipped) {
  std::string bytes;
  NameVec expected;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "folder/" + std::to_string(i) + std::string(static_cast<size_t>(i % 13), 'x') + ".pgm";
    bytes += name + "\n";
    expected.push_back(name);
  }
  EXPECT_EQ(Read(bytes, '\n'), expected);
  std::string longest(NameList::kMaxName, 'n');
  EXPECT_EQ(Read(longest + "\n" + std::string(200000, 'm') + "\nafter\n", '\n'),
            (NameVec{longest, "<too long>", "after"}));
  EXPECT_EQ(Read(longest + "n", '\n'), (NameVec{"<too long>"}));
}

TEST_F(Parts, AListThatCannotBeOpenedOrReadIsSaid) {
  try {
    NameList list((dir_ / "missing").string(), '\n');
    ADD_FAILURE() << "opened a missing list";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open the list"), std::string::npos) << e.what();
  }
  NameList folder(dir_.string(), '\n');  // opens, but a folder cannot be read
  std::string name;
  EXPECT_EQ(folder.Next(&name), NameList::Got::kError);
  EXPECT_NE(folder.error().find("cannot read the list"), std::string::npos) << folder.error();
}

// The shard hash is part of the interface: machines of different versions must split a
// tree alike. These values are FNV-1a 64's own (its published test values for "", "a"
// and "foobar").
TEST(ShardHash, IsFnv1a64ForEver) {
  EXPECT_EQ(kfpbm::Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(kfpbm::Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(kfpbm::Fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(kfpbm::Fnv1a64("scans/2019/page-0001.pbm"), 0xcd81eb1a6e08e11full);
  EXPECT_EQ(kfpbm::Fnv1a64("caf\xe9.pgm"), 0x9e8f4c0454d84826ull);
  // 0xcd81eb1a6e08e11f % 4 == 3: shard 4 of 4, and no other, takes that name.
  for (uint64_t k = 1; k <= 4; ++k)
    EXPECT_EQ(kfpbm::Shard({k, 4}).Takes("scans/2019/page-0001.pbm"), k == 4) << k;
  EXPECT_TRUE(kfpbm::Shard().Takes("anything"));
}

TEST(ShardHash, KOfNIsParsedStrictly) {
  kfpbm::Shard s = kfpbm::ParseShard("3/7");
  EXPECT_EQ(s.k, 3u);
  EXPECT_EQ(s.n, 7u);
  EXPECT_EQ(kfpbm::ParseShard("1/1").n, 1u);
  for (const char* bad : {"0/4", "5/4", "1/0", "/4", "1/", "14", "a/4", "1/4x", "-1/4", "1/99999999999", ""})
    EXPECT_THROW(kfpbm::ParseShard(bad), std::invalid_argument) << bad;
}

// Every name falls in exactly one shard, and the shards are not far from even.
TEST(ShardHash, ShardsPartitionTheNames) {
  const uint64_t n = 5;
  std::vector<int> counts(n, 0);
  for (int i = 0; i < 10000; ++i) {
    std::string name = "tree/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".pgm";
    int takers = 0;
    for (uint64_t k = 1; k <= n; ++k)
      if (kfpbm::Shard{k, n}.Takes(name)) {
        ++takers;
        ++counts[k - 1];
      }
    EXPECT_EQ(takers, 1) << name;
  }
  for (int c : counts) EXPECT_NEAR(c, 2000, 200);
}

void SetTime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Parts, AnOutputStandsWhenWholeAndNoOlderThanItsInput) {
  std::string in = Write("in.pgm", "P5 1 1 255\n\x01");
  std::string out = Write("in.png", "png bytes");
  std::string empty = Write("empty.png", "");
  fs::create_directory(dir_ / "folder.png");
  SetTime(in, 1000, 500);
  SetTime(empty, 2000, 0);
  struct Case {
    time_t seconds;
    long nanoseconds;
    bool stands;
  } cases[] = {{2000, 0, true}, {1000, 500, true}, {1000, 499, false}, {999, 999999999, false}};
  for (const Case& c : cases) {
    SetTime(out, c.seconds, c.nanoseconds);
    EXPECT_EQ(kfpbm::UpToDate(out, in), c.stands) << c.seconds << "." << c.nanoseconds;
  }
  EXPECT_FALSE(kfpbm::UpToDate(empty, in));
  EXPECT_FALSE(kfpbm::UpToDate((dir_ / "folder.png").string(), in));
  EXPECT_FALSE(kfpbm::UpToDate((dir_ / "missing.png").string(), in));
  EXPECT_FALSE(kfpbm::UpToDate(out, "-"));
  EXPECT_FALSE(kfpbm::UpToDate(out, (dir_ / "gone.pgm").string()));
  // A symbolic link stands for the file it names.
  fs::create_symlink(out, dir_ / "link.png");
  SetTime(out, 3000, 0);
  EXPECT_TRUE(kfpbm::UpToDate((dir_ / "link.png").string(), in));
}

// The rule on two files' status: a regular file that is not empty, modified no earlier
// than the input, to the nanosecond, and not the input itself.
TEST(UpToDate, DecidesOnTheStatusOfOutputAndInput) {
  struct stat in {}, out {};
  in.st_mode = out.st_mode = S_IFREG | 0644;
  in.st_ino = 1;
  out.st_ino = 2;
  in.st_mtim = {1000, 500};
  out.st_size = 10;
  for (auto [seconds, nanoseconds, stands] : {std::tuple{1000L, 500L, true}, {1001L, 0L, true},
                                              {1000L, 499L, false}, {999L, 999999999L, false}}) {
    out.st_mtim = {seconds, nanoseconds};
    EXPECT_EQ(kfpbm::UpToDate(out, in), stands) << seconds << "." << nanoseconds;
  }
  out.st_mtim = {2000, 0};
  struct stat empty = out, folder = out;
  empty.st_size = 0;
  folder.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(kfpbm::UpToDate(empty, in));
  EXPECT_FALSE(kfpbm::UpToDate(folder, in));
  EXPECT_TRUE(kfpbm::UpToDate(out, in));
  struct stat itself = out;
  itself.st_ino = in.st_ino;
  EXPECT_FALSE(kfpbm::UpToDate(itself, in));
}

// The walk sorts each folder's files and merges the folders its threads listed: the inputs
// come in the order of their paths whatever the number of threads, a folder's files
// between those of folders whose names sort around it ("a-b" < "a.pgm" < "a/..." <
// "a0").
TEST_F(Parts, TheWalkGivesInputsInTheOrderOfTheirPaths) {
  const std::string pgm = "P5 1 1 255\n\x01";
  std::vector<std::string> want;
  for (const char* folder : {"t", "t/a", "t/a/b", "t/a-b", "t/a0", "t/a/b/c", "t/z"}) {
    fs::create_directories(dir_ / folder);
    for (int i = 0; i < 30; ++i) want.push_back(Write(std::string(folder) + "/f" + std::to_string(i * 7 % 30) + ".pgm", pgm));
  }
  want.push_back(Write("t/a.pgm", pgm));
  // Names alike in their first eight bytes and more.
  for (const char* name : {"t/a/longname-2.pgm", "t/a/longname-10.pgm", "t/a/longname.pgm", "t/a/longnam.pgm"})
    want.push_back(Write(name, pgm));
  std::sort(want.begin(), want.end());
  auto walk = [&](const char* root, unsigned threads) {
    kfpbm::WalkRules rules;
    rules.threads = threads;
    size_t unreadable = 0;
    std::vector<std::string> got;
    for (const kfpbm::BatchItem& item : kfpbm::FindInputs({P(root).string()}, true, &unreadable, rules))
      got.push_back(item.path);
    EXPECT_EQ(unreadable, 0u);
    return got;
  };
  auto below = [&](const char* root) {
    std::vector<std::string> paths;
    for (const std::string& path : want)
      if (path.rfind(P(root).string() + "/", 0) == 0) paths.push_back(path);
    return paths;
  };
  for (unsigned threads : {1u, 2u, 5u}) {
    EXPECT_EQ(walk("t", threads), want) << threads << " threads";
    // Below t/a no folder's files come around one of its subfolders ...
    EXPECT_EQ(walk("t/a", threads), below("t/a")) << threads << " threads";
  }
  // ... until t/a holds a file that sorts before t/a/b.
  want.push_back(Write("t/a/a.pgm", pgm));
  std::sort(want.begin(), want.end());
  for (unsigned threads : {1u, 2u, 5u}) EXPECT_EQ(walk("t/a", threads), below("t/a")) << threads << " threads";
}

// A rerun asks each file's status relative to the folder of the one before: the answers
// are stat's of the whole path, through every change of folder, a link, a missing folder
// or file and a name below a file.
TEST_F(Parts, FolderStatAnswersAsStatOfTheWholePath) {
  fs::create_directories(dir_ / "a/sub");
  Write("a/one.pgm", "1");
  Write("a/two.pgm", "22");
  Write("a/sub/three.pgm", "333");
  fs::create_symlink(dir_ / "a/two.pgm", dir_ / "a/link.png");
  fs::create_symlink(dir_ / "a/gone", dir_ / "a/dangling.png");
  std::string top = "/";  // a name in "/"
  top += dir_.relative_path().begin()->string();
  kfpbm::FolderStat folders;
  std::vector<std::string> paths;
  for (const char* name : {"a/one.pgm", "a/two.pgm", "a/sub/three.pgm", "a/one.pgm", "a/link.png",
                           "a/dangling.png", "a/missing/x.pgm", "a/missing/y.pgm", "a/one.pgm/x",
                           "a/sub/", "a/sub/three.pgm"})
    paths.push_back(P(name).string());
  paths.insert(paths.end() - 1, top);
  for (const std::string& path : paths) {
    if (path == top) folders.Release();  // and taken again
    struct stat want {}, got {};
    errno = 0;
    int wanted = stat(path.c_str(), &want);
    int wantErrno = errno;
    errno = 0;
    EXPECT_EQ(folders.Stat(path, &got), wanted) << path;
    if (wanted != 0) {
      EXPECT_EQ(errno, wantErrno) << path;
      continue;
    }
    EXPECT_EQ(got.st_ino, want.st_ino) << path;
    EXPECT_EQ(got.st_dev, want.st_dev) << path;
    EXPECT_EQ(got.st_size, want.st_size) << path;
  }
  // It holds one folder at most, and none once let go.
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  folders.Release();
  auto before = descriptors();
  struct stat st {};
  EXPECT_EQ(folders.Stat(P("a/one.pgm").string(), &st), 0);
  EXPECT_EQ(folders.Stat(P("a/sub/three.pgm").string(), &st), 0);
  EXPECT_EQ(descriptors(), before + 1);
  folders.Release();
  EXPECT_EQ(descriptors(), before);
}

// The id a skipped input's line gives its output: inode, size and time to the
// nanosecond, nine digits after the point.
TEST(FileId, IsInodeSizeAndTimeToTheNanosecond) {
  struct Case {
    ino_t ino;
    off_t size;
    time_t seconds;
    long nanoseconds;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, "0:0:0.000000000"},
      {11550972, 340, 1798249540, 898167329, "11550972:340:1798249540.898167329"},
      {7, 1, 5, 5, "7:1:5.000000005"},
      {18446744073709551615ull, 9223372036854775807, 9223372036854775807, 999999999,
       "18446744073709551615:9223372036854775807:9223372036854775807.999999999"},
      {3, 2, -1, 500, "3:2:-1.000000500"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_ino = c.ino;
    st.st_size = c.size;
    st.st_mtim = {c.seconds, c.nanoseconds};
    EXPECT_EQ(kfpbm::FileIdText(st), c.text);
    std::string appended = "x", want = "x";
    kfpbm::AppendFileIdText(st, appended);
    want += c.text;
    EXPECT_EQ(appended, want);
  }
}

// What a walk under --skip-existing leaves unopened: a file alone with its stem in its
// folder (whatever it holds: the file that is no picture too), and one beside files of
// its stem that prove to be no Netpbm file; never one of two Netpbm files of one stem,
// whose names clash. With a shard, only the shard's own; with two arguments, nothing.
TEST_F(Parts, TheWalkLeavesUnopenedWhatItsNameDecides) {
  fs::create_directories(dir_ / "t/sub");
  const std::string pgm = "P5 1 1 255\n\x01";
  Write("t/alone.pgm", pgm);
  Write("t/notes.txt", "no picture");
  Write("t/beside.pgm", pgm);
  Write("t/beside.png", "\x89PNG");
  Write("t/twice.pgm", pgm);
  Write("t/twice.ppm", "P6 1 1 255\n\x01\x02\x03");
  Write("t/sub/deep.pgm", pgm);
  std::string root = (dir_ / "t").string();
  auto walk = [&](const std::vector<std::string>& args, const kfpbm::WalkRules& rules) {
    size_t unreadable = 0;
    std::map<std::string, bool> opened;
    for (const kfpbm::BatchItem& item : kfpbm::FindInputs(args, true, &unreadable, rules))
      opened[fs::path(item.path).lexically_relative(dir_).string()] = item.opened;
    EXPECT_EQ(unreadable, 0u);
    return opened;
  };
  kfpbm::WalkRules rerun;
  rerun.leaveUnopened = true;
  EXPECT_EQ(walk({root}, rerun), (std::map<std::string, bool>{{"t/alone.pgm", false},
                                                               {"t/beside.pgm", false},
                                                               {"t/notes.txt", false},
                                                               {"t/sub/deep.pgm", false},
                                                               {"t/twice.pgm", true},
                                                               {"t/twice.ppm", true}}));
  EXPECT_EQ(walk({root}, {}), (std::map<std::string, bool>{{"t/alone.pgm", true},
                                                           {"t/beside.pgm", true},
                                                           {"t/sub/deep.pgm", true},
                                                           {"t/twice.pgm", true},
                                                           {"t/twice.ppm", true}}));
  EXPECT_EQ(walk({root, (dir_ / "t/sub").string()}, rerun).count("t/notes.txt"), 0u);
  // Each shard leaves its own files, by their path below the folder.
  std::map<std::string, int> shardOf;
  for (uint64_t k = 1; k <= 3; ++k) {
    kfpbm::Shard shard{k, 3};
    rerun.shard = &shard;
    for (const auto& [path, opened] : walk({root}, rerun)) {
      std::string below = path.substr(2);
      if (!shard.Takes(below)) continue;  // of a stem the shard takes
      EXPECT_TRUE(shardOf.emplace(below, static_cast<int>(k)).second) << below;
    }
  }
  EXPECT_EQ(shardOf.size(), 6u);
}

TEST(ReportLine, HoldsEveryFieldAndNamesThatAreNotUtf8Exactly) {
  kfpbm::ReportLine line;
  line.input = "scans/caf\xe9.pgm";
  line.outputs = {"out/caf\xe9.png"};
  line.status = "converted";
  line.warnings = {"its maximum value is 0, so every pixel is black"};
  line.bytesIn = 1234;
  line.bytesOut = 99;
  line.seconds = 0.25;
  line.digest = "0123456789abcdef";
  line.outputId = "12:99:1798000000.000000001";
  line.replaces = "";
  std::string text = kfpbm::ReportJson(line);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["input"], "scans/caf\\xE9.pgm");
  EXPECT_EQ(j["input_bytes"], "7363616e732f636166e92e70676d");
  EXPECT_EQ(j["outputs"], nlohmann::json::array({"out/caf\\xE9.png"}));
  EXPECT_EQ(j["outputs_bytes"], nlohmann::json::array({"6f75742f636166e92e706e67"}));
  EXPECT_EQ(j["status"], "converted");
  EXPECT_EQ(j["warnings"].size(), 1u);
  EXPECT_EQ(j["bytes_in"], 1234);
  EXPECT_EQ(j["bytes_out"], 99);
  EXPECT_EQ(j["seconds"], 0.25);
  EXPECT_EQ(j["digest"], "0123456789abcdef");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["output_id"], "12:99:1798000000.000000001");
  EXPECT_TRUE(j.contains("replaces") && j["replaces"].is_null());
  line.replaces = "11:98:1797000000.000000000";
  EXPECT_EQ(nlohmann::json::parse(kfpbm::ReportJson(line))["replaces"], "11:98:1797000000.000000000");
  // Valid names stand alone; standard input is named as messages name it.
  kfpbm::ReportLine plain;
  plain.input = "-";
  plain.status = "failed";
  plain.error = "the data ended early at line 1 of 2";
  nlohmann::json p = nlohmann::json::parse(kfpbm::ReportJson(plain));
  EXPECT_EQ(p["input"], "standard input");
  EXPECT_FALSE(p.contains("input_bytes"));
  EXPECT_FALSE(p.contains("outputs_bytes"));
  EXPECT_FALSE(p.contains("digest"));
  EXPECT_FALSE(p.contains("output_id"));
  EXPECT_FALSE(p.contains("replaces"));
  EXPECT_EQ(p["error"], "the data ended early at line 1 of 2");
}

// A line written directly has the bytes the JSON tree gives it, whatever its fields hold:
// plain and UTF-8 names, names and texts that need escapes or are not UTF-8, every
// optional field present or absent, seconds of every size.
TEST(ReportLine, IsWrittenDirectlyAsTheTreeWritesIt) {
  kfpbm::ReportLine skipped;
  skipped.input = "tree/d0/f1.pgm";
  skipped.outputs = {"out/d0/f1.png"};
  skipped.status = "skipped";
  skipped.bytesIn = 269;
  skipped.bytesOut = 18446744073709551615ull;
  skipped.outputId = "1234567:330:1798000000.123456789";
  kfpbm::ReportLine full = skipped;
  full.status = "converted";
  full.outputs = {"out/a-1.png", "out/a-2.png"};
  full.warnings = {"first", "second warning"};
  full.seconds = 1.234567891;
  full.digest = "0123456789abcdef";
  full.replaces = "";
  std::vector<kfpbm::ReportLine> lines = {skipped, full, kfpbm::ReportLine{}};
  auto with = [&](auto change) {
    kfpbm::ReportLine line = full;
    change(line);
    lines.push_back(line);
  };
  with([](kfpbm::ReportLine& l) { l.replaces = "11:98:1797000000.000000000"; });
  with([](kfpbm::ReportLine& l) { l.replaces.reset(); l.digest.clear(); l.outputId.clear(); });
  with([](kfpbm::ReportLine& l) { l.status = "failed"; l.error = "the data ended early"; l.outputs.clear(); });
  for (double seconds : {0.0, 1e-7, 1e-6, 0.000123, 0.5, 3.0, 12345.678901, 1e9})
    with([&](kfpbm::ReportLine& l) { l.seconds = seconds; });
  for (std::string name : {"caf\xc3\xa9 \xe6\x97\xa5.pgm", "a\"b.pgm", "back\\slash", "tab\there",
                           "del\x7f", "caf\xe9.pgm", "-", ""})
    with([&](kfpbm::ReportLine& l) { l.input = name; l.outputs = {name + ".png"}; l.warnings = {name}; });
  for (const kfpbm::ReportLine& line : lines) {
    std::string tree = kfpbm::ReportJsonOfTree(line);
    EXPECT_EQ(kfpbm::ReportJson(line), tree);
    std::string appended = "x";
    kfpbm::AppendReportJson(line, appended);
    EXPECT_EQ(appended, "x" + tree);
  }
}

// Lines are appended, each whole, from many threads at once, and across runs.
TEST_F(Parts, ReportLinesAreAppendedWhole) {
  std::string path = (dir_ / "report.jsonl").string();
  for (int run = 0; run < 2; ++run) {
    kfpbm::Report report(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          kfpbm::ReportLine line;
          line.input = std::string(static_cast<size_t>(1000 + i), 'a' + static_cast<char>(t));
          line.status = "converted";
          EXPECT_EQ(report.Write(line), "");
        }
      });
    for (std::thread& t : threads) t.join();
  }
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string text; std::getline(in, text); ++lines) {
    nlohmann::json j = nlohmann::json::parse(text);
    std::string input = j["input"];
    EXPECT_EQ(input.find_first_not_of(input[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 2000u);
  // A report whose last write a kill cut is ended before the next line.
  {
    std::ofstream(dir_ / "cut.jsonl", std::ios::binary) << "{\"input\":\"a\"}\n{\"input\":\"b";
    kfpbm::Report cut((dir_ / "cut.jsonl").string());
    kfpbm::ReportLine line;
    line.input = "c";
    line.status = "converted";
    EXPECT_EQ(cut.Write(line), "");
  }
  std::ifstream cutIn(dir_ / "cut.jsonl");
  std::vector<std::string> cutLines;
  for (std::string text; std::getline(cutIn, text);) cutLines.push_back(text);
  ASSERT_EQ(cutLines.size(), 3u);
  EXPECT_EQ(cutLines[1], "{\"input\":\"b");
  EXPECT_EQ(nlohmann::json::parse(cutLines[2])["input"], "c");
  EXPECT_THROW(kfpbm::Report((dir_ / "no/such/folder/r.jsonl").string()), std::runtime_error);
  if (access("/dev/full", W_OK) == 0) {
    kfpbm::Report full("/dev/full");
    kfpbm::ReportLine line;
    EXPECT_NE(full.Write(line).find("no space left on device"), std::string::npos);
  }
}

// A convert run's report gathers the lines that precede no naming: none reaches the file
// until a converted line does, and then they all go ahead of it, in the order written; a
// buffer that would overflow is written first, in whole lines; Flush and the end of the
// report write the rest. Without gathering (a check run) each line is in the file at once.
TEST_F(Parts, ReportLinesThatNameNothingAreGatheredAndWrittenAheadOfAConvertedLine) {
  std::string path = P("gathered.jsonl");
  auto lines = [&] {
    std::vector<std::string> inputs;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) inputs.push_back(nlohmann::json::parse(text)["input"]);
    return inputs;
  };
  auto write = [](kfpbm::Report& report, const std::string& input, const std::string& status) {
    kfpbm::ReportLine line;
    line.input = input;
    line.status = status;
    EXPECT_EQ(report.Write(line), "") << input;
    return kfpbm::ReportJson(line).size() + 1;
  };
  {
    kfpbm::Report report(path, true);
    write(report, "s1", "skipped");
    write(report, "f1", "failed");
    write(report, "s2", "skipped");
    EXPECT_EQ(lines(), NameVec{});
    write(report, "c1", "converted");
    EXPECT_EQ(lines(), (NameVec{"s1", "f1", "s2", "c1"}));
    write(report, "s3", "skipped");
    EXPECT_EQ(lines().size(), 4u);
    EXPECT_EQ(report.Flush(), "");
    EXPECT_EQ(lines(), (NameVec{"s1", "f1", "s2", "c1", "s3"}));
    // Past the buffer's size: the file always ends a line, holds the lines in order, and
    // lacks no more than a buffer's worth.
    size_t written = fs::file_size(path);
    for (int i = 0; i < 2000; ++i) {
      std::string name = "n";  // built by appends: g++ 12's -Wrestrict misreads "lit" + string
      name.append(std::to_string(i)).append(100, 'x');
      written += write(report, name, "skipped");
      uintmax_t size = fs::file_size(path);
      ASSERT_LE(written - size, kfpbm::Report::kGathered) << i;
    }
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.back(), '\n');
    EXPECT_LT(all.size(), written);
    // A line longer than the buffer is written as it comes, behind those gathered.
    write(report, std::string(kfpbm::Report::kGathered, 'L'), "skipped");
    EXPECT_EQ(lines().back(), std::string(kfpbm::Report::kGathered, 'L'));
    write(report, "last", "skipped");
  }
  NameVec all = lines();
  ASSERT_EQ(all.size(), 5u + 2000u + 2u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(all[5 + i].substr(0, all[5 + i].find('x')), std::string("n").append(std::to_string(i)));
  EXPECT_EQ(all.back(), "last");
  {
    kfpbm::Report unbuffered(P("check.jsonl"), false);
    path = P("check.jsonl");
    write(unbuffered, "k1", "checked");
    EXPECT_EQ(lines(), NameVec{"k1"});
  }
  if (access("/dev/full", W_OK) == 0) {
    kfpbm::Report full("/dev/full", true);
    kfpbm::ReportLine line;
    line.status = "skipped";
    EXPECT_EQ(full.Write(line), "");
    EXPECT_NE(full.Flush().find("no space left on device"), std::string::npos);
    EXPECT_EQ(full.Flush(), "");  // the lines are said lost once
    full.Write(line);
    line.status = "converted";
    EXPECT_NE(full.Write(line).find("no space left on device"), std::string::npos);
  }
}

// An interrupt ends a convert run by way of the signal watcher, which writes the gathered
// lines before the end; only a kill that cannot be caught (SIGKILL) loses them.
TEST_F(Parts, AnInterruptWritesTheGatheredLines) {
  std::string path = P("interrupted.jsonl");
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    fs::remove(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      kfpbm::Report report(path, true);
      kfpbm::SignalWatch watch([&report] { report.Flush(); });
      kfpbm::ReportLine line;
      line.status = "skipped";
      for (const char* input : {"a", "b"}) {
        line.input = input;
        if (!report.Write(line).empty()) _exit(2);
      }
      kill(getpid(), signal);
      for (;;) pause();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_EQ(all, "");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    EXPECT_NE(all.find("\"input\":\"a\""), std::string::npos);
    EXPECT_NE(all.find("\"input\":\"b\""), std::string::npos);
  }
}

}  // namespace

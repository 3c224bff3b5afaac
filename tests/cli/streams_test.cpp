// kfpbm on streams and files that do not read as they should: what follows an image is read
// no further than a header is, and every failed read or copy is an error that names its
// cause, whichever call fails. Calls are made to fail by a library preloaded into kfpbm
// (failing_calls.c): the n-th call of read, pread or pwrite answers an error.
#include <poll.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class Streams : public KfpbmTest {
 protected:
  void Write(const std::string& name, const std::string& bytes) const { WriteFile(P(name), bytes); }

  // Runs a bash script in the test's folder with $KFPBM naming the program and $FAIL the
  // failing-calls library.
  Result Shell(const std::string& script) const {
    return KfpbmTest::Shell("export FAIL=" + Quote(KF_FAILING_CALLS) + " && " + script);
  }

  // How many times kfpbm calls each function of the failing-calls library in `script`,
  // where `run` stands for kfpbm with the library preloaded.
  std::map<std::string, long> Calls(const std::string& script) const {
    Shell("run() { LD_PRELOAD=\"$FAIL\" KF_FAIL_COUNT=.calls \"$KFPBM\" \"$@\"; }; " + script);
    std::map<std::string, long> counts;
    std::istringstream in(ReadText(P(".calls")));
    std::string name;
    long n = 0;
    while (in >> name >> n) counts[name] = n;
    fs::remove(P(".calls"));
    return counts;
  }

  // `script` with the n-th call of `call` failing with errno `e`.
  Result Failing(const std::string& script, const std::string& call, long n, int e) const {
    return Shell("run() { LD_PRELOAD=\"$FAIL\" KF_FAIL_CALL=" + call + " KF_FAIL_AT=" +
                 std::to_string(n) + " KF_FAIL_ERRNO=" + std::to_string(e) +
                 " \"$KFPBM\" \"$@\"; }; " + script);
  }
};

const std::string kTiny = std::string("P5 1 1 255\n") + '\0';

// After an image, a stream is read as a header is: up to 16 MiB of whitespace and comments,
// then kfpbm stops and says so (a failure under --strict). What is there within that bound
// is read as before: another image, or bytes that are not one. A file is read to its end.
TEST_F(Streams, WhatFollowsAnImageIsReadNoFurtherThanAHeader) {
  const std::string spaces = "head -c 40000000 /dev/zero | tr '\\0' ' '";
  const std::string tiny = "printf 'P5 1 1 255\\n\\0'";
  struct Case {
    std::string input;  // a shell command writing the input to its standard output
    std::string args;
    int code;
    std::string err;
  } cases[] = {
      {"{ " + tiny + "; " + spaces + "; }", "check -", 0,
       "kfpbm: standard input: warning: more than 16 MiB follow the image; stopped\n"},
      {"{ " + tiny + "; " + spaces + "; }", "check --strict -", 1,
       "kfpbm: standard input: more than 16 MiB follow the image; stopped (--strict)\n"},
      {"{ " + tiny + "; " + spaces + "; }", "check --all-images --strict -", 1,
       "kfpbm: standard input (image 1): more than 16 MiB follow the image; stopped (--strict)\n"},
      {"{ " + tiny + "; yes '# a comment' | head -c 40000000; }", "convert --to pnm --strict - -o -", 1,
       "kfpbm: standard input: more than 16 MiB follow the image; stopped (--strict)\n"},
      // A second header that does not end within the bound.
      {"{ " + tiny + "; " + spaces + " | head -c 10000000; printf 'P5 1 1 '; yes '#' | head -c 20000000; }",
       "check --all-images -", 1,
       "kfpbm: standard input (image 2): more than 16 MiB follow the image before this one's "
       "header ends, and kfpbm reads a stream no further\n"},
      // Within the bound: another image, or garbage.
      {"{ " + tiny + "; " + spaces + " | head -c 4000000; " + tiny + "; }",
       "check --all-images --strict -", 0, ""},
      {"{ " + tiny + "; " + spaces + " | head -c 4000000; echo garbage; }", "check --strict -", 1,
       "kfpbm: standard input: the bytes after the image, from offset 12 on, are not another "
       "image (--strict)\n"},
      // A file is not a stream: its size is known, and blank bytes after the image are nothing.
      {"cat blank.pgm", "check --strict blank.pgm", 0, ""},
  };
  ASSERT_EQ(Shell("{ " + tiny + "; " + spaces + "; } >blank.pgm").code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " | kfpbm " + c.args);
    Result r = Shell(c.input + " | \"$KFPBM\" " + c.args + " >/dev/null");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
}

// Every read of a file or a pipe, and every write of a pipe's copy, failing in turn: each
// fails the file with the cause named, wherever it falls (the header, a line, what follows
// an image, a later image), and none reads as the end of the data. The input: a 256x256 PGM,
// a comment, a 1x1 PGM and blank bytes, read in 16 KiB at a time.
TEST_F(Streams, EveryFailedReadOrCopyFailsTheFileAndSaysWhy) {
  std::string file = "P5 256 256 255\n" + std::string(65536, '\x80') + "# next\n" + kTiny + " \n\n";
  Write("two.pgm", file);
  struct Source {
    const char* name;
    const char* before;  // what feeds kfpbm
    const char* input;   // its argument
  } sources[] = {{"file", "", "two.pgm"}, {"pipe", "cat two.pgm |", "-"}};
  const char* commands[] = {"check --strict --all-images", "check", "info", "info --json --all-images",
                            "dump", "convert --to pnm -o -"};
  struct Call {
    const char* name;
    int error;
    const char* says;
  } calls[] = {{"read", 5, "input/output error"},
               {"pread", 5, "input/output error"},
               {"pwrite", 28, "cannot keep a copy of"}};
  for (const Source& source : sources) {
    for (const char* command : commands) {
      std::string script = std::string(source.before) + " run " + command + " --buffer-kib 16 " +
                           source.input + " >/dev/null";
      std::map<std::string, long> counts = Calls(script);
      ASSERT_GE(counts["pread"], 2) << script;
      if (std::string(source.name) == "pipe") {
        EXPECT_GE(counts["read"], 1) << script;
        EXPECT_GE(counts["pwrite"], 1) << script;
      }
      for (const Call& call : calls) {
        for (long n = 1; n <= counts[call.name]; ++n) {
          SCOPED_TRACE(std::string(source.name) + ": " + command + ", " + call.name + " call " +
                       std::to_string(n) + " of " + std::to_string(counts[call.name]));
          Result r = Failing(script, call.name, n, call.error);
          EXPECT_EQ(r.code, 1);
          EXPECT_NE(r.err.find(call.says), std::string::npos) << r.err;
          EXPECT_EQ(r.err.find("empty"), std::string::npos) << r.err;
        }
      }
    }
  }
}

// A temporary folder that fills up: a small file system of its own, mounted where the
// system lets a user namespace do it. The copy of the stream fails, and that is what is
// said, after an image and where the filter's line buffer is judged.
TEST_F(Streams, AFullTemporaryFolderIsSaid) {
  if (Shell("mkdir -p t && unshare -rm sh -c 'mount -t tmpfs -o size=4m none t'").code != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  const std::string spaces = "head -c 8000000 /dev/zero | tr '\\0' ' '";
  struct Case {
    std::string input, args, err;
  } cases[] = {
      {"{ printf 'P5 1 1 255\\n\\0'; " + spaces + "; echo garbage; }", "check --strict -",
       "kfpbm: standard input: cannot keep a copy of what follows the image (from offset 12 "
       "on): no space left on device\n"},
      {"{ printf 'P5 1 1 255\\n\\0'; " + spaces + "; }", "check -",
       "kfpbm: standard input: cannot keep a copy of what follows the image (from offset 12 "
       "on): no space left on device\n"},
      // A line of 100 MB: the stream cannot be kept as far as the line buffer needs.
      {"{ printf 'P5 100000000 1 255\\n'; head -c 200000000 /dev/zero; }", "check -",
       "kfpbm: standard input: cannot keep a copy of it: no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " | kfpbm " + c.args);
    Write("full.sh", "mount -t tmpfs -o size=4m none t && " + c.input + " | TMPDIR=t \"$KFPBM\" " + c.args);
    Result r = Shell("unshare -rm bash full.sh");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

std::string Repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// info --all-images --json writes each image's record as the image is described, not once
// the input has ended: from a pipe that has sent 2000 images and stays open, records come.
TEST_F(Streams, InfoWritesEachImageAsItIsDescribed) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = Start({"info", "--all-images", "--json", "-"}, in[0], out[1]);
  ASSERT_GE(pid, 0);
  close(in[0]);
  close(out[1]);
  std::string images = Repeated(kTiny, 2000);
  ASSERT_EQ(write(in[1], images.data(), images.size()), static_cast<ssize_t>(images.size()));
  std::string got;
  char buffer[65536];
  pollfd p = {out[0], POLLIN, 0};
  while (got.size() < 65536 && poll(&p, 1, 20000) == 1) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_GE(got.size(), 65536u) << "no records came while the input was still open";
  close(in[1]);
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = Ended(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  nlohmann::json all = nlohmann::json::parse(got);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.back().at("image"), 2000);
}

// Files described at once on several threads still come out in the order given, each
// file's records together and the messages in that order too, in one JSON document.
// Files of thousands of images hold more than a file waiting for its turn may keep.
TEST_F(Streams, InfoOfManyImagesOnManyThreadsKeepsTheOrderOfTheInputs) {
  Write("a.pgm", Repeated(kTiny, 3000));
  Write("b.pgm", kTiny);
  Write("c.pgm", Repeated(kTiny, 2500));
  Write("d.pgm", "P5 1 1 255\n");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    Result r = Shell(std::string("\"$KFPBM\" info --all-images --json --jobs ") + jobs +
                     " a.pgm nosuch d.pgm b.pgm c.pgm");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kfpbm: nosuch: cannot open it: there is no such file or folder\n"
                     "kfpbm: d.pgm (image 1): the data ended early at line 1 of 1\n");
    nlohmann::json all = nlohmann::json::parse(r.out);
    ASSERT_EQ(all.size(), 3000u + 1 + 1 + 1 + 2500);
    std::vector<std::pair<std::string, int>> expected;
    for (int i = 1; i <= 3000; ++i) expected.emplace_back("a.pgm", i);
    expected.emplace_back("nosuch", 1);
    expected.emplace_back("d.pgm", 1);
    expected.emplace_back("b.pgm", 1);
    for (int i = 1; i <= 2500; ++i) expected.emplace_back("c.pgm", i);
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(all[k].at("file"), expected[k].first) << k;
      ASSERT_EQ(all[k].at("image"), expected[k].second) << k;
    }
    // The text form keeps the order too.
    Result text = Shell(std::string("\"$KFPBM\" info --all-images --jobs ") + jobs + " c.pgm b.pgm");
    EXPECT_EQ(text.out.substr(0, 36), "c.pgm (image 1): PGM raw, 1 by 1, ma");
    std::string tail = "c.pgm (image 2500): PGM raw, 1 by 1, maxval 255\n"
                       "b.pgm (image 1): PGM raw, 1 by 1, maxval 255\n";
    ASSERT_GE(text.out.size(), tail.size());
    EXPECT_EQ(text.out.substr(text.out.size() - tail.size()), tail);
  }
}

// kfpbm's memory is judged by the data an input holds from the raster's start, not by the
// size of a sparse file, and its own blocks come under the same rule and --max-memory.
TEST_F(Streams, MemoryIsJudgedByTheDataThereAndCoversKfpbmsOwnBlocks) {
  // A sparse file of 4.3 GB whose header asks for a line of 4 GiB: refused at once.
  ASSERT_EQ(Shell("printf 'P6\\n1431655765 1\\n255\\n' >s.ppm && truncate -s 4300000000 s.ppm").code, 0);
  bool holes = Shell("[ \"$(du -k s.ppm | cut -f1)\" -lt 1024 ]").code == 0;
  Result sparse = Shell("\"$KFPBM\" check s.ppm");
  EXPECT_EQ(sparse.code, 1);
  if (holes) {
    EXPECT_EQ(sparse.err.rfind("kfpbm: s.ppm: refused: its header asks for a line buffer of 4294967295 "
                               "bytes (4.0 GiB) for a width of 1431655765 pixels, and no line can need "
                               "more bytes than the input holds from the start of its raster: ", 0), 0u)
        << sparse.err;
    EXPECT_NE(sparse.err.find("the rest of its 4300000000 bytes (4.0 GiB) being holes"), std::string::npos);
  }
  // A line of 1 MiB under a cap of 1 MiB: the filter's line buffer fits, kfpbm's PNG row of
  // a filter byte more does not.
  Write("wide.pgm", "P5 1048576 1 255\n" + std::string(1 << 20, '\x10'));
  Result rows = Shell("\"$KFPBM\" convert --max-memory 1M wide.pgm -o wide.png");
  EXPECT_EQ(rows.code, 1);
  EXPECT_EQ(rows.err, "kfpbm: wide.pgm: refused: kfpbm's PNG rows need a block of 1048577 bytes "
                      "(1.0 MiB), more than --max-memory allows (1048576 bytes (1.0 MiB))\n");
  EXPECT_FALSE(fs::exists(P("wide.png")));
  // Bands of 288 KiB do not pass a cap of 256 KiB: libpng writes the picture alone, byte
  // for byte as with --threads 1; with no cap, the bands make another file.
  std::string big = "P5 1000 1000 255\n";
  for (uint32_t i = 0; i < 1000 * 1000; ++i) big += static_cast<char>((i * 7919u) >> 5);
  Write("big.pgm", big);
  ASSERT_EQ(Shell("\"$KFPBM\" convert --threads 1 big.pgm -o one.png").code, 0);
  Result capped = Shell("\"$KFPBM\" convert --threads 8 --max-memory 256K big.pgm -o capped.png");
  ASSERT_EQ(capped.code, 0) << capped.err;
  ASSERT_EQ(Shell("\"$KFPBM\" convert --threads 8 big.pgm -o banded.png").code, 0);
  EXPECT_EQ(ReadText(P("capped.png")), ReadText(P("one.png")));
  EXPECT_NE(ReadText(P("banded.png")), ReadText(P("one.png")));
}

}  // namespace

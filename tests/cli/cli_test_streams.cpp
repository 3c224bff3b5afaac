// kfpbm end to end (cli_test): resuming, standard input and pipes, streams read as far as needed, above 4 GiB.
#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- yield and resume
TEST_F(Cli, VerifyResumeAtEveryLineOfEverySample) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    Lines straight = Dump(Sample(c.file));
    // A 1 KiB buffer makes many restores fall outside it, so the stream's seek is used.
    for (const char* options : {"--yield-every 1 --verify-resume",
                                "--yield-every 1 --verify-resume --buffer-kib 1",
                                "--yield-every 3"}) {
      SCOPED_TRACE(options);
      EXPECT_EQ(Dump(Sample(c.file), options), straight);
    }
  }
}

TEST_F(Cli, VerifyResumeCatchesAStreamThatRestoresWrongly) {
  // A test-only build whose stream lands one byte late on every restore while reporting
  // the right offset. Without the check it decodes on without noticing.
  std::string args = "check --buffer-kib 1 " + Quote(Sample("shade.pgm"));
  EXPECT_EQ(RunProgram(KFPBM_SKEWED_PATH, args).code, 0);
  Result r = RunProgram(KFPBM_SKEWED_PATH, "--verify-resume " + args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("resuming from a saved position gave line"), std::string::npos) << r.err;
  EXPECT_EQ(Run("--verify-resume " + args).code, 0) << "the shipped program restores exactly";
  // A file that ends early fails at the same line with and without the checks.
  WriteFile(P("cut.pgm"), ReadText(Sample("shade.pgm")).substr(0, 1000));
  Result plain = Run("dump cut.pgm");
  Result checked = Run("dump --verify-resume --yield-every 1 --buffer-kib 1 cut.pgm");
  EXPECT_EQ(checked.code, 1);
  EXPECT_EQ(checked.err, plain.err);
  EXPECT_EQ(checked.out, plain.out);
}

// ---------------------------------------------------------------- standard input
TEST_F(Cli, StandardInputPipeAndRedirect) {
  for (const char* name : {"shade.pgm", "bars.ppm", "checks.pbm"}) {
    SCOPED_TRACE(name);
    std::string file = Quote(Sample(name));
    Result straight = Run("dump " + file);
    Result piped = Run("dump --verify-resume --buffer-kib 1 -", "cat " + file + " |");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, straight.out);
    Result redirected = Run("dump - <" + file);
    EXPECT_EQ(redirected.out, straight.out);
  }
  ASSERT_EQ(Run("convert - -o piped.png", "cat " + Quote(Sample("blend.ppm")) + " |").code, 0);
  ASSERT_EQ(Run("convert " + Quote(Sample("blend.ppm")) + " -o file.png").code, 0);
  EXPECT_EQ(ReadPng(P("piped.png")).rows, ReadPng(P("file.png")).rows);
  Result info = Run("info --json -", "cat " + Quote(Sample("steps.pgm")) + " |");
  ASSERT_EQ(info.code, 0) << info.err;
  nlohmann::json j = nlohmann::json::parse(info.out).at(0);
  EXPECT_EQ(j.at("file"), "standard input");
  EXPECT_EQ(j.at("type"), "P2");
  EXPECT_EQ(j.at("width"), 33);
  // A broken pipe of nothing at all.
  Result empty = Run("info -", "true |");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "kfpbm: standard input: not a Netpbm file: it is empty\n");
}

// A stream is read as far as the filter reads and no further: the first byte rules out
// `yes` and /dev/zero, and info of a valid header stops reading what follows.
TEST_F(Cli, StreamsAreReadOnlyAsFarAsNeeded) {
  Result zero = Run("info - </dev/zero");
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.err, "kfpbm: standard input: not a Netpbm file\n");
  Result yes = Run("check -", "yes |");
  EXPECT_EQ(yes.code, 1);
  EXPECT_EQ(yes.err, "kfpbm: standard input: not a Netpbm file\n");
  // A header of endless comments is read up to 16 MiB; a long one below that is fine.
  Result comments = Run("info -", "yes '#' |");
  EXPECT_EQ(comments.code, 1);
  EXPECT_EQ(comments.err, "kfpbm: standard input: its header goes on past the first 16 MiB, "
                          "and kfpbm reads a stream no further before the header ends\n");
  Result longHeader = Run("check -", "{ printf 'P5 2 1\\n'; yes '#' | head -c 4000000; printf ' 255\\n\\1\\2'; } |");
  EXPECT_EQ(longHeader.code, 0) << longHeader.err;

  // Endless zeros after a 1x1 header, written until kfpbm closes the pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = Start({"info", "-"}, fds[0], null);
  close(null);
  ASSERT_GE(pid, 0);
  close(fds[0]);
  auto old = signal(SIGPIPE, SIG_IGN);
  std::string header = "P5 1 1 255\n";
  uint64_t written = static_cast<uint64_t>(write(fds[1], header.data(), header.size()));
  std::vector<char> zeros(65536, 0);
  while (written < (uint64_t{1} << 30)) {
    ssize_t n = write(fds[1], zeros.data(), zeros.size());
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  close(fds[1]);
  signal(SIGPIPE, old);
  int status = Ended(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(written, uint64_t{4} << 20) << "kfpbm read on past the header";
}

// Named pipes, /dev/stdin and process substitution are read like standard input; a named
// pipe that no one writes to is said at once instead of waiting for ever.
TEST_F(Cli, PipesByNameAreReadLikeStandardInput) {
  ASSERT_EQ(Run("convert " + Quote(Sample("blend.ppm")) + " -o file.png").code, 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  std::string sample = Quote(Sample("blend.ppm"));
  for (std::string script : {"cat " + sample + " >fifo & \"$KFPBM\" convert fifo -o out.png",
                             "\"$KFPBM\" convert <(cat " + sample + ") -o out.png",
                             "cat " + sample + " | \"$KFPBM\" convert /dev/stdin -o out.png"}) {
    SCOPED_TRACE(script);
    Result r = Shell(script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPng(P("out.png")).rows, ReadPng(P("file.png")).rows);
    fs::remove(P("out.png"));
  }
  Result lonely = Run("check fifo " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(lonely.code, 1);
  EXPECT_EQ(lonely.err, "kfpbm: fifo: cannot read it: it is a named pipe that nothing writes to\n"
                        "kfpbm: 1 of 2 files failed\n");
}

// ---------------------------------------------------------------- above 4 GiB
// A sparse P6 of 4.5 GB whose last lines carry marks; its last line lies beyond 4 GiB,
// and a resume check is made there with a 1 KiB buffer, so the 32-bit restore has to land
// above 4 GiB.
// A sparse 5 GB P5 of 100000 by 50000 whose lines around 4 GiB start with their own
// number as 8 little-endian bytes, so that a restore to any other offset shows. kfpbm
// checks resuming at every 7th line with a 2 KiB and a 256 KiB buffer, and at every
// 1481st: 1481 x 29 = 42949 is the line that starts 67276 bytes below 4 GiB, and the two
// lines its check decodes ahead take the stream past 4 GiB before the restore goes back
// below it. The file system must keep the file sparse; where it cannot, the test skips.
TEST_F(Cli, ResumesAcrossFourGiBOnASparseFile) {
  const std::string header = "P5 100000 50000 255\n";
  const uint64_t width = 100000, size = header.size() + width * 50000;
  {
    int fd = open(P("m.pgm").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    bool ok = write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
              ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (uint64_t line = 42800; ok && line < 43100; ++line) {
      uint8_t number[8];
      for (int k = 0; k < 8; ++k) number[k] = static_cast<uint8_t>(line >> (8 * k));
      ok = pwrite(fd, number, 8, static_cast<off_t>(header.size() + line * width)) == 8;
    }
    struct stat st {};
    bool sparse = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 < (64u << 20);
    close(fd);
    if (!ok || !sparse) GTEST_SKIP() << "the file system of " << dir_ << " does not keep a 5 GB file sparse";
  }
  // The three runs at once: they share the page cache's copy of the file.
  Result r = Shell(
      "for run in '7 2' '7 256' '1481 2'; do set -- $run;"
      " \"$KFPBM\" check --verify-resume --yield-every $1 --buffer-kib $2 m.pgm >out-$1-$2.txt 2>&1 &"
      " done; failed=0; for job in $(jobs -p); do wait $job || failed=1; done;"
      " cat out-*.txt; exit $failed");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

using LargeFile = KfpbmTest;

TEST_F(LargeFile, DISABLED_DecodesPastFourGiBAndResumesThere) {
  const std::string header = "P6\n30000 50000\n255\n";
  const uint64_t line = 30000 * 3;
  const uint64_t last = header.size() + 49999 * line;
  ASSERT_GT(last, uint64_t{1} << 32);
  {
    std::ofstream out(P("big.ppm"), std::ios::binary);
    out << header;
    // The last line is written out: kfpbm counts only the data a file holds, not its holes,
    // and a line buffer needs as much data behind it.
    out.seekp(static_cast<std::streamoff>(last));
    out << std::string(line, '\0');
    out.seekp(static_cast<std::streamoff>(last - 3));
    out.write("\x07\x08\x09\x01\x02\x03", 6);
    out.seekp(static_cast<std::streamoff>(last + line - 3));
    out.write("\x04\x05\x06", 3);
  }
  Result r = Shell("set -o pipefail; \"$KFPBM\" dump --verify-resume --yield-every 49999 --buffer-kib 1 "
                   "big.ppm | tail -n 2");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Lines tail = ParseDump(r.out);
  ASSERT_EQ(tail.size(), 2u);
  ASSERT_EQ(tail[1].size(), line);
  EXPECT_EQ(Bytes(tail[0].end() - 3, tail[0].end()), (Bytes{7, 8, 9}));
  EXPECT_EQ(Bytes(tail[1].begin(), tail[1].begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(tail[1].end() - 3, tail[1].end()), (Bytes{4, 5, 6}));
}

}  // namespace

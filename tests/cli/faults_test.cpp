// Behaviours of kfpbm that a plausible slip would break with no other test noticing: the
// bound on a line's memory at its exact edge, --max-memory in every unit, names in two
// folders, the priming of compressed bands, gray levels above a small maximum value, an
// output that cannot take its name, and pipes past 16 MiB.
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <regex>
#include <vector>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

class Faults : public KfpbmTest {};

// A line may need the input's bytes from the start of its raster plus 64 KiB, no more: a
// header announcing a longer line than the data is refused only beyond that.
TEST_F(Faults, ALineMayExceedTheInputBy64KiBAndNoMore) {
  const uint32_t data = 100;
  for (uint32_t width : {data + 65536, data + 65537}) {
    SCOPED_TRACE(width);
    WriteFile(P("wide.pgm"), "P5 " + std::to_string(width) + " 1 255\n" + std::string(data, '\x7f'));
    Result r = Run("check wide.pgm");
    EXPECT_EQ(r.code, 1);
    if (width == data + 65536) EXPECT_EQ(r.err, "kfpbm: wide.pgm: the data ended early at line 1 of 1\n");
    else EXPECT_NE(r.err.find("kfpbm: wide.pgm: refused: "), std::string::npos) << r.err;
  }
}

// --max-memory in bytes and in every unit, with its spellings, against a line of 1 MiB
// and one byte (with 100 bytes of data: past the input's own bound, so the cap decides).
TEST_F(Faults, MaxMemoryTakesEveryUnit) {
  WriteFile(P("line.pgm"), "P5 1048577 1 255\n" + std::string(100, '\x7f'));
  struct Case {
    const char* size;
    bool allowed;
  } cases[] = {
      {"1048576", false}, {"1048577", true}, {"1024K", false}, {"1025k", true}, {"1025KiB", true},
      {"1024kb", false}, {"1M", false}, {"2M", true}, {"2mib", true}, {"1G", true},
      {"1GB", true}, {"1T", true}, {"1tib", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Result r = Run(std::string("check --max-memory ") + c.size + " line.pgm");
    EXPECT_EQ(r.code, 1);
    if (c.allowed) EXPECT_EQ(r.err, "kfpbm: line.pgm: the data ended early at line 1 of 1\n");
    else EXPECT_NE(r.err.find("more than --max-memory allows (1048576 bytes"), std::string::npos) << r.err;
  }
  for (const char* bad : {"1X", "M", "1.5M", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(std::string("check --max-memory=") + bad + " line.pgm").code, 2);
  }
}

// Equal names in two folders are not a clash without -d: each picture goes beside its own
// file under its plain name.
TEST_F(Faults, EqualNamesInTwoFoldersKeepThemWithoutDir) {
  fs::create_directories(P("a"));
  fs::create_directories(P("b"));
  WriteFile(P("a/x.pgm"), std::string("P5 1 1 255\n\x10", 12));
  WriteFile(P("b/x.pgm"), std::string("P5 2 1 255\n\x20\x30", 13));
  Result r = Run("convert a/x.pgm b/x.pgm");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Listing(P("a")), (std::set<std::string>{"x.pgm", "x.png"}));
  EXPECT_EQ(Listing(P("b")), (std::set<std::string>{"x.pgm", "x.png"}));
  EXPECT_EQ(Run("convert b/x.pgm -o - | pngtopnm").out, std::string("P5\n2 1\n255\n\x20\x30", 13));
}

// A picture that repeats with a period below 32 KiB across many bands: each band is primed
// with the 32 KiB before it, so the threaded PNG is about the size of libpng's own. A band
// deflated without its priming is still valid, but repeats the period in every band.
TEST_F(Faults, APictureRepeatingAcrossBandsCompressesAsOneStream) {
  const uint32_t width = 4096, height = 1024;  // 4 MiB, 16 bands of 256 KiB
  std::mt19937 random(3);
  std::string period(4 * width, '\0');  // four rows of noise, 16 KiB
  for (char& c : period) c = static_cast<char>(random());
  std::string file = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (uint32_t y = 0; y < height; ++y) file += period.substr((y % 4) * width, width);
  WriteFile(P("repeat.pgm"), file);
  ASSERT_EQ(Run("convert --threads 1 repeat.pgm -o one.png").code, 0);
  ASSERT_EQ(Run("convert --threads 4 repeat.pgm -o four.png").code, 0);
  uintmax_t one = fs::file_size(P("one.png")), four = fs::file_size(P("four.png"));
  EXPECT_LT(four, one + one / 5) << "one thread: " << one << " bytes, four: " << four;
  Result back = Run("convert --threads 4 repeat.pgm -o - | pngtopnm");
  EXPECT_TRUE(back.out == std::string("P5\n4096 1024\n255\n") + file.substr(file.find('\n') + 1))
      << "the pixels changed";
}

// Samples above a maximum value of 2 to 14 come from the filter as the top level, which is
// the file's maximum value in PNM and white in PNG.
TEST_F(Faults, SamplesAboveASmallMaximumValueAreItsMaximum) {
  for (uint32_t m = 2; m <= 14; ++m) {
    SCOPED_TRACE(m);
    std::string samples = std::to_string(m + 1) + " 0 " + std::to_string(m) + " 65535";
    WriteFile(P("g.pgm"), "P2 4 1 " + std::to_string(m) + "\n" + samples + "\n");
    ASSERT_EQ(Run("convert --to pnm g.pgm -o g-out.pgm").code, 0);
    std::string header = "P5\n4 1\n" + std::to_string(m) + "\n";
    char top = static_cast<char>(m);
    EXPECT_EQ(ReadText(P("g-out.pgm")), header + std::string({top, '\0', top, top}));
    Result png = Run("convert g.pgm -o - | pngtopnm");
    EXPECT_EQ(png.out, std::string("P5\n4 1\n255\n\xff\0\xff\xff", 15));
  }
}

// An output that cannot take its name once complete (a folder with files has taken it
// meanwhile) fails its file with the reason, and leaves no temporary file behind.
TEST_F(Faults, AFinishedOutputThatCannotTakeItsNameFails) {
  WriteSparsePgm(P("big.pgm"), 8000, 6000);  // 48 MB
  fs::create_directories(P("out"));
  int err = open(P("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  pid_t pid = Start({"convert", "--png-level", "9", "big.pgm", "-d", "out"}, -1, -1, err);
  close(err);
  ASSERT_GE(pid, 0);
  bool seen = SeenWriting(pid, P("out"));
  fs::create_directories(P("out/big.png"));
  WriteFile(P("out/big.png/keep"), "");
  int status = Ended(pid);
  ASSERT_TRUE(seen) << "kfpbm was never seen writing its output";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string message = ReadText(P("err"));
  EXPECT_TRUE(std::regex_match(message, std::regex("kfpbm: big\\.pgm: cannot write out/big\\.png: .+\n"))) << message;
  EXPECT_EQ(Listing(P("out")), std::set<std::string>{"big.png"});
  EXPECT_EQ(Listing(P("out/big.png")), std::set<std::string>{"keep"});
}

// The 16 MiB that a pipe is read at most before its header ends bound the header only: a
// piped stream, and a single line, of more than 16 MiB are read whole.
TEST_F(Faults, PipedStreamsAndLinesLongerThan16MiBAreReadWhole) {
  struct Case {
    const char* what;
    uint32_t width, height;
  } cases[] = {{"a stream of 20 MB", 5000, 4000}, {"a line of 17 MB", 17000000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string header = "P5 " + std::to_string(c.width) + " " + std::to_string(c.height) + " 255\n";
    uint64_t bytes = uint64_t{c.width} * c.height;
    std::string feed = "{ printf '" + header.substr(0, header.size() - 1) + "\\n'; head -c " +
                       std::to_string(bytes) + " /dev/zero | tr '\\0' '\\001'; }";
    Result check = Shell(feed + " | \"$KFPBM\" check --strict -");
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.err, "");
    // The last line is all there: cut one byte and the data ends early.
    Result cut = Shell("{ printf '" + header.substr(0, header.size() - 1) + "\\n'; head -c " +
                       std::to_string(bytes - 1) + " /dev/zero; } | \"$KFPBM\" check -");
    EXPECT_EQ(cut.code, 1);
    EXPECT_EQ(cut.err, "kfpbm: standard input: the data ended early at line " +
                           std::to_string(c.height) + " of " + std::to_string(c.height) + "\n");
  }
}

}  // namespace

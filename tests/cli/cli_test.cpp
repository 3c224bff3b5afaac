// End-to-end tests of kfpbm: each runs the built program as a user would, on the samples
// or on small files written here, and checks its exit status, its messages and its output
// (PNG read back with libpng, PNM, hex dumps, JSON).
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<Bytes>;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Sample(const std::string& name) { return std::string(KF_SAMPLES_DIR) + "/" + name; }

struct Result {
  int code = -1;
  std::string out, err;
};

// Parses a dump: one raster line of hexadecimal bytes per text line.
Lines ParseDump(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Bytes bytes;
    std::istringstream words(line);
    std::string word;
    while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    lines.push_back(std::move(bytes));
  }
  return lines;
}

// ---- PNG read back with libpng, keeping the depth and colour type as stored ----
struct Png {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = -1;
  Lines rows;
};

struct RawPng {
  png_uint_32 width, height;
  int depth, colour;
  size_t rowBytes;
  unsigned char* data;  // height * rowBytes, malloc'ed
};

// Plain C locals only: libpng's longjmp must skip no destructor.
bool ReadRawPng(const char* path, RawPng* out) {
  FILE* fp = std::fopen(path, "rb");
  if (fp == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  out->data = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    std::free(out->data);
    out->data = nullptr;
    return false;
  }
  png_init_io(png, fp);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->depth = png_get_bit_depth(png, info);
  out->colour = png_get_color_type(png, info);
  out->rowBytes = png_get_rowbytes(png, info);
  out->data = static_cast<unsigned char*>(std::malloc(out->rowBytes * out->height + 1));
  for (png_uint_32 y = 0; y < out->height; ++y) png_read_row(png, out->data + y * out->rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  return true;
}

Png ReadPng(const fs::path& path) {
  RawPng raw{};
  Png png;
  if (!ReadRawPng(path.c_str(), &raw)) {
    ADD_FAILURE() << "cannot read " << path << " as PNG";
    return png;
  }
  png.width = raw.width;
  png.height = raw.height;
  png.depth = raw.depth;
  png.colour = raw.colour;
  for (uint32_t y = 0; y < raw.height; ++y)
    png.rows.emplace_back(raw.data + y * raw.rowBytes, raw.data + (y + 1) * raw.rowBytes);
  std::free(raw.data);
  return png;
}

// Sample i of a packed row of `depth`-bit samples, most significant first.
unsigned SampleAt(const Bytes& row, int depth, size_t i) {
  if (depth == 8) return row.at(i);
  size_t perByte = 8 / static_cast<size_t>(depth);
  unsigned shift = 8 - static_cast<unsigned>(depth) * static_cast<unsigned>(i % perByte + 1);
  return (row.at(i / perByte) >> shift) & ((1u << depth) - 1u);
}

// The raster of a raw file whose header is four or three tokens with comments allowed:
// what kfpbm's output must match without going through the module.
Bytes RawRaster(const std::string& file, int tokens) {
  size_t at = 0;
  int seen = 0;
  while (seen < tokens) {
    while (file[at] == '#' || std::isspace(static_cast<unsigned char>(file[at]))) {
      if (file[at] == '#') at = file.find('\n', at);
      ++at;
    }
    while (!std::isspace(static_cast<unsigned char>(file[at]))) ++at;
    ++seen;
  }
  return Bytes(file.begin() + static_cast<long>(at) + 1, file.end());
}

// The descriptor, as /proc/PID/fd/N, through which process `pid` writes a file in `folder`
// other than `except`: an output being made, named or not (an unnamed file's link reads
// "FOLDER/#INODE (deleted)"). "" when there is none.
std::string FileBeingWritten(pid_t pid, const fs::path& folder, const std::string& except = "") {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    std::string link = fs::read_symlink(fd.path(), linkError).string();
    if (!linkError && link.rfind(folder.string() + "/", 0) == 0 && link != except) return fd.path();
  }
  return "";
}

struct SampleCase {
  const char* file;
  const char* type;
  const char* format;
  uint32_t width, height, maxval, bpp, flags;
  int pngDepth, pngColour;
  bool inverted;  // PBM: 1 is black in the file, 0 is black in a gray PNG
};

const SampleCase kSamples[] = {
    {"ring.pbm", "P1", "Pbm", 40, 30, 1, 1, 0x44, 1, PNG_COLOR_TYPE_GRAY, true},
    {"checks.pbm", "P4", "Pbm", 61, 37, 1, 1, 0x44, 1, PNG_COLOR_TYPE_GRAY, true},
    {"steps.pgm", "P2", "Pgm", 33, 20, 15, 4, 0x02, 4, PNG_COLOR_TYPE_GRAY, false},
    {"shade.pgm", "P5", "Pgm", 50, 36, 255, 8, 0x02, 8, PNG_COLOR_TYPE_GRAY, false},
    {"bars.ppm", "P3", "Ppm", 28, 16, 100, 24, 0x10, 8, PNG_COLOR_TYPE_RGB, false},
    {"blend.ppm", "P6", "Ppm", 48, 32, 255, 24, 0x10, 8, PNG_COLOR_TYPE_RGB, false},
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kfpbm-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path P(const std::string& name) const { return dir_ / name; }

  // Runs `before kfpbm args` through the shell in the test's folder; `before` may set
  // variables or open a pipe.
  Result Run(const std::string& args, const std::string& before = "") const {
    return RunProgram(KFPBM_PATH, args, before);
  }
  Result RunProgram(const std::string& program, const std::string& args,
                    const std::string& before = "") const {
    return Captured([&](const std::string& out, const std::string& err) {
      return "cd " + Quote(dir_.string()) + " && " + before + " " + Quote(program) + " " + args +
             " >" + Quote(out) + " 2>" + Quote(err);
    });
  }

  // Runs a bash script in the test's folder, with $KFPBM naming the program; what the
  // script writes to its standard output and error is the result's.
  Result Shell(const std::string& script) const {
    return Captured([&](const std::string& out, const std::string& err) {
      std::string inner = "cd " + Quote(dir_.string()) + " && export KFPBM=" + Quote(KFPBM_PATH) +
                          " && ( " + script + " ) >" + Quote(out) + " 2>" + Quote(err);
      return "bash -c " + Quote(inner);
    });
  }

  // Runs the shell command that commandFor(out, err) makes, which sends its standard output
  // and error to the files out and err; the result holds its exit status and both texts.
  template <typename CommandFor>
  Result Captured(CommandFor commandFor) const {
    fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    int status = std::system(commandFor(out.string(), err.string()).c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  Lines Dump(const std::string& file, const std::string& options = "") const {
    Result r = Run("dump " + options + " " + Quote(file));
    EXPECT_EQ(r.code, 0) << r.err;
    return ParseDump(r.out);
  }

  // The folder's files, temporary ones included.
  std::set<std::string> Listing(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------- PNG against dump
TEST_F(Cli, PngEqualsDumpPixelByPixelForAllSixTypes) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    Lines lines = Dump(Sample(c.file));
    ASSERT_EQ(lines.size(), c.height);
    Result r = Run("convert " + Quote(Sample(c.file)) + " -o out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Png png = ReadPng(P("out.png"));
    ASSERT_EQ(png.width, c.width);
    ASSERT_EQ(png.height, c.height);
    EXPECT_EQ(png.depth, c.pngDepth);
    EXPECT_EQ(png.colour, c.pngColour);
    size_t samples = c.width * (c.bpp == 24 ? 3u : 1u);
    int dumpDepth = c.bpp == 24 ? 8 : static_cast<int>(c.bpp);
    unsigned top = (1u << png.depth) - 1u;
    for (uint32_t y = 0; y < c.height; ++y) {
      ASSERT_EQ(lines[y].size(), (samples * static_cast<size_t>(dumpDepth) + 7) / 8) << "line " << y;
      for (size_t i = 0; i < samples; ++i) {
        unsigned d = SampleAt(lines[y], dumpDepth, i);
        unsigned p = SampleAt(png.rows[y], png.depth, i);
        ASSERT_EQ(p, c.inverted ? top - d : d) << "line " << y << " sample " << i;
      }
    }
  }
}

// The raw samples' rasters are the expected pictures themselves, with no module involved:
// this catches an inversion or a channel swap that a dump would share.
TEST_F(Cli, PngOfRawSamplesMatchesTheFileBytes) {
  struct Raw {
    const char* file;
    int tokens;
    bool bits;
  } raws[] = {{"checks.pbm", 3, true}, {"shade.pgm", 4, false}, {"blend.ppm", 4, false}};
  for (const Raw& raw : raws) {
    SCOPED_TRACE(raw.file);
    Bytes raster = RawRaster(ReadText(Sample(raw.file)), raw.tokens);
    ASSERT_EQ(Run("convert " + Quote(Sample(raw.file)) + " -o out.png").code, 0);
    Png png = ReadPng(P("out.png"));
    size_t rowBytes = png.rows.empty() ? 0 : png.rows[0].size();
    ASSERT_EQ(raster.size(), rowBytes * png.height);
    size_t samples = raw.bits ? png.width : rowBytes;
    for (uint32_t y = 0; y < png.height; ++y) {
      Bytes fileRow(raster.begin() + static_cast<long>(y * rowBytes),
                    raster.begin() + static_cast<long>((y + 1) * rowBytes));
      for (size_t i = 0; i < samples; ++i) {
        unsigned want = raw.bits ? 1u - SampleAt(fileRow, 1, i) : fileRow[i];
        ASSERT_EQ(SampleAt(png.rows[y], raw.bits ? 1 : 8, i), want) << "line " << y << " " << i;
      }
    }
  }
}

// The compression level changes the file, never the pixels.
TEST_F(Cli, PngLevelKeepsThePixels) {
  ASSERT_EQ(Run("convert " + Quote(Sample("blend.ppm")) + " -o default.png").code, 0);
  Png want = ReadPng(P("default.png"));
  for (const char* level : {"0", "1", "9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(Run(std::string("convert --png-level ") + level + " " + Quote(Sample("blend.ppm")) +
                  " -o level.png").code, 0);
    EXPECT_EQ(ReadPng(P("level.png")).rows, want.rows);
  }
  EXPECT_GT(fs::file_size(P("level.png")), 0u);
  EXPECT_EQ(Run("convert --png-level 10 " + Quote(Sample("blend.ppm")) + " -o x.png").code, 2);
}

// Pictures of several bands, compressed on several threads, have the pixels of the one-thread
// PNG (libpng's own) and about its size.
TEST_F(Cli, ThreadsKeepThePixelsAndTheSize) {
  struct Picture {
    const char* name;
    const char* magic;
    uint32_t width, height, maxval;
    size_t rowBytes;
  } pictures[] = {
      {"rgb.ppm", "P6", 400, 300, 255, 1200},
      {"gray.pgm", "P5", 700, 500, 255, 700},
      {"levels.pgm", "P5", 1500, 400, 15, 1500},  // 4 bits a sample
      {"bits.pbm", "P4", 3000, 900, 1, 375},
      {"row.ppm", "P6", 100000, 1, 255, 300000},  // one row of several bands
  };
  uint32_t noise = 1;
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    std::string file = std::string(p.magic) + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n" +
                       (p.maxval == 1 ? "" : std::to_string(p.maxval) + "\n");
    size_t header = file.size();
    for (uint32_t y = 0; y < p.height; ++y)
      for (size_t i = 0; i < p.rowBytes; ++i) {
        noise = noise * 1103515245u + 12345u;
        unsigned v = static_cast<unsigned>(i / 3 + y * 2 + (noise >> 28));
        file += static_cast<char>(p.maxval == 1 ? (noise >> 24) & 0x81 : v % (p.maxval + 1));
      }
    WriteFile(P(p.name), file);
    ASSERT_EQ(Run(std::string("convert --threads 1 ") + p.name + " -o one.png").code, 0);
    Png one = ReadPng(P("one.png"));
    for (uint32_t y = 0; p.maxval == 255 && y < p.height; ++y)
      ASSERT_EQ(one.rows[y], Bytes(file.begin() + static_cast<long>(header + y * p.rowBytes),
                                   file.begin() + static_cast<long>(header + (y + 1) * p.rowBytes)));
    for (const char* threads : {"2", "3"}) {
      Result r = Run(std::string("convert --threads ") + threads + " " + p.name + " -o many.png");
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Png many = ReadPng(P("many.png"));
      EXPECT_EQ(many.depth, one.depth);
      EXPECT_EQ(many.rows, one.rows) << threads << " threads";
      EXPECT_LE(fs::file_size(P("many.png")), fs::file_size(P("one.png")) * 101 / 100);
      // Not libpng's file: its image data comes in chunks of a band each.
      EXPECT_NE(ReadText(P("many.png")), ReadText(P("one.png")));
    }
  }
  EXPECT_EQ(Run("convert --threads 0 rgb.ppm -o x.png").code, 2);
}

// The fast engine's PNG holds the pixels libpng's holds, on one thread or several, for a
// picture of one band or many, of 1, 4 (written as 8) and 8 bits and RGB, and rows that
// repeat across bands; --png-level is zlib's alone.
TEST_F(Cli, FastPngEngineKeepsThePixels) {
  struct Picture {
    const char* name;
    const char* magic;
    uint32_t width, height, maxval;
    size_t rowBytes;
    uint32_t period;  // rows repeat every `period` rows; 0: never
  } pictures[] = {
      {"small.pgm", "P5", 30, 20, 255, 30, 0},      // one band
      {"rgb.ppm", "P6", 400, 300, 255, 1200, 0},
      {"gray.pgm", "P5", 700, 500, 255, 700, 0},
      {"levels.pgm", "P5", 1500, 400, 15, 1500, 0},
      {"bits.pbm", "P4", 3000, 900, 1, 375, 0},
      {"repeat.ppm", "P6", 1000, 900, 255, 3000, 7},  // the same 7 rows, band after band
      {"row.ppm", "P6", 100000, 1, 255, 300000, 0},   // one row of several bands
  };
  uint32_t noise = 3;
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    std::string file = std::string(p.magic) + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n" +
                       (p.maxval == 1 ? "" : std::to_string(p.maxval) + "\n");
    size_t header = file.size();
    for (uint32_t y = 0; y < p.height; ++y) {
      if (p.period != 0 && y >= p.period) {
        size_t from = header + (y % p.period) * p.rowBytes;
        file += file.substr(from, p.rowBytes);
        continue;
      }
      for (size_t i = 0; i < p.rowBytes; ++i) {
        noise = noise * 1103515245u + 12345u;
        unsigned v = static_cast<unsigned>(i / 3 + y * 2 + (noise >> 28));
        file += static_cast<char>(p.maxval == 1 ? (noise >> 24) & 0x81 : v % (p.maxval + 1));
      }
    }
    WriteFile(P(p.name), file);
    ASSERT_EQ(Run(std::string("convert --threads 1 ") + p.name + " -o one.png").code, 0);
    Png one = ReadPng(P("one.png"));
    for (uint32_t y = 0; p.maxval == 255 && y < p.height; ++y)
      ASSERT_EQ(one.rows[y], Bytes(file.begin() + static_cast<long>(header + y * p.rowBytes),
                                   file.begin() + static_cast<long>(header + (y + 1) * p.rowBytes)));
    for (const char* threads : {"1", "3"}) {
      Result r = Run(std::string("convert --png-engine fast --threads ") + threads + " " +
                     p.name + " -o fast.png");
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Png fast = ReadPng(P("fast.png"));
      EXPECT_EQ(fast.depth, one.depth);
      EXPECT_EQ(fast.rows, one.rows) << threads << " threads";
      // ISA-L's stream, not libpng's, on one thread and for a picture of one band too.
      EXPECT_NE(ReadText(P("fast.png")), ReadText(P("one.png")));
    }
  }
  // A narrow picture, whose filtered rows take twice its input, has smaller bands. Where
  // even the smallest bands' blocks (48 KiB) do not pass the memory bound, libpng writes
  // the picture with zlib, as it does on one thread, and says so.
  std::string narrow = "P4\n8 60000\n";  // rows of 8 pixels: no padding bits to compare
  for (int y = 0; y < 60000; ++y) narrow += static_cast<char>(y % 3 == 0 ? 0x81 : y % 7);
  WriteFile(P("narrow.pbm"), narrow);
  ASSERT_EQ(Run("convert --threads 1 narrow.pbm -o one.png").code, 0);
  Result small = Run("convert --png-engine fast narrow.pbm -o fast.png");
  ASSERT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(small.err, "");
  EXPECT_EQ(ReadPng(P("fast.png")).rows, ReadPng(P("one.png")).rows);
  EXPECT_NE(ReadText(P("fast.png")), ReadText(P("one.png")));
  ASSERT_EQ(Run("convert --threads 1 rgb.ppm -o one.png").code, 0);
  Result capped = Run("convert --png-engine fast --max-memory 40K rgb.ppm -o capped.png");
  ASSERT_EQ(capped.code, 0) << capped.err;
  EXPECT_NE(capped.err.find("libpng compressed the picture with zlib"), std::string::npos)
      << capped.err;
  EXPECT_EQ(ReadText(P("capped.png")), ReadText(P("one.png")));
  Result r = Run("convert --png-engine fast --png-level 1 rgb.ppm -o x.png");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--png-level sets zlib's level"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(P("x.png")));
  EXPECT_EQ(Run("convert --png-engine zlib --png-level 1 rgb.ppm -o x.png").code, 0);
}

// The picture is written while its input still comes: with half of a 6 MB P6 sent down a
// pipe, several bands are in the file before the rest is sent.
TEST_F(Cli, ThreadedPngGrowsWhileTheInputStillComes) {
  const uint32_t width = 2000, height = 1000;
  std::string file = "P6\n2000 1000\n255\n";
  uint32_t noise = 7;
  for (size_t i = 0; i < size_t{width} * height * 3; ++i) {
    noise = noise * 1103515245u + 12345u;
    file += static_cast<char>(noise >> 24);
  }
  signal(SIGPIPE, SIG_IGN);  // a kfpbm that failed early must not end the test too
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(dir_.c_str()) == 0)
      execl(KFPBM_PATH, "kfpbm", "convert", "--no-progress", "--threads", "2", "--png-level", "1",
            "-", "-o", "out.png", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);
  auto send = [&](size_t from, size_t to) {
    for (size_t at = from; at < to;) {
      ssize_t n = write(pipeFds[1], file.data() + at, to - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(send(0, file.size() / 2));
  uintmax_t written = 0;
  for (int i = 0; i < 4000 && written < 1024 * 1024; ++i) {
    std::error_code ec;
    std::string output = FileBeingWritten(pid, dir_);
    uintmax_t size = output.empty() ? 0 : fs::file_size(output, ec);
    if (!ec) written = std::max(written, size);
    if (written < 1024 * 1024) usleep(5000);
  }
  EXPECT_GE(written, 1024u * 1024u) << "the output did not grow before the input ended";
  ASSERT_TRUE(send(file.size() / 2, file.size()));
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Png png = ReadPng(P("out.png"));
  ASSERT_EQ(png.rows.size(), height);
  for (uint32_t y = 0; y < height; ++y)
    ASSERT_EQ(png.rows[y], Bytes(file.begin() + 17 + y * width * 3, file.begin() + 17 + (y + 1) * width * 3))
        << "row " << y;
}

// A 1-bit PGM keeps its values (0 black, 1 white); the same digits as PBM are inverted.
TEST_F(Cli, OneBitGrayIsNotInvertedButBilevelIs) {
  WriteFile(P("gray.pgm"), "P2\n5 2\n1\n1 0 1 1 0\n0 1 0 0 1\n");
  WriteFile(P("bits.pbm"), "P1\n5 2\n1 0 1 1 0\n0 1 0 0 1\n");
  ASSERT_EQ(Run("convert gray.pgm bits.pbm -d pngs").code, 0);
  Png gray = ReadPng(P("pngs/gray.png"));
  Png bits = ReadPng(P("pngs/bits.png"));
  const unsigned file[2][5] = {{1, 0, 1, 1, 0}, {0, 1, 0, 0, 1}};
  for (const Png* png : {&gray, &bits}) {
    ASSERT_EQ(png->depth, 1);
    ASSERT_EQ(png->colour, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(png->rows.size(), 2u);
  }
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 5; ++x) {
      EXPECT_EQ(SampleAt(gray.rows[y], 1, x), file[y][x]) << y << "," << x;
      EXPECT_EQ(SampleAt(bits.rows[y], 1, x), 1 - file[y][x]) << y << "," << x;
    }
}

// A PGM of maximum value 2 to 14 arrives as 4-bit values; the PNG gets the file's own
// levels at 8 bits, round(s * 255 / m), and the PNM the file's samples and maximum value.
// Two lines: every sample rising, then falling, so the last byte of an odd width counts.
TEST_F(Cli, GrayLevelsOfSmallMaximumValuesAreTheFilesOwn) {
  for (unsigned m : {2u, 7u, 14u}) {
    std::vector<unsigned> samples;
    for (unsigned s = 0; s <= m; ++s) samples.push_back(s);
    for (unsigned s = 0; s <= m; ++s) samples.push_back(m - s);
    std::string header = "P5\n" + std::to_string(m + 1) + " 2\n" + std::to_string(m) + "\n";
    std::string raw = header, plain = "P2\n" + std::to_string(m + 1) + " 2\n" + std::to_string(m) + "\n";
    for (unsigned s : samples) {
      raw.push_back(static_cast<char>(s));
      plain += std::to_string(s) + " ";
    }
    WriteFile(P("raw.pgm"), raw);
    WriteFile(P("plain.pgm"), plain + "\n");
    for (const char* in : {"raw.pgm", "plain.pgm"}) {
      SCOPED_TRACE(std::string(in) + " maxval " + std::to_string(m));
      ASSERT_EQ(Run(std::string("convert ") + in + " -o out.png").code, 0);
      Png png = ReadPng(P("out.png"));
      ASSERT_EQ(png.depth, 8);
      ASSERT_EQ(png.rows.size(), 2u);
      for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(png.rows[i / (m + 1)].at(i % (m + 1)), (samples[i] * 510 + m) / (2 * m)) << i;
      ASSERT_EQ(Run(std::string("convert ") + in + " -o out.pgm").code, 0);
      EXPECT_EQ(ReadText(P("out.pgm")), raw);
    }
  }
  // The levels named as an example: 1 3 6 of 7.
  WriteFile(P("seven.pgm"), "P2 3 1 7 1 3 6\n");
  ASSERT_EQ(Run("convert seven.pgm -o seven.png").code, 0);
  EXPECT_EQ(ReadPng(P("seven.png")).rows.at(0), (Bytes{36, 109, 219}));
}

// ---------------------------------------------------------------- PNM output
TEST_F(Cli, RawPnmOutputHoldsTheDecodedSamples) {
  struct Case {
    const char* file;
    const char* out;
    const char* header;
    int depth;
  } cases[] = {{"ring.pbm", "o.pbm", "P4\n40 30\n", 0},
               {"steps.pgm", "o.pgm", "P5\n33 20\n15\n", 4},
               {"shade.pgm", "o.pnm", "P5\n50 36\n255\n", 0},
               {"bars.ppm", "o.ppm", "P6\n28 16\n255\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Lines lines = Dump(Sample(c.file));
    ASSERT_EQ(Run("convert " + Quote(Sample(c.file)) + " -o " + c.out).code, 0);
    std::string want = c.header;
    for (const Bytes& line : lines) {
      if (c.depth == 0) {
        want.append(line.begin(), line.end());
      } else {
        for (size_t i = 0; i < 33; ++i) want.push_back(static_cast<char>(SampleAt(line, c.depth, i)));
      }
    }
    EXPECT_EQ(ReadText(P(c.out)), want);
  }
  // A PGM cannot be written as PPM: refused, and nothing is left behind.
  Result r = Run("convert " + Quote(Sample("shade.pgm")) + " -o wrong.ppm");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot be written as .ppm"), std::string::npos) << r.err;
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"o.pbm", "o.pgm", "o.pnm", "o.ppm"}));
}

// ---------------------------------------------------------------- info
TEST_F(Cli, InfoJsonDescribesEverySample) {
  std::string args = "info --json";
  for (const SampleCase& c : kSamples) (args += ' ') += Quote(Sample(c.file));
  Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), std::size(kSamples));
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const SampleCase& c = kSamples[i];
    const nlohmann::json& j = all[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(j.at("file"), Sample(c.file));
    EXPECT_EQ(j.at("type"), c.type);
    EXPECT_EQ(j.at("format_name"), c.format);
    EXPECT_EQ(j.at("width"), c.width);
    EXPECT_EQ(j.at("height"), c.height);
    EXPECT_EQ(j.at("max_value"), c.maxval);
    EXPECT_EQ(j.at("bits_per_pixel"), c.bpp);
    EXPECT_EQ(j.at("raster_flags"), c.flags);
    EXPECT_FALSE(j.contains("error"));
  }
  // The text form says the same: one line a file, with no maximum value for PBM ...
  Result lines = Run("info " + Quote(Sample("ring.pbm")) + " " + Quote(Sample("blend.ppm")));
  ASSERT_EQ(lines.code, 0);
  EXPECT_EQ(lines.out, Sample("ring.pbm") + ": PBM plain, 40 by 30\n" + Sample("blend.ppm") +
                           ": PPM raw, 48 by 32, maxval 255\n");
  // ... and every fact with --long.
  Result text = Run("info --long " + Quote(Sample("steps.pgm")));
  ASSERT_EQ(text.code, 0);
  for (const char* want : {"P2 (PGM plain)", "Pgm", "33", "20", "maximum value    15",
                           "depth delivered  4 bits per pixel", "0x02"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
}

// ---------------------------------------------------------------- several images
// Three images one after another, each of another type and encoding; a plain one in the
// middle, whose end the filter finds only by its last sample.
TEST_F(Cli, EveryImageOfAFileWithAllImages) {
  std::string second = "P1 3 1 101\n";
  WriteFile(P("multi.pbm"), std::string("P4 8 1\n\xA5") + second + "P6 1 1 255\n\x01\x02\x03");
  Result first = Run("convert multi.pbm");
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "kfpbm: multi.pbm: warning: more images follow the first; --all-images "
                       "converts them all\n");
  EXPECT_EQ(ReadPng(P("multi.png")).rows.at(0), (Bytes{0x5A}));
  for (const char* options : {"", "--verify-resume --buffer-kib 1"}) {
    SCOPED_TRACE(options);
    Result all = Run(std::string("convert --all-images -d out ") + options + " multi.pbm");
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(Listing(P("out")), (std::set<std::string>{"multi-1.png", "multi-2.png", "multi-3.png"}));
    EXPECT_EQ(ReadPng(P("out/multi-1.png")).rows.at(0), (Bytes{0x5A}));
    Png plain = ReadPng(P("out/multi-2.png"));
    ASSERT_EQ(plain.width, 3u);
    for (size_t x = 0; x < 3; ++x) EXPECT_EQ(SampleAt(plain.rows.at(0), 1, x), x % 2 == 0 ? 0u : 1u);
    EXPECT_EQ(ReadPng(P("out/multi-3.png")).rows.at(0), (Bytes{1, 2, 3}));
    fs::remove_all(P("out"));
  }
  // To standard output the images follow one another as a PNM stream; PNG files cannot.
  Result stream = Run("convert --all-images --to pnm multi.pbm -o -");
  EXPECT_EQ(stream.code, 0) << stream.err;
  EXPECT_EQ(stream.out, std::string("P4\n8 1\n\xA5P4\n3 1\n\xA0P6\n1 1\n255\n\x01\x02\x03"));
  EXPECT_EQ(Run("convert --all-images multi.pbm -o -").code, 2);
  Result info = Run("info --all-images multi.pbm");
  EXPECT_EQ(info.out, "multi.pbm (image 1): PBM raw, 8 by 1\nmulti.pbm (image 2): PBM plain, "
                      "3 by 1\nmulti.pbm (image 3): PPM raw, 1 by 1, maxval 255\n");
  nlohmann::json json = nlohmann::json::parse(Run("info --json --all-images multi.pbm").out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[2].at("image"), 3);
  EXPECT_EQ(json[2].at("type"), "P6");
  EXPECT_EQ(Run("info multi.pbm").out, "multi.pbm: PBM raw, 8 by 1\n");
}

// An image after the first that does not decode fails the file under --all-images, and
// then none of its images is written.
TEST_F(Cli, ABrokenLaterImageFailsOnlyWithAllImages) {
  std::string big = "P5 40 40 255\n" + std::string(1600, '\x7F');  // more than 1 KiB
  WriteFile(P("two.pgm"), big + "P5 4 2 255\n\x01\x02\x03");
  Result check = Run("check two.pgm");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "kfpbm: two.pgm: warning: more images follow the first; --all-images "
                       "checks them all\n");
  for (const char* options : {"", "--verify-resume --buffer-kib 1 "}) {
    Result all = Run(std::string("check --all-images ") + options + "two.pgm");
    EXPECT_EQ(all.code, 1);
    EXPECT_EQ(all.err, "kfpbm: two.pgm (image 2): the data ended early at line 1 of 2\n");
  }
  Result convert = Run("convert --all-images --to pnm two.pgm");
  EXPECT_EQ(convert.code, 1);
  EXPECT_FALSE(fs::exists(P("two-1.pgm")));
  EXPECT_FALSE(fs::exists(P("two-2.pgm")));
}

// ---------------------------------------------------------------- warnings and --strict
TEST_F(Cli, WarningsNameTheFileAndStrictMakesThemFailures) {
  struct Case {
    std::string file, warning;
    bool aboutOutput = false;  // about the picture written: check says nothing of it
  } cases[] = {
      {"P2 2 1 0 0 0\n", "its maximum value is 0, so every pixel is black"},
      {"P5 2 1 65535\n\x01\x02\x03\x04", "its samples (maximum value 65535) are reduced to 8 bits "
                                        "in the picture written", true},
      {"P2 1 1 70000 5\n", "its maximum value 70000 is above 65535, the largest Netpbm allows; the "
                           "filter does not read such samples as they are, so the picture will "
                           "not be the file's"},
      {"P2 2 1 25# 0 0\n", "its maximum value \"25#\" has a '#' after a digit, where a strict "
                           "reader starts a comment; the filter reads it as part of the number, "
                           "as 237"},
      {"P5 2 1 255\n\x01\x02junk", "the bytes after the image, from offset 13 on, are not "
                                   "another image"},
      {"P5 2 1 255\n\x01\x02P7\n", "the bytes after the image, from offset 13 on, are not "
                                   "another image"},
      {"P5 2 1 255\n\x01\x02\n# the end\n", "the bytes after the image, from offset 13 on, are not "
                                           "another image"},
      {"P5 2 1 255\n\x01\x02\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(P("f.pgm"), c.file);
    Result loose = Run("convert f.pgm");
    EXPECT_EQ(loose.code, 0);
    EXPECT_EQ(loose.err, c.warning.empty() ? "" : "kfpbm: f.pgm: warning: " + c.warning + "\n");
    EXPECT_TRUE(fs::exists(P("f.png")));
    fs::remove(P("f.png"));
    Result check = Run("check f.pgm");
    EXPECT_EQ(check.code, 0);
    EXPECT_EQ(check.err, c.warning.empty() || c.aboutOutput ? "" : "kfpbm: f.pgm: warning: " + c.warning + "\n");
    for (const char* command : {"convert --strict f.pgm", "check --strict f.pgm"}) {
      bool convert = command[1] == 'o';
      bool fails = !c.warning.empty() && (convert || !c.aboutOutput);
      Result strict = Run(command);
      EXPECT_EQ(strict.code, fails ? 1 : 0) << command;
      EXPECT_EQ(strict.err, fails ? "kfpbm: f.pgm: " + c.warning + " (--strict)\n" : "") << command;
      EXPECT_EQ(fs::exists(P("f.png")), !fails && convert) << command;
      fs::remove(P("f.png"));
    }
  }
}

// ---------------------------------------------------------------- failures
TEST_F(Cli, FailuresNameTheFileAndSayWhatHappened) {
  std::string shade = ReadText(Sample("shade.pgm"));
  size_t header = shade.size() - 50 * 36;
  WriteFile(P("cut.pgm"), shade.substr(0, 1000));
  uint32_t whole = static_cast<uint32_t>((1000 - header) / 50);
  WriteFile(P("picture.gif"), "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  WriteFile(P("seven.pam"), "P7\nWIDTH 1\n");
  WriteFile(P("flat.pgm"), "P5\n0 4\n255\n");
  WriteFile(P("head.ppm"), "P6\n4 4");
  struct Case {
    std::string args, file, message;
  } cases[] = {
      {"", "cut.pgm", "the data ended early at line " + std::to_string(whole + 1) + " of 36"},
      {"--format pbm", Sample("shade.pgm"), "a PGM file opened as PBM"},
      {"--format ppm", Sample("checks.pbm"), "a PBM file opened as PPM"},
      {"", "picture.gif", "not a Netpbm file"},
      {"", "missing.pgm", "cannot open it: there is no such file or folder"},
      {"", "seven.pam", "P7 (PAM) is not supported; pamtopnm converts it"},
      {"", "flat.pgm", "not a usable image: its width is 0"},
      {"", "head.ppm", "the data ended inside the header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = Run("convert " + c.args + " " + Quote(c.file) + " -o result.png");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kfpbm: " + c.file + ": " + c.message + "\n");
    EXPECT_FALSE(fs::exists(P("result.png")));
  }
  // The dump of the cut file shows every whole line before it fails.
  Result dump = Run("dump cut.pgm");
  EXPECT_EQ(dump.code, 1);
  EXPECT_EQ(ParseDump(dump.out).size(), whole);
  EXPECT_EQ(Run("info --format pgm " + Quote(Sample("bars.ppm"))).err,
            "kfpbm: " + Sample("bars.ppm") + ": a PPM file opened as PGM\n");
  // Only the test's own files remain: no temporary output was left.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"cut.pgm", "picture.gif", "seven.pam",
                                                  "flat.pgm", "head.ppm"}));
}

// ---------------------------------------------------------------- memory bound
// A header can announce lines of gigabytes in a few bytes. kfpbm lends no block larger
// than the input (plus 64 KiB): each case is refused before any memory is taken, names
// the file and the size asked for, and writes nothing.
TEST_F(Cli, HeadersAskingForMoreThanTheInputAreRefused) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* asked;  // the line buffer the header asks for
  } cases[] = {
      {"wide.ppm", "P6 1431655765 65535 255\n", "4294967295 bytes"},
      {"wide.pgm", "P5 1000000000 1 255\n", "1000000000 bytes"},
      {"wide.pbm", "P4 4000000000 1\n", "500000000 bytes"},
      {"plain.pgm", "P2 9000000 1 255\n1 2 3\n", "9000000 bytes"},
      // More than fits, though the file is far from small.
      {"big.pgm", "P5 400000 2 255\n" + std::string(300000, '\x7f'), "400000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(P(c.file), c.bytes);
    std::string refusal = std::string("refused: its header asks for a line buffer of ") + c.asked;
    for (const char* command : {"check ", "info ", "convert -d out "}) {
      Result r = Run(command + std::string(c.file));
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_EQ(r.err.rfind(std::string("kfpbm: ") + c.file + ": " + refusal, 0), 0u) << r.err;
    }
    // A pipe is judged by what it holds, read only as far as the request needs.
    Result piped = Run("check -", "cat " + std::string(c.file) + " |");
    EXPECT_EQ(piped.code, 1);
    EXPECT_EQ(piped.err.rfind("kfpbm: standard input: " + refusal, 0), 0u) << piped.err;
  }
  EXPECT_FALSE(fs::exists(P("out")) && !fs::is_empty(P("out")));
  // --max-memory replaces the rule: it can refuse what the rule allows.
  Result capped = Run("--max-memory 256K check " + Quote(Sample("shade.pgm")) + " big.pgm");
  EXPECT_EQ(capped.code, 1);
  EXPECT_EQ(capped.err.find("shade.pgm"), std::string::npos) << capped.err;
  EXPECT_NE(capped.err.find("kfpbm: big.pgm: refused: its header asks for a line buffer of "
                            "400000 bytes (390.6 KiB) for a width of 400000 pixels, more than "
                            "--max-memory allows (262144 bytes (256.0 KiB))"),
            std::string::npos) << capped.err;
  for (const char* bad : {"0", "12Q", "K", "-5M", "99999999999999999999"})
    EXPECT_EQ(Run(std::string("--max-memory ") + bad + " info big.pgm").code, 2) << bad;
}

// The widest line the input can justify still converts: one line of 900000 samples.
TEST_F(Cli, AOneLineImageAsWideAsItsInputConverts) {
  std::string raster;
  for (uint32_t x = 0; x < 900000; ++x) raster.push_back(static_cast<char>(x * 7 % 251));
  WriteFile(P("line.pgm"), "P5 900000 1 255\n" + raster);
  Result r = Run("convert line.pgm -o line.png");
  ASSERT_EQ(r.code, 0) << r.err;
  Png png = ReadPng(P("line.png"));
  ASSERT_EQ(png.rows.size(), 1u);
  EXPECT_EQ(png.rows[0], Bytes(raster.begin(), raster.end()));
  EXPECT_EQ(Run("check -", "cat line.pgm |").code, 0);
}

// A usage error says what was wrong and what to do, and where to read more.
TEST_F(Cli, UsageErrorsSayWhatToDoAndExitWithTwo) {
  const std::string top = "Run 'kfpbm --help' for the commands and options.";
  auto of = [](const char* command) {
    return std::string("Run 'kfpbm ") + command + " --help' for its options.";
  };
  struct Case {
    const char* args;
    std::string message, more;
  } cases[] = {
      {"", "name a command: convert, info, dump or check", top},
      {"conver x.pgm", "there is no command 'conver'; did you mean convert?", top},
      {"help chekc", "there is no command 'chekc'; did you mean check?", top},
      {"frobnicate x.pgm", "there is no command 'frobnicate'; the commands are convert, info, "
                           "dump and check", top},
      {"convert", "convert needs an input: a Netpbm file, or - for standard input", of("convert")},
      {"convert --all-image a.pgm", "there is no option --all-image for convert; did you mean "
                                    "--all-images?", of("convert")},
      {"--strict check a.pgm", "--strict is an option of check: give it after the command, as "
                               "in 'kfpbm check --strict FILE...'", of("check")},
      {"info --strict a.pgm", "there is no option --strict for info; convert and check take it",
       of("info")},
      {"--jbos 2 info a.pgm", "there is no option --jbos for info; did you mean --jobs?", of("info")},
      {"convert a.pgm b.pgm -o x.png", "-o names one output file; use -d DIR for several inputs",
       of("convert")},
      {"convert a.pgm -o x.png -d out", "--output and --dir do not go together; give one of them",
       of("convert")},
      {"convert a.pgm -o", "--output needs a value", of("convert")},
      {"convert a.pgm -o x.jpg", "cannot write x.jpg: kfpbm writes PNG (.png) and raw PNM (.pbm, "
                                 ".pgm, .ppm or .pnm); name the output with one of these extensions, or give --to png or --to pnm",
       of("convert")},
      {"convert a.pgm --png-level 10", "--png-level takes a number from 0 to 9, not '10'",
       of("convert")},
      {"--format gif info a.pgm", "--format takes auto, pbm, pgm or ppm, not 'gif'", of("info")},
      {"--buffer-kib 0 info a.pgm", "--buffer-kib takes a number from 1 to 2097151, not '0'",
       of("info")},
      {"--jobs 0 info a.pgm", "--jobs takes a number from 1 to 1024, not '0'", of("info")},
      {"dump a.pgm b.pgm", "dump takes one input, so 'b.pgm' is one too many; dump the files one "
                           "at a time", of("dump")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kfpbm: " + c.message + "\n" + c.more + "\n");
  }
  // Still a usage error, whatever its words: standard input has no name to write beside.
  Result r = Run("convert -");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("kfpbm: ", 0), 0u) << r.err;
}

// Choices are taken in any case.
TEST_F(Cli, ChoicesInAnyCase) {
  Result r = Run("--format PGM convert --to PNM -d out " + Quote(Sample("shade.pgm")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Listing(P("out")), (std::set<std::string>{"shade.pgm"}));
}

TEST_F(Cli, HelpAndVersion) {
  Result help = Run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* want : {"convert", "info", "dump", "--buffer-kib", "256", "--verify-resume"})
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  // The options users need come first; those for testing the filter under their heading.
  size_t heading = help.out.find("\nOptions for testing the filter as a host:\n");
  ASSERT_NE(heading, std::string::npos) << help.out;
  for (const char* user : {"--quiet", "--format", "--jobs", "--max-memory", "--no-progress"})
    EXPECT_LT(help.out.find(user), heading) << user;
  for (const char* host : {"--module", "--buffer-kib", "--yield-every", "--verify-resume"})
    EXPECT_GT(help.out.find(host), heading) << host;
  // A command's help, asked either way.
  EXPECT_EQ(Run("help").out, help.out);
  Result convertHelp = Run("convert --help");
  EXPECT_EQ(convertHelp.code, 0);
  EXPECT_NE(convertHelp.out.find("Usage: kfpbm convert"), std::string::npos) << convertHelp.out;
  EXPECT_NE(convertHelp.out.find("--all-images"), std::string::npos);
  EXPECT_EQ(Run("help convert").out, convertHelp.out);
  Result version = Run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("kfpbm 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("libkf_pbm.so"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("version 8."), std::string::npos) << version.out;
  // Another module: one that is not there cannot be loaded, and that is said.
  Result missing = Run("--module nowhere/libkf_pbm.so info " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("kfpbm: cannot load the filter module nowhere/libkf_pbm.so", 0), 0u)
      << missing.err;
  fs::path here = fs::path(KFPBM_PATH).parent_path() / "libkf_pbm.so";
  Result chosen = Run("--module " + Quote(here.string()) + " info " + Quote(Sample("ring.pbm")));
  EXPECT_EQ(chosen.code, 0) << chosen.err;
}

// The first words of the lines of a --help section ("Options:", "Subcommands:").
// The first words of the entries under every heading `title` names ("Options:" also
// takes "Options for ...:"), up to the blank line after it.
std::vector<std::string> HelpSection(const std::string& help, const std::string& title) {
  std::vector<std::string> words;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  std::string stem = title.substr(0, title.size() - 1);
  while (std::getline(in, line)) {
    if (line == title || (line.rfind(stem + " ", 0) == 0 && line.back() == ':')) {
      inside = true;
    } else if (inside && line.empty()) {
      inside = false;
    } else if (inside && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      std::istringstream first(line);
      std::string word;
      first >> word;
      words.push_back(word);
    }
  }
  return words;
}

// Whether the man page's roff source names `option` ("--png-level" is written
// \-\-png\-level), as a whole option and not as the start of a longer one.
bool ManPageNames(const std::string& page, const std::string& option) {
  std::string roff;
  for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
  for (size_t at = page.find(roff); at != std::string::npos; at = page.find(roff, at + 1)) {
    std::string next = page.substr(at + roff.size(), 3);
    bool longer = (!next.empty() && std::isalnum(static_cast<unsigned char>(next[0]))) ||
                  (next.size() == 3 && next.compare(0, 2, "\\-") == 0 &&
                   std::isalnum(static_cast<unsigned char>(next[2])));
    if (!longer) return true;
  }
  return false;
}

// Every command and every long option that --help lists, of the program and of each
// command, is described in the man page, so the page cannot fall behind the program.
TEST_F(Cli, ManPageDescribesEveryCommandAndOptionOfHelp) {
  std::string page = ReadText(KFPBM_MAN_PAGE);
  ASSERT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
  Result top = Run("--help");
  ASSERT_EQ(top.code, 0) << top.err;
  std::vector<std::string> commands = HelpSection(top.out, "Subcommands:");
  ASSERT_GE(commands.size(), 4u) << top.out;
  std::vector<std::pair<std::string, std::string>> helps = {{"", top.out}};
  for (const std::string& command : commands) {
    EXPECT_NE(page.find("\n.B " + command + "\n"), std::string::npos) << "command " << command;
    Result r = Run(command + " --help");
    ASSERT_EQ(r.code, 0) << command << ": " << r.err;
    helps.emplace_back(command, r.out);
  }
  size_t options = 0;
  for (const auto& [command, help] : helps) {
    for (const std::string& word : HelpSection(help, "Options:")) {
      std::istringstream names(word.substr(0, word.find('=')));
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name.rfind("--", 0) != 0) continue;
        ++options;
        EXPECT_TRUE(ManPageNames(page, name)) << (command.empty() ? "kfpbm" : command) << " " << name;
      }
    }
  }
  EXPECT_GE(options, 10u);
}

// -q leaves only the errors. On a terminal a batch ends with a summary line; elsewhere
// with how many files failed.
TEST_F(Cli, QuietKeepsOnlyErrorsAndATerminalGetsASummary) {
  WriteFile(P("warn.pgm"), "P2 2 1 0 0 0\n");
  WriteFile(P("cut.pgm"), "P5 2 2 255\n\x01");
  const std::string error = "kfpbm: cut.pgm: the data ended early at line 1 of 2\n";
  Result quiet = Run("-q convert warn.pgm cut.pgm -d quiet");
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.err, error);
  Result loud = Run("convert warn.pgm cut.pgm -d loud --jobs 1");
  EXPECT_EQ(loud.err, "kfpbm: warn.pgm: warning: its maximum value is 0, so every pixel is black\n" +
                          error + "kfpbm: 1 of 2 files failed\n");
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  fs::path transcript = P("tty.txt");
  std::string command = "cd " + Quote(dir_.string()) + " && script -qec " +
                        Quote(Quote(KFPBM_PATH) + " convert warn.pgm cut.pgm -d tty --jobs 1") +
                        " /dev/null >" + Quote(transcript.string());
  EXPECT_NE(std::system(command.c_str()), 0);  // one file failed
  std::string tty = ReadText(transcript);
  EXPECT_NE(tty.find("kfpbm: 1 converted, 1 failed, "), std::string::npos) << tty;
  EXPECT_EQ(tty.find("files failed"), std::string::npos) << tty;
}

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

// A big image of zeros, sparse, so that converting it takes a while.
void WriteBigPgm(const fs::path& path) {
  const std::string header = "P5\n8000 12000\n255\n";  // 96 MB
  {
    std::ofstream out(path, std::ios::binary);
    out << header;
  }
  fs::resize_file(path, header.size() + 8000 * 12000);
}

// A signal in the middle of a conversion leaves neither the picture nor its temporary
// file; one that the parent set to be ignored stays ignored.
TEST_F(Cli, SignalsRemoveTheUnfinishedOutputUnlessIgnored) {
  WriteBigPgm(P("big.pgm"));
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, -SIGINT, -SIGQUIT}) {
    bool ignored = sig < 0;
    sig = ignored ? -sig : sig;
    SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored" : ""));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (ignored) signal(sig, SIG_IGN);
      if (chdir(dir_.c_str()) == 0)
        execl(KFPBM_PATH, "kfpbm", "convert", "--png-level", "9", "big.pgm", "-o", "big.png",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = !FileBeingWritten(pid, dir_, P("big.pgm").string()).empty();
      if (!seen) usleep(5000);
    }
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(seen) << "no temporary output appeared";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : 128 + sig);
    std::set<std::string> left = {"big.pgm"};
    if (ignored) left.insert("big.png");
    EXPECT_EQ(Listing(dir_), left);
    fs::remove(P("big.png"));
  }
}

// A write that fails (a full disk, the file size limit) is an error of that file with a
// message; nothing is left behind. (A reader that closes standard output ends kfpbm
// quietly instead: outputs_test.)
TEST_F(Cli, LostOutputIsAnError) {
  WriteFile(P("small.pgm"), ReadText(Sample("shade.pgm")));
  for (const char* args : {"info small.pgm", "info --json small.pgm", "dump small.pgm",
                           "convert small.pgm -o -", "convert --to pnm small.pgm -o -"}) {
    SCOPED_TRACE(args);
    Result r = Shell("\"$KFPBM\" " + std::string(args) + " >/dev/full");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  }
  WriteBigPgm(P("big.pgm"));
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
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(KFPBM_PATH, "kfpbm", "info", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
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
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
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

TEST(LargeFile, DISABLED_DecodesPastFourGiBAndResumesThere) {
  char name[] = "/tmp/kfpbm-large-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  fs::path dir = name;
  const std::string header = "P6\n30000 50000\n255\n";
  const uint64_t line = 30000 * 3;
  const uint64_t last = header.size() + 49999 * line;
  ASSERT_GT(last, uint64_t{1} << 32);
  {
    std::ofstream out(dir / "big.ppm", std::ios::binary);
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
  std::string command = Quote(KFPBM_PATH) + " dump --verify-resume --yield-every 49999 " +
                        "--buffer-kib 1 " + Quote((dir / "big.ppm").string()) + " 2>" +
                        Quote((dir / "err.txt").string()) + " | tail -n 2 >" +
                        Quote((dir / "tail.txt").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(dir / "err.txt"), "");
  Lines tail = ParseDump(ReadText(dir / "tail.txt"));
  ASSERT_EQ(tail.size(), 2u);
  ASSERT_EQ(tail[1].size(), line);
  EXPECT_EQ(Bytes(tail[0].end() - 3, tail[0].end()), (Bytes{7, 8, 9}));
  EXPECT_EQ(Bytes(tail[1].begin(), tail[1].begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(tail[1].end() - 3, tail[1].end()), (Bytes{4, 5, 6}));
  fs::remove_all(dir);
}

}  // namespace

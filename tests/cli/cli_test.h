// The harness of cli_test, kfpbm's end-to-end suite (its tests are in cli_test_*.cpp, one
// file for each part of what kfpbm does): running the built program through the shell in a
// fresh folder, reading its PNG back with libpng and its dumps, and the six samples.
#ifndef KF_TESTS_CLI_CLI_TEST_H
#define KF_TESTS_CLI_CLI_TEST_H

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


namespace clitest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<Bytes>;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Sample(const std::string& name) { return std::string(KF_SAMPLES_DIR) + "/" + name; }

struct Result {
  int code = -1;
  std::string out, err;
};

// Parses a dump: one raster line of hexadecimal bytes per text line.
inline Lines ParseDump(const std::string& text) {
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
inline bool ReadRawPng(const char* path, RawPng* out) {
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

inline Png ReadPng(const fs::path& path) {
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
inline unsigned SampleAt(const Bytes& row, int depth, size_t i) {
  if (depth == 8) return row.at(i);
  size_t perByte = 8 / static_cast<size_t>(depth);
  unsigned shift = 8 - static_cast<unsigned>(depth) * static_cast<unsigned>(i % perByte + 1);
  return (row.at(i / perByte) >> shift) & ((1u << depth) - 1u);
}

// The raster of a raw file whose header is four or three tokens with comments allowed:
// what kfpbm's output must match without going through the module.
inline Bytes RawRaster(const std::string& file, int tokens) {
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
inline std::string FileBeingWritten(pid_t pid, const fs::path& folder, const std::string& except = "") {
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

inline const SampleCase kSamples[] = {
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

}  // namespace clitest

#endif

// The harness of kfpbm's suites (cli_test, the suites beside it, and those that link
// kfpbm's parts in): a folder of its own for each test; the built program run in it
// through the shell as a user runs it, with its exit status and both of its texts kept,
// or started as a process of its own to be fed, watched and signalled; its PNGs read back
// with libpng and its dumps parsed; and the six samples with what each holds.
#ifndef KF_TESTS_CLI_SUPPORT_H
#define KF_TESTS_CLI_SUPPORT_H

#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <grp.h>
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

namespace kfcli {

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

// Whether this build runs kfpbm under AddressSanitizer, whose run-time reads its options
// and the process's threads from /proc: a kfpbm run with /proc hidden cannot work there.
// kSanitized: under AddressSanitizer or ThreadSanitizer, whose shadow memory does not fit
// under an address-space limit (ulimit -v).
#ifdef __has_feature
#define KF_CLI_HAS_FEATURE(name) __has_feature(name)  // clang
#else
#define KF_CLI_HAS_FEATURE(name) 0  // g++ says __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__
#endif
#if defined(__SANITIZE_ADDRESS__) || KF_CLI_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__) || KF_CLI_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kAddressSanitized;
#endif
#undef KF_CLI_HAS_FEATURE

// Prefix for a kfpbm run under strace: LeakSanitizer cannot work under ptrace and aborts
// the traced program, so the sanitizer builds check leaks in every other run but that one.
inline const char kTracedRun[] = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

// Whether strace is installed and may trace here (a container may forbid ptrace).
inline bool StraceWorks() {
  return std::system("command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null") == 0;
}

// Whether the file system of `folder` makes unnamed files (O_TMPFILE), which kfpbm then
// writes its outputs as.
inline bool MakesUnnamedFiles(const fs::path& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The user and group "nobody" on Debian.
constexpr uid_t kNobody = 65534;

struct Result {
  int code = -1;  // the exit status, or 128 + the signal that ended the shell's command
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

// The PNG at `path`; a test failure, and no rows, where libpng cannot read it.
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

// A raw PGM of `width` by `height` zeros, sparse: converting it takes a while, and it
// takes no disk.
inline void WriteSparsePgm(const fs::path& path, uint32_t width, uint32_t height) {
  const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  WriteFile(path, header);
  fs::resize_file(path, header.size() + uint64_t{width} * height);
}

// The descriptor, as /proc/PID/fd/N, through which process `pid` writes a file in `folder`
// other than `except`: an output being made, named or not (an unnamed file's link reads
// "FOLDER/#INODE (deleted)"). "" when there is none.
inline std::string FileBeingWritten(pid_t pid, const fs::path& folder, const fs::path& except = {}) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    std::string link = fs::read_symlink(fd.path(), linkError).string();
    if (!linkError && link.rfind(folder.string() + "/", 0) == 0 && link != except.string()) return fd.path();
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

// The six samples of samples/, one of each type.
inline const SampleCase kSamples[] = {
    {"ring.pbm", "P1", "Pbm", 40, 30, 1, 1, 0x44, 1, PNG_COLOR_TYPE_GRAY, true},
    {"checks.pbm", "P4", "Pbm", 61, 37, 1, 1, 0x44, 1, PNG_COLOR_TYPE_GRAY, true},
    {"steps.pgm", "P2", "Pgm", 33, 20, 15, 4, 0x02, 4, PNG_COLOR_TYPE_GRAY, false},
    {"shade.pgm", "P5", "Pgm", 50, 36, 255, 8, 0x02, 8, PNG_COLOR_TYPE_GRAY, false},
    {"bars.ppm", "P3", "Ppm", 28, 16, 100, 24, 0x10, 8, PNG_COLOR_TYPE_RGB, false},
    {"blend.ppm", "P6", "Ppm", 48, 32, 255, 24, 0x10, 8, PNG_COLOR_TYPE_RGB, false},
};

// A folder of its own for each test (dir_), removed after it: the fixture of every suite
// here, kfpbm's parts linked in as well as the built program.
class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kfpbm-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Give back what a test took away, so that the folder can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }

  fs::path P(const std::string& name) const { return dir_ / name; }

  // The files of `folder` (the test's own by default), temporary ones included.
  std::set<std::string> Listing(const fs::path& folder = {}) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? dir_ : folder))
      names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

// The built program run in the test's folder.
class KfpbmTest : public TestFolder {
 protected:
  // Runs a bash script in the test's folder, with $KFPBM naming the program; what the
  // script writes to its standard output and error is the result's.
  Result Shell(const std::string& script) const { return ShellAs(script, geteuid()); }

  // The same as the user `uid` (with its group of the same number and no other): to
  // meet a permission that root would pass by. Only root can become another user.
  Result ShellAs(const std::string& script, uid_t uid) const {
    fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    std::string inner = "cd " + Quote(dir_.string()) + " && export KFPBM=" + Quote(KFPBM_PATH) +
                        " && ( " + script + " ) >" + Quote(out.string()) + " 2>" + Quote(err.string());
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);  // as a user's shell has it, whatever the test set for itself
      if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
        _exit(126);
      execl("/bin/bash", "bash", "-c", inner.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    Result r;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // `before kfpbm ARGS` in the test's folder; `before` may set variables or open a pipe.
  Result Run(const std::string& args, const std::string& before = "") const {
    return RunProgram(KFPBM_PATH, args, before);
  }
  // The same with another build of the program.
  Result RunProgram(const std::string& program, const std::string& args, const std::string& before = "") const {
    return Shell(before + " " + Quote(program) + " " + args);
  }

  // The lines `kfpbm dump OPTIONS FILE` gives, which must succeed.
  Lines Dump(const std::string& file, const std::string& options = "") const {
    Result r = Run("dump " + options + " " + Quote(file));
    EXPECT_EQ(r.code, 0) << r.err;
    return ParseDump(r.out);
  }

  // Starts `kfpbm ARGS` in the test's folder as a process of its own, with `in`, `out` and
  // `err` (where not -1) as its standard input, output and error and no other descriptor of
  // the test's, and the signal `ignored` (where not 0) ignored; Ended() waits for it.
  pid_t Start(const std::vector<std::string>& args, int in = -1, int out = -1, int err = -1,
              int ignored = 0) const {
    std::vector<std::string> words = {"kfpbm"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      if (ignored != 0) signal(ignored, SIG_IGN);
      if ((in >= 0 && dup2(in, STDIN_FILENO) < 0) || (out >= 0 && dup2(out, STDOUT_FILENO) < 0) ||
          (err >= 0 && dup2(err, STDERR_FILENO) < 0) || chdir(dir_.c_str()) != 0)
        _exit(127);
      close_range(3, ~0u, 0);  // the other ends of the test's pipes among them
      execv(KFPBM_PATH, argv.data());
      _exit(127);
    }
    EXPECT_GE(pid, 0) << "cannot start kfpbm";
    return pid;
  }

  // Whether process `pid` is seen writing a file in `folder` other than `except` within
  // ten seconds (looked for every 2 ms).
  bool SeenWriting(pid_t pid, const fs::path& folder, const fs::path& except = {}) const {
    for (int i = 0; i < 5000; ++i) {
      if (!FileBeingWritten(pid, folder, except).empty()) return true;
      usleep(2000);
    }
    return false;
  }

  // The wait status of process `pid` once it has ended; -1, and a failure, where there is none.
  int Ended(pid_t pid) const {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) return status;
    ADD_FAILURE() << "no wait status for process " << pid;
    return -1;
  }

  // Starts `kfpbm ARGS` (with the signal `ignored` ignored, where not 0), sends it `sig` once
  // it is seen writing an output in the test's folder (a file other than `input`), and
  // waits for it to end.
  struct Signalled {
    bool seenWriting;  // before the signal went
    int status;        // the wait status
  };
  Signalled SignalWhileWriting(const std::vector<std::string>& args, const fs::path& input, int sig,
                               int ignored = 0) const {
    pid_t pid = Start(args, -1, -1, -1, ignored);
    bool seen = pid > 0 && SeenWriting(pid, dir_, input);
    if (pid > 0) kill(pid, sig);
    return {seen, Ended(pid)};
  }
};

}  // namespace kfcli

#endif

#include "kfpbm/output.h"

#include <fcntl.h>
#include <png.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/levels.h"
#include "kfpbm/messages.h"
#include "kfpbm/png_bands.h"

namespace kfpbm {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot));
}

// Temporary files being written, for the signal watcher to remove.
std::mutex gTempMutex;
std::set<std::string>& Temporaries() {
  static std::set<std::string> names;  // the watcher has stopped before it is destroyed
  return names;
}

// The permissions a finished output gets: 0666 less the file creation mask, read once by
// ReadFileCreationMask before any thread starts (reading the mask means setting it, and two
// threads doing that at once could leave it at 0).
mode_t gOutputMode = 0;
bool gOutputModeKnown = false;

// The file's data on disk before it is renamed into place, and the rename itself on disk
// after it (the folder synced), so that a crash or power loss never leaves an empty or
// partial file under the final name, whatever the file system does with renames.
bool SyncToDisk(int fd) {
  while (fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A file system that cannot sync a folder (EINVAL) has nothing more to be asked.
  bool ok = fd >= 0 && (SyncToDisk(fd) || errno == EINVAL);
  int e = errno;
  if (fd >= 0) close(fd);
  if (!ok)
    throw std::runtime_error(fmt::format("{} is complete, but its folder {} cannot be synced: {}",
                                         path, dir, SystemText(e)));
}

// ------------------------------------------------------------------ PNG
// libpng reports errors by longjmp. Each call that may fail goes through a wrapper whose
// frame holds the setjmp and no object with a destructor, so the jump crosses only
// libpng's own frames.
struct PngError {
  char message[256] = "";
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

bool PngBegin(png_structp png, png_infop info, FILE* fp, uint32_t width, uint32_t height,
              int depth, int colour, int level) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, fp);
  // The module decodes lines far wider than libpng's default limit of a million columns.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool PngRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool PngChunk(png_structp png, const char* name, const uint8_t* data, size_t n) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(name), data, n);
  return true;
}

bool PngEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// PNG's own limit on the width (and height) of an image: 2^31 - 1.
constexpr uint32_t kPngMaxWidth = 0x7FFFFFFF;

class PngSink : public LineSink {
 public:
  PngSink(const std::string& path, int level, unsigned threads, bool sync)
      : file_(path, sync), level_(level), threads_(threads) {}
  ~PngSink() override {
    bands_.reset();  // its workers stop before the writer goes
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
  }

  void Begin(const ImageFacts& facts) override {
    facts_ = facts;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, OnPngError, OnPngWarning);
    if (png_ == nullptr) throw std::runtime_error("cannot start the PNG writer");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) throw std::runtime_error("cannot start the PNG writer");
    // Rows can be long; the module's lines of 1, 4 and 8 bits and RGB are already laid
    // out as PNG rows of the same depth, but for gray levels that 4 bits cannot hold.
    levels_ = LevelsOf(facts);
    int depth = facts.rgb() || levels_.maxval != 0 ? 8 : static_cast<int>(facts.bitsPerPixel);
    int colour = facts.rgb() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    if (facts.width > kPngMaxWidth)
      throw std::runtime_error(fmt::format(
          "a PNG can be at most {} pixels wide, and this image is {} pixels wide: write it as "
          "PNM (--to pnm)", kPngMaxWidth, facts.width));
    if (!PngBegin(png_, info_, file_.fp(), facts.width, facts.height, depth, colour,
                  level_))
      Fail();
    // With several threads, a picture of more than one band is compressed band by band;
    // libpng still writes everything but the image data.
    layout_.width = facts.width;
    layout_.height = facts.height;
    layout_.bitDepth = depth;
    layout_.channels = facts.rgb() ? 3 : 1;
    // Every row kfpbm and libpng keep is a block of one PNG row and its filter byte, judged
    // as the filter's line buffer is; the bands only where their blocks pass as well, else
    // libpng writes the picture alone.
    MemoryBound::Require(layout_.RowBytes() + 1, "kfpbm's PNG rows");
    banded_ = threads_ > 1 && layout_.FilteredBytes() > PngBandSettings().bandBytes &&
              MemoryBound::Allows(PngBandSettings().LargestBlock());
  }

  void Line(const uint8_t* bytes) override {
    png_bytep row = const_cast<png_bytep>(bytes);
    // In PBM a 1 is black; in a gray PNG 0 is black. The row is made when the first line
    // has come, as long as that line (or, for gray levels, its 8-bit PNG row).
    if (row_.empty() && (facts_.bilevel() || levels_.maxval != 0))
      row_.resize(facts_.bilevel() ? facts_.bytesPerLine : facts_.width);
    if (facts_.bilevel()) {
      for (size_t i = 0; i < row_.size(); ++i) row_[i] = static_cast<uint8_t>(~bytes[i]);
      row = row_.data();
    } else if (levels_.maxval != 0) {
      for (uint32_t x = 0; x < facts_.width; ++x)
        row_[x] = levels_.eightBit[(bytes[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15];
      row = row_.data();
    }
    if (banded_) Bands().Row(row);
    else if (!PngRow(png_, row)) Fail();
  }

  void Finish() override {
    if (banded_) {
      Bands().Finish();
      bands_.reset();
      if (!PngChunk(png_, "IEND", nullptr, 0)) Fail();
    } else if (!PngEnd(png_, info_)) {
      Fail();
    }
    png_destroy_write_struct(&png_, &info_);
    png_ = nullptr;
    file_.Commit();
  }

 private:
  // The band compressor, with its rows and threads, is made when the first line has come.
  PngBandCompressor& Bands() {
    if (bands_ == nullptr) {
      PngBandSettings settings;
      settings.threads = threads_;
      settings.level = level_;
      bands_ = std::make_unique<PngBandCompressor>(layout_, settings, [this](const uint8_t* b, size_t n) {
        if (!PngChunk(png_, "IDAT", b, n)) Fail();
      });
    }
    return *bands_;
  }
  [[noreturn]] void Fail() {
    if (ferror(file_.fp())) throw std::runtime_error(fmt::format("cannot write the picture: {}", SystemText(errno)));
    throw std::runtime_error(fmt::format("cannot write the picture: {}", error_.message));
  }
  OutputFile file_;
  int level_;
  unsigned threads_;
  PngError error_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageFacts facts_;
  GrayLevels levels_;
  std::vector<uint8_t> row_;
  PngRowLayout layout_;
  bool banded_ = false;
  std::unique_ptr<PngBandCompressor> bands_;
};

// ------------------------------------------------------------------ PNM
class PnmSink : public LineSink {
 public:
  PnmSink(const std::string& path, std::string extension, bool sync)
      : file_(path, sync), extension_(std::move(extension)) {}

  void Begin(const ImageFacts& facts) override {
    facts_ = facts;
    std::string natural = PnmExtension(facts);
    if (extension_ != ".pnm" && extension_ != natural)
      throw std::runtime_error(fmt::format(
          "a {} image cannot be written as {}: name the output {} or .png",
          natural.substr(1), extension_, natural));
    std::string header;
    if (facts.bilevel()) {
      header = fmt::format("P4\n{} {}\n", facts.width, facts.height);
    } else if (facts.rgb()) {
      header = fmt::format("P6\n{} {}\n255\n", facts.width, facts.height);
    } else {
      levels_ = LevelsOf(facts);
      unsigned maxval = facts.bitsPerPixel == 8 ? 255u : (1u << facts.bitsPerPixel) - 1u;
      if (levels_.maxval != 0) maxval = levels_.maxval;
      header = fmt::format("P5\n{} {}\n{}\n", facts.width, facts.height, maxval);
      unpack_ = facts.bitsPerPixel != 8;
    }
    file_.Write(header.data(), header.size());
  }

  void Line(const uint8_t* bytes) override {
    if (!unpack_) {
      // The module's PBM lines are P4 rows, its 8-bit gray and RGB lines P5 and P6 rows.
      file_.Write(bytes, facts_.bytesPerLine);
      return;
    }
    // 1- and 4-bit gray: one byte for each sample, written in pieces no longer than the
    // line delivered, so that a line unpacks into no more memory than it came in.
    if (row_.empty()) row_.resize(facts_.bytesPerLine);
    uint32_t bits = facts_.bitsPerPixel;
    uint32_t perByte = 8 / bits;
    uint8_t mask = static_cast<uint8_t>((1u << bits) - 1u);
    size_t n = 0;
    for (uint32_t x = 0; x < facts_.width; ++x) {
      uint32_t shift = 8 - bits * (x % perByte + 1);
      uint8_t value = static_cast<uint8_t>((bytes[x / perByte] >> shift) & mask);
      row_[n++] = levels_.maxval != 0 ? levels_.sample[value] : value;
      if (n == row_.size()) {
        file_.Write(row_.data(), n);
        n = 0;
      }
    }
    file_.Write(row_.data(), n);
  }

  void Finish() override { file_.Commit(); }

 private:
  OutputFile file_;
  std::string extension_;
  ImageFacts facts_;
  GrayLevels levels_;
  bool unpack_ = false;
  std::vector<uint8_t> row_;
};

// ------------------------------------------------------------------ hex, nothing
class HexSink : public LineSink {
 public:
  explicit HexSink(FILE* out) : out_(out) {}
  void Begin(const ImageFacts& facts) override { bytes_ = facts.bytesPerLine; }
  // A line goes out in pieces of a fixed size: its text, three times as long, is never held.
  void Line(const uint8_t* bytes) override {
    static const char kDigits[] = "0123456789ABCDEF";
    size_t n = 0;
    for (uint64_t i = 0; i < bytes_; ++i) {
      if (n + 4 > sizeof text_) Put(n);  // room for a byte and the line end
      if (i != 0) text_[n++] = ' ';
      text_[n++] = kDigits[bytes[i] >> 4];
      text_[n++] = kDigits[bytes[i] & 15];
    }
    text_[n++] = '\n';
    Put(n);
  }
  void Finish() override {
    if (std::fflush(out_) != 0)
      throw std::runtime_error(fmt::format("cannot write the dump: {}", SystemText(errno)));
  }

 private:
  void Put(size_t& n) {
    if (std::fwrite(text_, 1, n, out_) != n)
      throw std::runtime_error(fmt::format("cannot write the dump: {}", SystemText(errno)));
    n = 0;
  }
  FILE* out_;
  uint64_t bytes_ = 0;
  char text_[16384];
};

class NullSink : public LineSink {
 public:
  void Begin(const ImageFacts&) override {}
  void Line(const uint8_t*) override {}
  void Finish() override {}
};

}  // namespace

SignalWatch::SignalWatch() {
  sigset_t set;
  sigemptyset(&set);
  // Every signal whose default action ends the process and that a user or a job control
  // tool sends; the ones a fault raises (SIGSEGV, SIGBUS ...) are left to their default.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
                     SIGPROF}) {
    // One the parent set to be ignored (nohup, a background job) stays ignored.
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) return;  // no watcher: signals wait until the end
  thread_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info {};
    if ((fds[1].revents & POLLIN) != 0 || read(signalFd_, &info, sizeof info) != sizeof info) return;
    std::lock_guard<std::mutex> lock(gTempMutex);  // held to the end: no rename may follow
    for (const std::string& name : Temporaries()) unlink(name.c_str());
    std::fputs("\n", stderr);
    _exit(128 + static_cast<int>(info.ssi_signo));
  });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

namespace {
// One sentence for every failed write to standard output, whichever command made it.
std::string StandardOutputFailure(int e) {
  return fmt::format("cannot write to standard output: {}", SystemText(e));
}
}  // namespace

std::string StandardOutputError() {
  int e = 0;
  if (std::fflush(stdout) != 0) e = errno;
  else if (std::ferror(stdout)) e = errno != 0 ? errno : EIO;
  return e == 0 ? "" : StandardOutputFailure(e);
}

void ReadFileCreationMask() {
  // umask can only be read by setting it; it is set back at once, on the one thread.
  mode_t mask = umask(0);
  umask(mask);
  gOutputMode = 0666 & ~mask;
  gOutputModeKnown = true;
}

void TakeWriteFailuresAsErrors() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

OutputKind KindOfPath(const std::string& path) {
  std::string ext = ExtensionOf(path);
  if (ext == ".png") return OutputKind::kPng;
  if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm" || ext == ".pnm") return OutputKind::kPnm;
  throw std::invalid_argument(fmt::format(
      "cannot write {}: kfpbm writes PNG (.png) and raw PNM (.pbm, .pgm, .ppm or .pnm); name "
      "the output with one of these extensions", path));
}

std::string PnmExtension(const ImageFacts& facts) {
  if (facts.bilevel()) return ".pbm";
  if (facts.rgb()) return ".ppm";
  return ".pgm";
}

OutputFile::OutputFile(std::string finalPath, bool sync)
    : final_(std::move(finalPath)), sync_(sync) {
  if (final_ == "-") {
    // Standard output is written as the picture is made; there is nothing to rename.
    fp_ = stdout;
    final_ = "standard output";
    return;
  }
  size_t slash = final_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : final_.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  temp_ = fmt::format("{}/.{}.kfpbm-XXXXXX", dir, base);
  int fd = -1;
  {
    // Made and listed under one lock, so that a signal's clean-up never finds the file
    // made but not yet listed.
    std::lock_guard<std::mutex> lock(gTempMutex);
    fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd >= 0) Temporaries().insert(temp_);
  }
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot write into {}: {}", dir, SystemText(errno)));
  fp_ = fdopen(fd, "wb");
  if (fp_ == nullptr) {
    close(fd);
    unlink(temp_.c_str());
    throw std::runtime_error(fmt::format("cannot write into {}: {}", dir, SystemText(errno)));
  }
}

OutputFile::~OutputFile() {
  if (temp_.empty()) return;  // standard output: stays open
  if (fp_ != nullptr) std::fclose(fp_);
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (!committed_) unlink(temp_.c_str());
  Temporaries().erase(temp_);
}

void OutputFile::Write(const void* bytes, size_t n) {
  if (n != 0 && std::fwrite(bytes, 1, n, fp_) != n)
    throw std::runtime_error(temp_.empty() ? StandardOutputFailure(errno)
                                           : fmt::format("cannot write {}: {}", final_, SystemText(errno)));
}

void OutputFile::Commit() {
  if (temp_.empty()) {
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) throw std::runtime_error(StandardOutputFailure(errno));
    committed_ = true;
    return;
  }
  // The temporary file was made private; the result gets the usual permissions.
  if (!gOutputModeKnown) throw std::logic_error("the file creation mask was never read");
  if (fchmod(fileno(fp_), gOutputMode) != 0)
    throw std::runtime_error(fmt::format("cannot write {}: {}", final_, SystemText(errno)));
  bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && (!sync_ || SyncToDisk(fileno(fp_)));
  int e = errno;
  if (std::fclose(fp_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fp_ = nullptr;
  if (!ok) throw std::runtime_error(fmt::format("cannot write {}: {}", final_, SystemText(e)));
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    if (rename(temp_.c_str(), final_.c_str()) != 0)
      throw std::runtime_error(fmt::format("cannot write {}: {}", final_, SystemText(errno)));
    committed_ = true;
    Temporaries().erase(temp_);
  }
  if (sync_) SyncFolderOf(final_);
}

namespace {
// Makes the file and its writer only when the image is known.
class FileSink : public LineSink {
 public:
  FileSink(std::function<std::string(const ImageFacts&)> pathOf, int level, unsigned threads,
           OutputKind stdoutKind, bool sync)
      : pathOf_(std::move(pathOf)), level_(level), threads_(threads), stdoutKind_(stdoutKind),
        sync_(sync) {}
  void Begin(const ImageFacts& facts) override {
    std::string path = pathOf_(facts);
    OutputKind kind = path == "-" ? stdoutKind_ : KindOfPath(path);
    if (kind == OutputKind::kPng) inner_ = std::make_unique<PngSink>(path, level_, threads_, sync_);
    else inner_ = std::make_unique<PnmSink>(path, path == "-" ? ".pnm" : ExtensionOf(path), sync_);
    inner_->Begin(facts);
  }
  void Line(const uint8_t* bytes) override { inner_->Line(bytes); }
  void Finish() override { inner_->Finish(); }

 private:
  std::function<std::string(const ImageFacts&)> pathOf_;
  int level_;
  unsigned threads_;
  OutputKind stdoutKind_;
  bool sync_;
  std::unique_ptr<LineSink> inner_;
};
}  // namespace

std::unique_ptr<LineSink> MakeFileSink(std::function<std::string(const ImageFacts&)> pathOf,
                                       int pngLevel, unsigned pngThreads,
                                       OutputKind stdoutKind, bool sync) {
  return std::make_unique<FileSink>(std::move(pathOf), pngLevel, pngThreads, stdoutKind, sync);
}

std::unique_ptr<LineSink> MakeHexSink(FILE* out) { return std::make_unique<HexSink>(out); }
std::unique_ptr<LineSink> MakeNullSink() { return std::make_unique<NullSink>(); }

}  // namespace kfpbm

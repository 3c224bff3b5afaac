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
#include <climits>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/levels.h"
#include "kfpbm/messages.h"
#include "kfpbm/names.h"
#include "kfpbm/png_bands.h"

namespace kfpbm {
namespace {

// One sentence for every failed write to standard output, whichever command made it.
std::string StandardOutputFailure(int e) {
  return fmt::format("cannot write to standard output: {}", SystemText(e));
}

std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return AsciiLower(path.substr(dot));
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
                                         ShownName(path), ShownName(dir), SystemText(e)));
}

// A finished output: held with the input's others, or published at once.
void Done(std::unique_ptr<OutputFile> file, OutputSet* set) {
  file->Complete();
  if (set != nullptr) set->Hold(std::move(file));
  else file->Publish();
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
  PngSink(const std::string& path, int level, unsigned threads, OutputSet* set, bool sync,
          bool fast)
      : file_(std::make_unique<OutputFile>(path, sync)), set_(set), level_(level), threads_(threads),
        fast_(fast) {}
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
    if (!PngBegin(png_, info_, file_->fp(), facts.width, facts.height, depth, colour,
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
    // The fast engine compresses every picture in bands (a small one in one band); zlib's
    // bands are for a picture of more than one band on more than one thread. The workers
    // filter the rows where the blocks of unfiltered rows pass too. The engines' own
    // working memory (zlib's, ISA-L's: some hundred KiB a thread) is the same for every
    // picture, as libpng's zlib stream is, and is not judged.
    settings_.threads = threads_;
    settings_.level = level_;
    settings_.engine = fast_ ? PngEngine::kFast : PngEngine::kZlib;
    settings_.FitTo(layout_);
    // Where the usual bands do not pass (a narrow picture, whose input is small against its
    // filtered rows, or --max-memory), the fast engine takes smaller ones, down to 16 KiB.
    while (fast_ && settings_.bandBytes > 16 * 1024 &&
           !MemoryBound::Allows(settings_.LargestBlock()))
      settings_.bandBytes /= 2;
    banded_ = (fast_ || (threads_ > 1 && layout_.FilteredBytes() > settings_.bandBytes)) &&
              MemoryBound::Allows(settings_.LargestBlock());
    settings_.filterOnWorkers = MemoryBound::Allows(settings_.RowsBlock(layout_));
    if (fast_ && !banded_)
      note_ = "the fast PNG engine's blocks exceed the memory bound; libpng compressed the "
              "picture with zlib";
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
    if (banded_ && bands_ == nullptr) StartBands();
    if (banded_) bands_->Row(row);
    else if (!PngRow(png_, row)) Fail();
  }

  std::string Note() const override { return note_; }
  std::string WritingPath() const override { return file_ == nullptr ? "" : file_->ReadablePath(); }

  void Finish() override {
    if (banded_ && bands_ == nullptr) StartBands();  // a picture of no lines
    if (banded_) {
      bands_->Finish();
      bands_.reset();
      if (!PngChunk(png_, "IEND", nullptr, 0)) Fail();
    } else if (!PngEnd(png_, info_)) {
      Fail();
    }
    png_destroy_write_struct(&png_, &info_);
    png_ = nullptr;
    Done(std::move(file_), set_);
  }

 private:
  // The band compressor, with its rows and threads, is made when the first line has come,
  // before any image data is written: should the system start none of its threads, libpng
  // compresses the picture alone, and when it starts fewer the compressor goes on with
  // them. Either is said in the note.
  void StartBands() {
    std::string refused;
    try {
      bands_ = std::make_unique<PngBandCompressor>(layout_, settings_, [this](const uint8_t* b, size_t n) {
        if (!PngChunk(png_, "IDAT", b, n)) Fail();
      });
    } catch (const std::system_error& e) {
      refused = SystemText(e.code().value());
    } catch (const std::bad_alloc&) {
      refused = SystemText(ENOMEM);
    }
    if (bands_ == nullptr) {
      banded_ = false;
      note_ = fmt::format("no thread to compress the picture could be started ({}); libpng "
                          "compressed it alone", refused);
    } else if (bands_->threadsRefused() != 0) {
      note_ = fmt::format("only {} of {} threads to compress the picture could be started",
                          bands_->threads(), bands_->threads() + bands_->threadsRefused());
    }
  }
  [[noreturn]] void Fail() {
    if (ferror(file_->fp())) {
      int e = errno;
      if (e == EPIPE && file_->direct()) EndAsClosedPipe();
      throw std::runtime_error(file_->fp() == stdout
                                   ? StandardOutputFailure(e)
                                   : fmt::format("cannot write the picture: {}", SystemText(e)));
    }
    throw std::runtime_error(fmt::format("cannot write the picture: {}", error_.message));
  }
  std::unique_ptr<OutputFile> file_;
  OutputSet* set_;
  int level_;
  unsigned threads_;
  bool fast_;
  PngBandSettings settings_;
  PngError error_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageFacts facts_;
  GrayLevels levels_;
  std::vector<uint8_t> row_;
  PngRowLayout layout_;
  bool banded_ = false;
  std::unique_ptr<PngBandCompressor> bands_;
  std::string note_;
};

// ------------------------------------------------------------------ PNM
class PnmSink : public LineSink {
 public:
  PnmSink(const std::string& path, std::string extension, OutputSet* set, bool sync)
      : file_(std::make_unique<OutputFile>(path, sync)), set_(set), extension_(std::move(extension)) {}

  void Begin(const ImageFacts& facts) override {
    facts_ = facts;
    std::string natural = PnmExtension(facts);
    if (!extension_.empty() && extension_ != ".pnm" && extension_ != natural)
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
    file_->Write(header.data(), header.size());
  }

  void Line(const uint8_t* bytes) override {
    if (!unpack_) {
      // The module's PBM lines are P4 rows, its 8-bit gray and RGB lines P5 and P6 rows.
      file_->Write(bytes, facts_.bytesPerLine);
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
        file_->Write(row_.data(), n);
        n = 0;
      }
    }
    file_->Write(row_.data(), n);
  }

  void Finish() override { Done(std::move(file_), set_); }

 private:
  std::unique_ptr<OutputFile> file_;
  OutputSet* set_;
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
    if (std::fflush(out_) != 0) Failed(errno);
  }
  [[noreturn]] static void Failed(int e) {
    if (e == EPIPE) EndAsClosedPipe();
    throw std::runtime_error(fmt::format("cannot write the dump: {}", SystemText(e)));
  }

 private:
  void Put(size_t& n) {
    if (std::fwrite(text_, 1, n, out_) != n) Failed(errno);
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
  int code = 0;
  try {
    StartWatcher();
  } catch (const std::system_error& e) {
    code = e.code().value();
  } catch (const std::bad_alloc&) {
    code = ENOMEM;
  }
  if (code != 0) {
    close(signalFd_);
    close(stopFd_);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw std::runtime_error(fmt::format(
        "cannot start the thread that removes unfinished outputs on an interrupt: {}",
        SystemText(code)));
  }
}

void SignalWatch::StartWatcher() {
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

std::string StandardOutputError() {
  int e = 0;
  if (std::fflush(stdout) != 0) e = errno;
  else if (std::ferror(stdout)) e = errno != 0 ? errno : EIO;
  // A write that failed earlier may have left no errno behind; a pipe whose reader has
  // gone still says so to poll (POLLERR).
  pollfd out = {STDOUT_FILENO, 0, 0};
  if (e == EPIPE || (e != 0 && poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0))
    EndAsClosedPipe();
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

std::optional<OutputKind> KindOfExtension(const std::string& path) {
  std::string ext = ExtensionOf(path);
  if (ext == ".png") return OutputKind::kPng;
  if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm" || ext == ".pnm") return OutputKind::kPnm;
  return std::nullopt;
}

OutputKind KindOfPath(const std::string& path) {
  if (std::optional<OutputKind> kind = KindOfExtension(path)) return *kind;
  throw std::invalid_argument(fmt::format(
      "cannot write {}: kfpbm writes PNG (.png) and raw PNM (.pbm, .pgm, .ppm or .pnm); name "
      "the output with one of these extensions, or give --to png or --to pnm", ShownName(path)));
}

std::string PnmExtension(const ImageFacts& facts) {
  if (facts.bilevel()) return ".pbm";
  if (facts.rgb()) return ".ppm";
  return ".pgm";
}

void EndAsClosedPipe() {
  // What is unfinished goes first: a pipe's reader that left ends everything.
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    for (const std::string& name : Temporaries()) unlink(name.c_str());
  }
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// ------------------------------------------------------------------ output files
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with its symbolic links followed to the file they name, so that an output
// written through a link replaces that file and the link stays. A link to nothing names
// the file to make. A loop ends after 40 links, where the open then fails.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
    std::string link(target, static_cast<size_t>(n));
    path = link[0] == '/' ? link : FolderOf(path) + "/" + link;
  }
  return path;
}

// An output written as it comes rather than made aside and renamed: a path that names a
// descriptor (/dev/stdout, /dev/fd/N), or an existing file that is not regular
// (/dev/null, a device, a named pipe).
bool WrittenDirectly(const std::string& path) {
  if (IsDescriptorPath(path)) return true;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// An existing output that its permissions keep from being written is not replaced (a
// rename would pass over them); nor, even for root, is one that no one may write.
void RefuseReadOnly(const std::string& target, const std::string& shown) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0)
    throw std::runtime_error(fmt::format("cannot write {}: the file is read-only; make it "
                                         "writable or remove it first", shown));
}

// A file with no name in the folder (O_TMPFILE), named only once complete through
// /proc/self/fd; -1 where the file system or the kernel does not offer it.
int OpenUnnamed(const std::string& dir) {
  static const bool named = access("/proc/self/fd", X_OK) == 0;
  if (!named) return -1;
  return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// A name .BASE.kfpbm-XXXXXX in `dir` for the unnamed file `fd`, listed for the signal
// watcher; the caller holds gTempMutex. "" with errno when none could be given.
std::string NameUnnamed(int fd, const std::string& dir, const std::string& base) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 random{std::random_device{}()};  // used under gTempMutex only
  std::string from = fmt::format("/proc/self/fd/{}", fd);
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = fmt::format("{}/.{}.kfpbm-", dir, base);
    for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      Temporaries().insert(name);
      return name;
    }
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

}  // namespace

OutputFile::OutputFile(std::string finalPath, bool sync)
    : final_(std::move(finalPath)), sync_(sync) {
  if (final_ == "-") {
    // Standard output is written as the picture is made; there is nothing to rename.
    fp_ = stdout;
    final_ = "standard output";
    direct_ = toStdout_ = true;
    return;
  }
  std::string shown = ShownName(final_);
  if (WrittenDirectly(final_)) {
    // Appended to, not cut: /dev/stdout may be a file the shell opened with >>.
    int fd = open(final_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || (fp_ = fdopen(fd, "wb")) == nullptr) {
      int e = errno;
      if (fd >= 0) close(fd);
      throw std::runtime_error(fmt::format("cannot write {}: {}", shown, SystemText(e)));
    }
    direct_ = true;
    return;
  }
  target_ = FollowLinks(final_);
  RefuseReadOnly(target_, shown);
  std::string dir = FolderOf(target_);
  int fd = OpenUnnamed(dir);
  if (fd < 0) {
    // Made and listed under one lock, so that a signal's clean-up never finds the file
    // made but not yet listed.
    temp_ = fmt::format("{}/.{}.kfpbm-XXXXXX", dir, BaseOf(target_));
    std::lock_guard<std::mutex> lock(gTempMutex);
    fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd >= 0) Temporaries().insert(temp_);
    else temp_.clear();
  }
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot write into {}: {}", ShownName(dir), SystemText(errno)));
  fp_ = fdopen(fd, "wb");
  if (fp_ == nullptr) {
    int e = errno;
    close(fd);
    if (!temp_.empty()) {
      std::lock_guard<std::mutex> lock(gTempMutex);
      unlink(temp_.c_str());
      Temporaries().erase(temp_);
    }
    throw std::runtime_error(fmt::format("cannot write into {}: {}", ShownName(dir), SystemText(e)));
  }
}

OutputFile::~OutputFile() {
  if (toStdout_) return;  // standard output stays open
  if (fp_ != nullptr) std::fclose(fp_);
  if (fd_ >= 0) close(fd_);  // an unnamed file is gone with its last descriptor
  if (temp_.empty()) return;
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (!published_) unlink(temp_.c_str());
  Temporaries().erase(temp_);
}

void OutputFile::Failed(int e) const {
  if (e == EPIPE && direct_) EndAsClosedPipe();
  if (toStdout_) throw std::runtime_error(StandardOutputFailure(e));
  throw std::runtime_error(fmt::format("cannot write {}: {}", ShownName(final_), SystemText(e)));
}

void OutputFile::Write(const void* bytes, size_t n) {
  if (n != 0 && std::fwrite(bytes, 1, n, fp_) != n) Failed(errno);
}

void OutputFile::Complete() {
  if (toStdout_) {
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) Failed(errno != 0 ? errno : EIO);
    return;
  }
  if (!direct_) {
    // The file was made private; the result gets the usual permissions.
    if (!gOutputModeKnown) throw std::logic_error("the file creation mask was never read");
    if (fchmod(fileno(fp_), gOutputMode) != 0) Failed(errno);
  }
  bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && (!sync_ || direct_ || SyncToDisk(fileno(fp_)));
  int e = errno;
  // An unnamed file lives on in a descriptor of its own until it is named.
  if (ok && temp_.empty() && !direct_ && (fd_ = dup(fileno(fp_))) < 0) {
    ok = false;
    e = errno;
  }
  if (std::fclose(fp_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fp_ = nullptr;
  if (!ok) Failed(e);
}

void OutputFile::Park() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(gTempMutex);
  temp_ = NameUnnamed(fd_, FolderOf(target_), BaseOf(target_));
  if (temp_.empty()) Failed(errno);
  close(fd_);
  fd_ = -1;
}

void OutputFile::Publish() {
  if (direct_) return;
  Name();
  if (sync_) SyncFolderOf(target_);
}

void OutputFile::Name() {
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (fd_ >= 0) {
    // An unnamed file takes its name in one step when nothing has it yet; else it gets a
    // temporary name first and is renamed over the old file, which rename does at once.
    std::string from = fmt::format("/proc/self/fd/{}", fd_);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      published_ = true;
      close(fd_);
      fd_ = -1;
      return;
    }
    if (errno != EEXIST) Failed(errno);
    temp_ = NameUnnamed(fd_, FolderOf(target_), BaseOf(target_));
    if (temp_.empty()) Failed(errno);
    close(fd_);
    fd_ = -1;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) Failed(errno);
  published_ = true;
  Temporaries().erase(temp_);
}

std::string OutputFile::ReadablePath() const {
  if (direct_) return "";
  if (!temp_.empty()) return temp_;
  if (fp_ != nullptr) return fmt::format("/proc/self/fd/{}", fileno(fp_));
  if (fd_ >= 0) return fmt::format("/proc/self/fd/{}", fd_);
  return "";
}

std::string OutputSet::LastReadablePath() const {
  return files_.empty() ? "" : files_.back()->ReadablePath();
}

void OutputSet::Hold(std::unique_ptr<OutputFile> file) {
  for (std::unique_ptr<OutputFile>& held : files_) held->Park();
  files_.push_back(std::move(file));
}

// Last to first, so that the first image's output, which a rerun (--skip-existing)
// looks at, takes its name only once every other one has.
void OutputSet::Publish() {
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) (*file)->Publish();
}

namespace {
// Makes the file and its writer only when the image is known.
class FileSink : public LineSink {
 public:
  FileSink(std::function<std::string(const ImageFacts&)> pathOf, int level, unsigned threads,
           std::optional<OutputKind> kind, OutputSet* set, bool sync, bool fast)
      : pathOf_(std::move(pathOf)), level_(level), threads_(threads), kind_(kind), set_(set),
        sync_(sync), fast_(fast) {}
  void Begin(const ImageFacts& facts) override {
    std::string path = pathOf_(facts);
    OutputKind kind = kind_ ? *kind_ : KindOfPath(path);
    if (kind == OutputKind::kPng) inner_ = std::make_unique<PngSink>(path, level_, threads_, set_, sync_, fast_);
    else inner_ = std::make_unique<PnmSink>(path, KindOfExtension(path) ? ExtensionOf(path) : "", set_, sync_);
    inner_->Begin(facts);
  }
  void Line(const uint8_t* bytes) override { inner_->Line(bytes); }
  void Finish() override { inner_->Finish(); }
  std::string Note() const override { return inner_ == nullptr ? "" : inner_->Note(); }
  std::string WritingPath() const override { return inner_ == nullptr ? "" : inner_->WritingPath(); }

 private:
  std::function<std::string(const ImageFacts&)> pathOf_;
  int level_;
  unsigned threads_;
  std::optional<OutputKind> kind_;
  OutputSet* set_;
  bool sync_;
  bool fast_;
  std::unique_ptr<LineSink> inner_;
};
}  // namespace

std::unique_ptr<LineSink> MakeFileSink(std::function<std::string(const ImageFacts&)> pathOf,
                                       int pngLevel, unsigned pngThreads,
                                       std::optional<OutputKind> kind, OutputSet* set, bool sync,
                                       bool pngFast) {
  return std::make_unique<FileSink>(std::move(pathOf), pngLevel, pngThreads, kind, set, sync,
                                    pngFast);
}

std::unique_ptr<LineSink> MakeHexSink(FILE* out) { return std::make_unique<HexSink>(out); }
std::unique_ptr<LineSink> MakeNullSink() { return std::make_unique<NullSink>(); }

}  // namespace kfpbm

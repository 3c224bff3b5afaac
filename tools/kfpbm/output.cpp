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

std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return AsciiLower(path.substr(dot));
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

std::optional<OutputKind> KindOfExtension(const std::string& path) {
  std::string ext = ExtensionOf(path);
  for (const OutputKindInfo& info : OutputKinds())
    for (const std::string& own : info.extensions)
      if (ext == own) return info.kind;
  return std::nullopt;
}

OutputKind KindOfPath(const std::string& path) {
  if (std::optional<OutputKind> kind = KindOfExtension(path)) return *kind;
  std::vector<std::string> kinds, tos;
  for (const OutputKindInfo& info : OutputKinds()) {
    kinds.push_back(fmt::format("{} ({})", info.title, JoinedWithOr(info.extensions)));
    tos.push_back(std::string("--to ") + info.to);
  }
  std::string writes = kinds[0];
  for (size_t k = 1; k < kinds.size(); ++k) writes += (k + 1 == kinds.size() ? " and " : ", ") + kinds[k];
  throw std::invalid_argument(fmt::format(
      "cannot write {}: kfpbm writes {}; name the output with one of these extensions, or give {}",
      ShownName(path), writes, JoinedWithOr(tos)));
}

std::string JoinedWithOr(const std::vector<std::string>& words) {
  std::string text;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k != 0) text += k + 1 == words.size() ? " or " : ", ";
    text += words[k];
  }
  return text;
}

std::string PnmExtension(const ImageFacts& facts) {
  if (facts.bilevel()) return ".pbm";
  if (facts.rgb()) return ".ppm";
  return ".pgm";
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
    std::string extension = KindOfExtension(path) == kind ? ExtensionOf(path) : "";
    inner_ = InfoOf(kind).make(path, extension, {level_, threads_, fast_, set_, sync_});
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

namespace {
std::unique_ptr<LineSink> MakePngSink(const std::string& path, const std::string&, const FileSinkSettings& s) {
  return std::make_unique<PngSink>(path, s.pngLevel, s.pngThreads, s.set, s.sync, s.pngFast);
}
std::unique_ptr<LineSink> MakePnmSink(const std::string& path, const std::string& extension,
                                      const FileSinkSettings& s) {
  return std::make_unique<PnmSink>(path, extension, s.set, s.sync);
}
std::string PngExtension(const ImageFacts&) { return ".png"; }
}  // namespace

const std::vector<OutputKindInfo>& OutputKinds() {
  static const std::vector<OutputKindInfo> kinds = {
      {OutputKind::kPng, "png", "PNG", "PNG", {".png"}, {".png"}, false, &PngExtension, &MakePngSink},
      {OutputKind::kPnm, "pnm", "raw PNM", "PNM", {".pbm", ".pgm", ".ppm", ".pnm"}, {".pbm", ".pgm", ".ppm"}, true,
       &PnmExtension, &MakePnmSink},
  };
  return kinds;
}

// The rows are in the order of OutputKind.
const OutputKindInfo& InfoOf(OutputKind kind) { return OutputKinds()[static_cast<size_t>(kind)]; }

std::optional<OutputKind> KindNamed(const std::string& to) {
  for (const OutputKindInfo& info : OutputKinds())
    if (AsciiLower(to) == info.to) return info.kind;
  return std::nullopt;
}
std::unique_ptr<LineSink> MakeNullSink() { return std::make_unique<NullSink>(); }

}  // namespace kfpbm

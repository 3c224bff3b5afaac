#include "kfpbm/verify.h"

#include <png.h>
#include <isa-l/crc64.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/messages.h"
#include "kfpbm/names.h"

namespace kfpbm {

LineDigest::LineDigest(const ImageFacts& facts) {
  uint64_t bits = static_cast<uint64_t>(facts.width) * facts.bitsPerPixel;
  lineBytes_ = static_cast<size_t>((bits + 7) / 8);
  if (bits % 8 != 0) lastMask_ = static_cast<uint8_t>(0xFF00 >> (bits % 8));
}

void LineDigest::Line(const uint8_t* bytes) {
  if (lineBytes_ == 0) return;
  size_t whole = lastMask_ == 0xFF ? lineBytes_ : lineBytes_ - 1;
  crc_ = crc64_ecma_refl(crc_, bytes, whole);
  if (whole != lineBytes_) {
    uint8_t last = bytes[whole] & lastMask_;
    crc_ = crc64_ecma_refl(crc_, &last, 1);
  }
  bytes_ += lineBytes_;
}

std::string LineDigest::Text() const { return fmt::format("{:016x}", crc_); }

void FileDigest::Add(const LineDigest& image) {
  uint64_t v = image.value();
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  crc_ = crc64_ecma_refl(crc_, bytes, sizeof bytes);
  if (images_++ == 0) first_ = v;
}

std::string FileDigest::Text() const { return fmt::format("{:016x}", images_ == 1 ? first_ : crc_); }

namespace {

// libpng reports errors by longjmp: each call that may fail goes through a wrapper whose
// frame holds the setjmp and no object with a destructor.
struct ReadError {
  char message[256] = "";
};

void OnReadError(png_structp png, png_const_charp message) {
  auto* error = static_cast<ReadError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}
void OnReadWarning(png_structp, png_const_charp) {}

// The PNG's bytes, from a file that may still be being written: at the end of what is
// there, the reader waits for the writer until it says it is done (or gives up).
struct Source {
  int fd = -1;
  const std::atomic<bool>* written = nullptr;  // null: the file is complete
  const std::atomic<bool>* abandoned = nullptr;
  bool lastTry = false;
  char why[128] = "";
};

// Called by libpng inside the wrappers below: no object with a destructor here either.
void ReadBytes(png_structp png, png_bytep data, size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(source->fd, data + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::snprintf(source->why, sizeof source->why, "%s", SystemText(errno).c_str());
      png_error(png, source->why);
    }
    if (source->abandoned != nullptr && source->abandoned->load()) png_error(png, "the writer gave up");
    if (source->written == nullptr || source->lastTry) png_error(png, "the file ends early");
    // Everything the writer wrote before it said so is there for one more read.
    if (source->written->load()) source->lastTry = true;
    else std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool ReadHeader(png_structp png, png_infop info, Source* source, png_uint_32* width,
                png_uint_32* height, int* depth, int* colour, int* interlace) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, ReadBytes);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // The rows' checksums and the zlib stream's are checked as they are read.
  png_read_info(png, info);
  png_get_IHDR(png, info, width, height, depth, colour, interlace, nullptr, nullptr);
  return true;
}

bool ReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool ReadEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

struct Reader {
  Source source;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadError error;
  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (source.fd >= 0) close(source.fd);
  }
};

int DepthOf(const ImageFacts& facts, const GrayLevels& levels) {
  return facts.rgb() || levels.maxval != 0 ? 8 : static_cast<int>(facts.bitsPerPixel);
}

// The bytes of a PNG row of the image, and the filter's line taken back from it: what the
// read back holds.
uint64_t ReadBackBytes(const ImageFacts& facts) {
  uint64_t bits = static_cast<uint64_t>(facts.width) * static_cast<uint64_t>(DepthOf(facts, LevelsOf(facts))) *
                  (facts.rgb() ? 3 : 1);
  return (bits + 7) / 8 + LineDigest(facts).lineBytes();
}

}  // namespace

// Reads the PNG from `fd` (closed at the end): see DigestOfPng. With `written`, the file is
// still being written; its writer sets it once it is complete, or `abandoned` when it
// gave up. Judges no block: its caller has.
LineDigest DigestOfPngAt(int fd, const std::string& name, const ImageFacts& facts,
                         const std::atomic<bool>* written, const std::atomic<bool>* abandoned) {
  auto fail = [&](const std::string& why) {
    return std::runtime_error(fmt::format("--verify: {} as read back {}", ShownName(name), why));
  };
  Reader r;
  r.source.fd = fd;
  r.source.written = written;
  r.source.abandoned = abandoned;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, OnReadError, OnReadWarning);
  if (r.png != nullptr) r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) throw fail("cannot be read: no memory for libpng");
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  if (!ReadHeader(r.png, r.info, &r.source, &width, &height, &depth, &colour, &interlace))
    throw fail(fmt::format("is not a PNG libpng reads: {}", r.error.message));
  GrayLevels levels = LevelsOf(facts);
  int wantDepth = DepthOf(facts, levels);
  int wantColour = facts.rgb() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  if (width != facts.width || height != facts.height || depth != wantDepth ||
      colour != wantColour || interlace != PNG_INTERLACE_NONE)
    throw fail(fmt::format("is {} by {}, {} bits, colour type {}, not the image's {} by {}, {} "
                           "bits, colour type {}", width, height, depth, colour, facts.width,
                           facts.height, wantDepth, wantColour));
  size_t rowBytes = png_get_rowbytes(r.png, r.info);
  LineDigest digest(facts);
  // A row as libpng gives it, and the filter's line made from it (as long as the filter's
  // line, so that the digest reads no further than the writer's row did).
  std::vector<uint8_t> row(rowBytes), line(std::max<size_t>(digest.lineBytes(), 1));
  // Gray levels of a maximum value of 2 to 14 were written as 8-bit values: each maps back
  // to the 4-bit value the filter delivered (the levels are distinct, so the map is exact);
  // a value that no level gives cannot have been written for this image.
  // The 4-bit values the filter delivers are floor(s * 15 / m): only those of a sample
  // s <= m occur, and only they are in the map.
  int fromEightBit[256];
  for (int& v : fromEightBit) v = -1;
  if (levels.maxval != 0) {
    for (uint32_t s = 0; s <= levels.maxval; ++s) {
      int d = static_cast<int>(s * 15 / levels.maxval);
      fromEightBit[levels.eightBit[d]] = d;
    }
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    if (!ReadRow(r.png, row.data())) throw fail(fmt::format("cannot be read at row {}: {}", y + 1, r.error.message));
    const uint8_t* delivered = row.data();
    if (facts.bilevel()) {
      for (size_t i = 0; i < digest.lineBytes(); ++i) line[i] = static_cast<uint8_t>(~row[i]);
      delivered = line.data();
    } else if (levels.maxval != 0) {
      std::fill(line.begin(), line.end(), 0);
      for (uint32_t x = 0; x < width; ++x) {
        int d = fromEightBit[row[x]];
        if (d < 0) throw fail(fmt::format("holds a gray value, {} at row {}, that no level of the image gives", row[x], y + 1));
        line[x / 2] = static_cast<uint8_t>(line[x / 2] | (d << (x % 2 == 0 ? 4 : 0)));
      }
      delivered = line.data();
    }
    digest.Line(delivered);
  }
  if (!ReadEnd(r.png)) throw fail(fmt::format("cannot be read to its end: {}", r.error.message));
  return digest;
}

LineDigest DigestOfPng(const std::string& path, const std::string& name, const ImageFacts& facts) {
  MemoryBound::Require(ReadBackBytes(facts), "kfpbm's rows for --verify");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(fmt::format("--verify: {} as read back cannot be opened: {}",
                                         ShownName(name), SystemText(errno)));
  return DigestOfPngAt(fd, name, facts, nullptr, nullptr);
}

namespace {

// A picture of at least this many bytes of lines is read back while it is written, on a
// thread of its own, so that reading it back costs little more time than writing it did;
// a smaller one is read once complete, which costs no thread.
constexpr uint64_t kFollowedBytes = 8 << 20;

class VerifiedSink : public LineSink {
 public:
  VerifiedSink(std::unique_ptr<LineSink> inner, const OutputSet& set, const std::string& name,
               FileDigest& fileDigest)
      : inner_(std::move(inner)), set_(set), name_(name), fileDigest_(fileDigest) {}
  ~VerifiedSink() override { StopFollower(); }

  void Begin(const ImageFacts& facts) override {
    facts_ = facts;
    digest_.emplace(facts);
    inner_->Begin(facts);
    if (static_cast<uint64_t>(facts.height) * facts.bytesPerLine >= kFollowedBytes) Follow();
  }
  void Line(const uint8_t* bytes) override {
    digest_->Line(bytes);
    inner_->Line(bytes);
  }
  void Finish() override {
    inner_->Finish();
    std::optional<LineDigest> back;
    if (follower_.joinable()) {
      written_ = true;
      follower_.join();
      if (!followError_.empty()) throw std::runtime_error(followError_);
      back = followed_;
    } else {
      std::string path = set_.LastReadablePath();
      if (path.empty()) throw std::runtime_error(fmt::format("--verify: {} cannot be read back", ShownName(name_)));
      back = DigestOfPng(path, name_, facts_);
    }
    if (!(*back == *digest_))
      throw std::runtime_error(fmt::format(
          "--verify: {} as read back holds other pixels than the lines decoded (digest {}, "
          "the lines' {})", ShownName(name_), back->Text(), digest_->Text()));
    fileDigest_.Add(*digest_);
  }
  std::string Note() const override { return inner_->Note(); }

 private:
  // Starts reading the file back as it is written. Where the file cannot be opened or the
  // thread cannot start, it is read once complete instead.
  void Follow() {
    std::string path = inner_->WritingPath();
    if (path.empty()) return;
    MemoryBound::Require(ReadBackBytes(facts_), "kfpbm's rows for --verify");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    try {
      follower_ = std::thread([this, fd] {
        try {
          followed_ = DigestOfPngAt(fd, name_, facts_, &written_, &abandoned_);
        } catch (const std::exception& e) {
          followError_ = ExceptionText(e);
        }
      });
    } catch (const std::exception&) {
      close(fd);
    }
  }
  void StopFollower() {
    if (!follower_.joinable()) return;
    abandoned_ = true;
    follower_.join();
  }

  std::unique_ptr<LineSink> inner_;
  const OutputSet& set_;
  const std::string& name_;
  FileDigest& fileDigest_;
  ImageFacts facts_;
  std::optional<LineDigest> digest_;
  std::thread follower_;
  std::atomic<bool> written_{false}, abandoned_{false};
  std::optional<LineDigest> followed_;
  std::string followError_;
};

}  // namespace

std::unique_ptr<LineSink> MakeVerifiedSink(std::unique_ptr<LineSink> inner, const OutputSet& set,
                                           const std::string& name, FileDigest& fileDigest) {
  return std::make_unique<VerifiedSink>(std::move(inner), set, name, fileDigest);
}

}  // namespace kfpbm

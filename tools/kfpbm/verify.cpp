#include "kfpbm/verify.h"

#include <png.h>
#include <isa-l/crc64.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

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

bool ReadHeader(png_structp png, png_infop info, FILE* fp, png_uint_32* width,
                png_uint_32* height, int* depth, int* colour, int* interlace) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, fp);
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
  FILE* fp = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadError error;
  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (fp != nullptr) std::fclose(fp);
  }
};

}  // namespace

LineDigest DigestOfPng(const std::string& path, const std::string& name, const ImageFacts& facts) {
  auto fail = [&](const std::string& why) {
    return std::runtime_error(fmt::format("--verify: {} as read back {}", ShownName(name), why));
  };
  Reader r;
  r.fp = std::fopen(path.c_str(), "rbe");
  if (r.fp == nullptr) throw fail(fmt::format("cannot be opened: {}", SystemText(errno)));
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, OnReadError, OnReadWarning);
  if (r.png != nullptr) r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) throw fail("cannot be read: no memory for libpng");
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  if (!ReadHeader(r.png, r.info, r.fp, &width, &height, &depth, &colour, &interlace))
    throw fail(fmt::format("is not a PNG libpng reads: {}", r.error.message));
  GrayLevels levels = LevelsOf(facts);
  int wantDepth = facts.rgb() || levels.maxval != 0 ? 8 : static_cast<int>(facts.bitsPerPixel);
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
  MemoryBound::Require(rowBytes + digest.lineBytes(), "kfpbm's rows for --verify");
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

namespace {

class VerifiedSink : public LineSink {
 public:
  VerifiedSink(std::unique_ptr<LineSink> inner, const OutputSet& set, const std::string& name,
               FileDigest& fileDigest)
      : inner_(std::move(inner)), set_(set), name_(name), fileDigest_(fileDigest) {}
  void Begin(const ImageFacts& facts) override {
    facts_ = facts;
    digest_.emplace(facts);
    inner_->Begin(facts);
  }
  void Line(const uint8_t* bytes) override {
    digest_->Line(bytes);
    inner_->Line(bytes);
  }
  void Finish() override {
    inner_->Finish();
    std::string path = set_.LastReadablePath();
    if (path.empty()) throw std::runtime_error(fmt::format("--verify: {} cannot be read back", ShownName(name_)));
    LineDigest back = DigestOfPng(path, name_, facts_);
    if (!(back == *digest_))
      throw std::runtime_error(fmt::format(
          "--verify: {} as read back holds other pixels than the lines decoded (digest {}, "
          "the lines' {})", ShownName(name_), back.Text(), digest_->Text()));
    fileDigest_.Add(*digest_);
  }
  std::string Note() const override { return inner_->Note(); }

 private:
  std::unique_ptr<LineSink> inner_;
  const OutputSet& set_;
  const std::string& name_;
  FileDigest& fileDigest_;
  ImageFacts facts_;
  std::optional<LineDigest> digest_;
};

}  // namespace

std::unique_ptr<LineSink> MakeVerifiedSink(std::unique_ptr<LineSink> inner, const OutputSet& set,
                                           const std::string& name, FileDigest& fileDigest) {
  return std::make_unique<VerifiedSink>(std::move(inner), set, name, fileDigest);
}

}  // namespace kfpbm

// --verify: each PNG written is read back with libpng and its pixels compared with the
// lines the filter delivered. Neither side is kept: both are reduced, line by line, to a
// digest of the lines in the filter's own form, so memory stays one row whatever the
// picture's size.
#ifndef KFPBM_VERIFY_H
#define KFPBM_VERIFY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kfpbm/decode.h"
#include "kfpbm/levels.h"
#include "kfpbm/output.h"

namespace kfpbm {

// The digest of an image's lines: CRC-64/XZ (ECMA-182 polynomial, reflected; ISA-L's) of
// the lines as the filter delivers them (PBM's 1 black, 8 pixels a byte; gray of 1, 4 or
// 8 bits; RGB), each line cut to its pixels and the bits after its last pixel cleared.
class LineDigest {
 public:
  explicit LineDigest(const ImageFacts& facts);
  void Line(const uint8_t* bytes);  // a line of facts.bytesPerLine bytes
  uint64_t value() const { return crc_; }
  // 16 hexadecimal digits.
  std::string Text() const;
  bool operator==(const LineDigest& other) const { return crc_ == other.crc_ && bytes_ == other.bytes_; }
  size_t lineBytes() const { return lineBytes_; }

 private:
  size_t lineBytes_ = 0;  // the bytes of a line that hold pixels
  uint8_t lastMask_ = 0xFF;
  uint64_t crc_ = 0;
  uint64_t bytes_ = 0;
};

// The digest of a file's images, for the report: an image's own digest when the file
// has one image (as converted without --all-images); with --all-images, the CRC-64 of
// the images' digests, each as 8 bytes, lowest first.
class FileDigest {
 public:
  void Add(const LineDigest& image);
  std::string Text() const;

 private:
  uint64_t crc_ = 0;
  uint64_t first_ = 0;
  uint64_t images_ = 0;
};

// Reads the PNG at `path` (written for an image of `facts`; `name` in messages) with
// libpng, takes each row back to the filter's form and returns their digest. Throws
// std::runtime_error when the file cannot be read or is not such a PNG.
LineDigest DigestOfPng(const std::string& path, const std::string& name, const ImageFacts& facts);

// Passes each line on to `inner` (a file sink holding its output in `set`) and keeps
// their digest; once the image's PNG is complete, and before it has its name, reads it
// back and throws std::runtime_error when its pixels are not the lines delivered. `name`
// is the output's name (known once the image is) for messages. Each image's digest is
// added to `fileDigest`.
std::unique_ptr<LineSink> MakeVerifiedSink(std::unique_ptr<LineSink> inner, const OutputSet& set,
                                           const std::string& name, FileDigest& fileDigest);

}  // namespace kfpbm

#endif

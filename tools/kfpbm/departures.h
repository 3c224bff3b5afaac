// Where an image departs from what a strict Netpbm reader accepts, found by kfpbm beside
// the module: the filter reads such a file in its own way (docs/differences.md lists each
// way), and kfpbm reads the same bytes again to say so, one warning for each kind of
// departure an image holds, in plain words. The module's delivery is not changed by any
// of this; under --strict each warning fails the file.
//
// The header is read again by the module's token rule, noting what a strict reader takes
// otherwise (bytes before the magic number, a lower-case p, a magic number that is not P
// and one digit, bytes other than digits in a number, a number of 2^32 or more, a maximum
// value of 0 or above 65535). Plain rasters are read again after the module has read
// them: stretches in the usual form are proven clean in bulk (departures_bulk.h), the rest
// token by token. Raw rasters are looked at only where a sample can exceed the maximum
// value (a maximum value other than 255 and 65535), by a maximum over their samples as the
// module reads them.
#ifndef KFPBM_DEPARTURES_H
#define KFPBM_DEPARTURES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kfpbm/departures_bulk.h"
#include "kfpbm/input.h"

namespace kfpbm {

// What the strict reading of an image's header found.
struct HeaderCheck {
  int type = 0;  // 1..6; 0 when the header could not be read again
  uint32_t width = 0, height = 0, maxval = 0;
  uint64_t rasterStart = 0;      // the offset of the raster's first byte
  uint32_t found = 0;            // the kinds of departure found, one bit each
  std::vector<std::string> warnings;
};

// The header of the image that starts at `start` (0: the input's first image, before
// which nothing may come; a later image may follow white space, not a comment).
HeaderCheck CheckHeader(const Input& input, uint64_t start);

// Watches the raster of a P5 or P6 whose samples can exceed the maximum value (one other
// than 255 and 65535) while the module reads it, through the input's ReadTap, so that the
// bytes are looked at once, in the module's own buffer, not read again. Made after the
// open, before the module reads the raster; what the open read already is looked at by
// CheckRaster.
class RasterWatch : public ReadTap {
 public:
  // `paths`: the bulk paths to use (departures_bulk.h); the widest the CPU runs but in tests.
  RasterWatch(const Input& input, const HeaderCheck& header, bulk::Paths paths = bulk::Best());
  ~RasterWatch() override;
  RasterWatch(const RasterWatch&) = delete;
  RasterWatch& operator=(const RasterWatch&) = delete;
  void Bytes(uint64_t offset, const uint8_t* bytes, size_t n) override;

  uint64_t watchedFrom() const { return watchedFrom_; }  // bytes before it were read before the watch
  // The offset and value of the first sample above the maximum the watch saw.
  bool above() const { return firstAbove_ != UINT64_MAX; }
  uint64_t firstAbove() const { return firstAbove_; }
  uint32_t valueAbove() const { return valueAbove_; }

 private:
  void Found(uint64_t offset, uint32_t value);
  const Input& input_;
  bulk::Paths paths_;
  uint64_t from_, to_;  // the raster
  uint32_t maxval_;
  bool wide_;
  uint64_t watchedFrom_;
  uint64_t firstAbove_ = UINT64_MAX;
  uint32_t valueAbove_ = 0;
};

// A watch for the image `header` describes; null when its raster needs none.
std::unique_ptr<RasterWatch> WatchRaster(const Input& input, const HeaderCheck& header,
                                         bulk::Paths paths = bulk::Best());

struct RasterCheck {
  std::vector<std::string> warnings;
  // A P2 of maximum value 0 or 1 whose samples the filter took one character each where
  // the file has longer numbers: what follows the image is the rest of the file's samples,
  // not bytes after the image.
  bool readShort = false;
};

// The raster of the image `header` describes, which the module read up to `end`;
// `nothingAfter` when no byte follows `end`; `watch`, the watch of a raw raster, if any;
// `paths`, the bulk paths to use, which change how fast the answer comes, never what it is.
RasterCheck CheckRaster(const Input& input, const HeaderCheck& header, uint64_t end,
                        bool nothingAfter, const RasterWatch* watch, bulk::Paths paths = bulk::Best());

// True when what follows an image from `end` on is white space and a comment, which the
// filter passes over and a strict reader takes for the start of another image.
bool CommentFollows(const Input& input, uint64_t end);

}  // namespace kfpbm

#endif

// Where an image departs from what a strict Netpbm reader accepts, found by kfpbm beside
// the module: the filter reads such a file in its own way (docs/differences.md lists each
// way), and kfpbm reads the same bytes again to say so, one warning for each kind of
// departure an image holds, in plain words. The module's delivery is not changed by any
// of this; under --strict each warning fails the file.
//
// The header is read again by the module's token rule, noting what a strict reader takes
// otherwise (bytes before the magic number, a lower-case p, a magic number that is not P
// and one digit, bytes other than digits in a number, a number of 2^32 or more, a maximum
// value of 0 or above 65535). The raster is scanned after the module has read it: plain
// rasters token by token, raw rasters only where a sample can exceed the maximum value
// (a maximum value other than 255 and 65535), by a running maximum over their bytes.
#ifndef KFPBM_DEPARTURES_H
#define KFPBM_DEPARTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kfpbm {

class Input;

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

struct RasterCheck {
  std::vector<std::string> warnings;
  // A P2 of maximum value 0 or 1 whose samples the filter took one character each where
  // the file has longer numbers: what follows the image is the rest of the file's samples,
  // not bytes after the image.
  bool readShort = false;
};

// The raster of the image `header` describes, which the module read up to `end`;
// `nothingAfter` when no byte follows `end`.
RasterCheck CheckRaster(const Input& input, const HeaderCheck& header, uint64_t end,
                        bool nothingAfter);

// True when what follows an image from `end` on is white space and a comment, which the
// filter passes over and a strict reader takes for the start of another image.
bool CommentFollows(const Input& input, uint64_t end);

}  // namespace kfpbm

#endif

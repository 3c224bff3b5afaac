// The gray levels of a PGM whose maximum value m is 2 to 14. The filter delivers such an
// image as 4-bit samples floor(s * 15 / m); as 15 / m is above 1 no two samples share a
// value, so kfpbm maps each delivered value back to the file's own sample s, and writes
// round(s * 255 / m) to an 8-bit PNG or s itself to a PNM of maximum value m. A 4-bit PNG
// of the delivered values would be up to 16/255 away from the file's levels.
#ifndef KFPBM_LEVELS_H
#define KFPBM_LEVELS_H

#include <cstdint>

#include "kfpbm/decode.h"

namespace kfpbm {

struct GrayLevels {
  uint32_t maxval = 0;   // m; 0 when the delivered lines already hold the image's levels
  uint8_t sample[16]{};  // the file's sample for each delivered 4-bit value
  uint8_t eightBit[16]{};  // round(sample * 255 / m)
};

// The levels of an image, for the maximum values that need them.
GrayLevels LevelsOf(const ImageFacts& facts);

}  // namespace kfpbm

#endif

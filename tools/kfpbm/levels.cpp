#include "kfpbm/levels.h"

namespace kfpbm {

GrayLevels LevelsOf(const ImageFacts& facts) {
  GrayLevels levels;
  uint32_t m = facts.maxval;
  if (facts.bilevel() || facts.rgb() || facts.bitsPerPixel != 4 || m < 2 || m > 14) return levels;
  levels.maxval = m;
  bool seen[16] = {};
  for (uint32_t s = 0; s <= m; ++s) {
    uint32_t v = s * 15 / m;  // the filter's scaling
    levels.sample[v] = static_cast<uint8_t>(s);
    seen[v] = true;
  }
  // The filter delivers a sample above m as 15, m's own value, so the values that no
  // sample of 0..m gives never arrive; should one come, it takes the level just below it.
  for (int v = 1; v < 16; ++v)
    if (!seen[v]) levels.sample[v] = levels.sample[v - 1];
  for (int v = 0; v < 16; ++v)
    levels.eightBit[v] = static_cast<uint8_t>((levels.sample[v] * 255u * 2 + m) / (2 * m));
  return levels;
}

}  // namespace kfpbm

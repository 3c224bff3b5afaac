// The bulk paths of the raster checks (departures.cpp). Each proves, many bytes at a time,
// that a stretch of a raster is in the form writers use, where the exact classifier of
// departures.cpp would find nothing; that classifier stays the reference and reads the
// rest, and every path here is tested against it (tests/cli/departures_test.cpp).
//
// Entry conditions, which the callers keep:
// - CleanPlain: `p` is where a token may start (the byte before it, if any, is a
//   separator or the end of a comment, or lies before the raster) and the 16 bytes
//   before `p` can be read (they need not belong to the raster); p[n] can be read.
// - OnlyBits, AnyAbove: none.
#ifndef KFPBM_DEPARTURES_BULK_H
#define KFPBM_DEPARTURES_BULK_H

#include <cstddef>
#include <cstdint>

namespace kfpbm::bulk {

// The paths, chosen by CPU: the program is built for baseline x86-64, which has SSE2;
// AVX2 is used only where the CPU says it has it. kScalar has no bulk path for plain
// rasters: the exact classifier reads all of them. P1 takes the SSE2 path under kAvx2.
enum class Paths { kScalar, kSse2, kAvx2 };
bool Supported(Paths paths);
Paths Best();  // the widest this CPU runs; found once

// How far the plain raster at `p` (`n` bytes) is proven clean: each token in [p, p +
// clean) is of digits only and ended by a separator inside it, and is no longer than the
// maximum value's digits; with `values`, its value is at most `maxval` (1 to 65535).
// `looked`: where the path stopped looking, at or after `clean`; there is no use in
// asking again before it.
struct PlainCut {
  size_t clean = 0, looked = 0;
};
PlainCut CleanPlain(const uint8_t* p, size_t n, uint32_t maxval, bool values, Paths paths);

// True when the `n` bytes hold nothing but '0', '1' and the four separators.
bool OnlyBits(const uint8_t* p, size_t n, Paths paths);

// True when one of `n` samples (bytes, or with `wide` pairs most significant first, n
// even) is above `maxval`.
bool AnyAbove(const uint8_t* p, size_t n, bool wide, uint32_t maxval, Paths paths);

}  // namespace kfpbm::bulk

#endif

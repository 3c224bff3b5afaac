// The six Netpbm types by their magic digit, and what each type is: bilevel, gray or RGB,
// plain text or raw bytes. ProcData::dwType holds one of these once a header was read.
// The module's own, and the one part of pbm/ the host side uses (kfpbm's header look and
// messages, the fuzz target), so that every program names the types alike.
#ifndef KF_PBM_NETPBM_H
#define KF_PBM_NETPBM_H

#include <stdint.h>

namespace pbm {

enum : uint32_t {
  kPlainBilevel = 1,  // P1
  kPlainGray = 2,     // P2
  kPlainRgb = 3,      // P3
  kRawBilevel = 4,    // P4
  kRawGray = 5,       // P5
  kRawRgb = 6,        // P6
};

constexpr bool IsNetpbmType(uint32_t type) { return type >= kPlainBilevel && type <= kRawRgb; }
constexpr bool IsBilevel(uint32_t type) { return type == kPlainBilevel || type == kRawBilevel; }
constexpr bool IsRgb(uint32_t type) { return type == kPlainRgb || type == kRawRgb; }
constexpr bool IsRaw(uint32_t type) { return type >= kRawBilevel; }
// The PbmOverlayId entry a type opens under: 0 PBM, 1 PGM, 2 PPM.
constexpr int EntryOfType(uint32_t type) { return static_cast<int>((type - 1) % 3); }

}  // namespace pbm

#endif

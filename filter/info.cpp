// Module information: the format table PbmOverlayId, the version text and VwGetInfo's
// numbered answers. Nothing here depends on a document.
#include <string.h>

#include "filter/filter.h"

#ifndef KF_BUILD_DATE
#define KF_BUILD_DATE __DATE__
#endif
#ifndef KF_BUILD_TIME
#define KF_BUILD_TIME __TIME__
#endif

namespace {
constexpr char kBuildDate[] = KF_BUILD_DATE;
constexpr char kBuildTime[] = KF_BUILD_TIME;
static_assert(sizeof kBuildDate == 12, "build date is \"Mmm dd yyyy\" and a NUL");
static_assert(sizeof kBuildTime == 9, "build time is \"hh:mm:ss\" and a NUL");

// A NUL, then the version text: read at the pointer the text is empty.
constexpr char kVersionBytes[30] = "\0ZEL_VER=8.5.8.210.2512230113";
static_assert(sizeof kVersionBytes == 30);

// Fixed answers the host asks every filter for and the module uses for nothing itself.
constexpr uint16_t kInfoCode4Answer = 400;
constexpr uint16_t kInfoCode5Answer = 440;
// Code 12: bytes 78 56 34 12 in the answer show the host the module's (little-endian) byte order.
constexpr uint32_t kByteOrderProbe = 0x12345678u;

void Put16(uint8_t* at, uint16_t value) { memcpy(at, &value, 2); }
void Put32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }
}  // namespace

#define KF_OVERLAY_ENTRY(id, c0, c1, c2)                                                    \
  (id) & 0xFF, (id) >> 8, 4, c0, c1, c2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, \
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

KF_EXPORT const uint8_t PbmOverlayId[108] = {
    KF_OVERLAY_ENTRY(kFileIdPbm, 'P', 'b', 'm'),
    KF_OVERLAY_ENTRY(kFileIdPgm, 'P', 'g', 'm'),
    KF_OVERLAY_ENTRY(kFileIdPpm, 'P', 'p', 'm'),
};

KF_EXPORT const char* const version = kVersionBytes;

KF_EXPORT int32_t VwGetInfo(void* answer, uint16_t code) {
  uint8_t* out = static_cast<uint8_t*>(answer);
  if (out == nullptr) return 0;
  switch (code) {
    case 1: Put16(out, sizeof(SaveData)); break;
    case 2: Put16(out, sizeof(ProcData)); break;
    case 3: Put16(out, 0); break;
    case 4: Put16(out, kInfoCode4Answer); break;
    case 5: Put16(out, kInfoCode5Answer); break;
    case 6: Put16(out, kOverlayEntries); break;
    case 7:
      for (int entry = 0; entry < kOverlayEntries; ++entry)
        memcpy(out + 2 * entry, PbmOverlayId + kOverlayEntrySize * entry, 2);
      break;
    case 8: memcpy(out, kBuildDate, sizeof kBuildDate); break;
    case 9: memcpy(out, kBuildTime, sizeof kBuildTime); break;
    case 10: Put16(out, 0); break;
    case 11: Put16(out, 0); break;
    case 12: Put32(out, kByteOrderProbe); break;
    case 13: Put32(out, 0); break;
    default: return 0;  // a code this module does not know
  }
  return 1;
}

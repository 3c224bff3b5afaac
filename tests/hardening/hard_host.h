// A host for the hardening suites: drives one whole document through the module with a
// stream and a memory service that can be told to fail, and records each delivered line
// under its line index. Every suite compares such runs against a run with no fault.
#ifndef KF_TESTS_HARDENING_HARD_HOST_H
#define KF_TESTS_HARDENING_HARD_HOST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace hard {

// What the host does and what fails. Counts are 1-based: 3 is the third such call.
struct Plan {
  int64_t option112 = -2;            // -2: leave the option as it is; -1: not available
  uint32_t maxPerRead = UINT32_MAX;  // a read delivers at most this many bytes
  bool with64 = true;                // offer the 64-bit seek/tell pair
  int32_t controlAnswer = 0;         // answer to control request 24
  bool tellWritesNothing = false;    // every tell leaves the position alone
  uint32_t failReadAt = 0, failSeekAt = 0;
  uint32_t failTellAt = 0;           // that tell writes nothing and answers failure
  bool pauseEveryLine = false;       // answer 1 to every SoNotify code 8
  int saveAfterCall = 0;             // save the position after that many read calls (0: never)
  int restoreAfterCalls = 0;         // ...and restore it that many calls later
  uint32_t failAllocAt = 0, failLockAt = 0;  // host memory service (KfHostFailAllocAt/LockAt)
  uint32_t failCallocAt = 0;         // heap, during VwLocalUp only (see calloc_hook.h)
  int16_t fileId = 0;                // 0: the identifier the magic number names
};

enum class End { kNoProc, kNoReader, kOpenFailed, kDone, kFailed, kGaveUp };
const char* Name(End end);

struct Outcome {
  End end = End::kNoProc;
  std::map<uint32_t, std::vector<uint8_t>> lines;  // by line index; a resumed line must repeat
  std::vector<uint32_t> order;                     // line indices in the order they came
  bool repeatedLineDiffered = false;
  std::vector<intptr_t> fails;                     // SoFail codes in order
  bool readFailedWithout31 = false;                // a -1 from VwStreamRead with no SoFail 31
  bool failedAgainCleanly = true;                  // after -1, a further read is -1 with no line
  bool closeAnswered0 = true;
  int32_t restoreAnswer = 1;                       // VwStreamSeek's answer; 1: no restore made
  uint32_t reads = 0, seeks = 0, tells = 0;        // host stream calls made
  bool faultHit = false;                           // an armed failure was met
  uint32_t callocCalls = 0;                        // heap calls counted during VwLocalUp
  uint32_t dwBytesPerLine = 0, dwWidth = 0, dwHeight = 0, dwType = 0, dwMaxVal = 0;
  uint16_t wBits = 0;
  bool lineSizeOk = true;                          // every line as long as the raster header says
  // Bytes the stream had handed out when the open returned, and at each SoRasterLine: with
  // 1-byte reads these are exactly the bytes the decoder consumed.
  uint64_t consumedAtOpen = 0;
  std::vector<uint64_t> consumedAtLine;
  std::string Describe() const;
};

// Runs one document from VwAllocProc to VwFreeProc. Safe to call on many threads at once
// as long as no setup touches option 112 or the heap hook.
Outcome Decode(const std::vector<uint8_t>& file, const Plan& setup = {});

// True when `got` delivered only lines equal to those of `want` at the same index.
bool LinesAgree(const Outcome& got, const Outcome& want, std::string* why);

// Test data: small well-formed documents covering all six types.
struct Fixture {
  const char* name;
  std::vector<uint8_t> bytes;
};
const std::vector<Fixture>& Fixtures();

}  // namespace hard

#endif

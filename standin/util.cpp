// Stand-in for the host framework's utility library: the option service. Only option 112
// (the filter's input buffer in KiB) is known; it answers from a value the host program
// set, or from KF_HOST_OPTION_112 in the environment, and is "not available" otherwise.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "standin/host_control.h"

namespace {
std::atomic<int64_t> gOption112{-1};  // -1: not set by the program
thread_local uint32_t tCalls = 0;
thread_local KfOptionCall tLast{};

bool FromEnvironment(uint32_t* value) {
  const char* text = std::getenv("KF_HOST_OPTION_112");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (*end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}
}  // namespace

extern "C" {

int32_t UTGetGlobalOption(int32_t option, void* result, uint32_t* length, uint32_t size) {
  ++tCalls;
  tLast = KfOptionCall{option, length != nullptr ? *length : 0xFFFFFFFFu, size, 1};
  if (option != kOptionReaderKiB || result == nullptr || size < 4) return 1;
  uint32_t value = 0;
  int64_t set = gOption112.load();
  if (set >= 0) {
    value = static_cast<uint32_t>(set);
  } else if (!FromEnvironment(&value)) {
    return 1;
  }
  std::memcpy(result, &value, sizeof value);
  if (length != nullptr) *length = sizeof value;
  tLast.answer = 0;
  return 0;
}

void KfHostSetOption112(uint32_t kib) { gOption112.store(kib); }
void KfHostClearOption112(void) { gOption112.store(-1); }
uint32_t KfHostOptionCallCount(void) { return tCalls; }
KfOptionCall KfHostLastOptionCall(void) { return tLast; }

}  // extern "C"

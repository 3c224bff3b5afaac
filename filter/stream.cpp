// The document's stream operations: making its reader with the buffer size the host's
// option asks for, releasing it, and saving and restoring the resume point's offset.
// The reader does the buffer work; this is what the host sees of it.
#include <string.h>

#include "filter/filter.h"
#include "reader/reader.h"

namespace {
// Buffer size used when option 112 is not available, or asks for 2 GiB or more.
constexpr uint32_t kReaderDefaultSize = 2048;
constexpr uint32_t kReaderMaxKiB = 2097151;

uint32_t ReaderSizeFromOption() {
  uint8_t result[16] = {};
  uint32_t length = sizeof result;
  if (UTGetGlobalOption(kOptionReaderKiB, result, &length, sizeof result) != 0) return kReaderDefaultSize;
  uint32_t kib = 0;
  memcpy(&kib, result, sizeof kib);
  // nLeft counts the buffer as a signed 32-bit number: 2 GiB and more cannot be counted,
  // and such values fall back to the default like an unavailable option.
  return kib <= kReaderMaxKiB ? kib * 1024u : kReaderDefaultSize;
}
}  // namespace

KF_EXPORT void VwLocalUp(HostStream* stream, Reader** readerOut, Proc* proc) {
  // A Reader with nowhere to go could never be freed: none is made then.
  if (readerOut != nullptr) *readerOut = ReaderMake(stream, ReaderSizeFromOption());
  // A fresh Proc's slots are null. From here on every slot holds a routine (SODummy until
  // the host installs its own, which it does after this call), so that no call of a
  // routine needs a null test; a routine installed before this call is replaced.
  if (proc != nullptr) ResetRoutines(proc);
}

KF_EXPORT void VwLocalDown(Reader* reader, HostStream** streamOut) {
  HostStream* stream = ReaderFree(reader);
  if (streamOut != nullptr) *streamOut = stream;
}

// The resume point holds a 32-bit offset: the position is kept modulo 2^32.
KF_EXPORT int32_t VwStreamTell(void*, Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return -1;
  proc->data.save.dwPosition = static_cast<uint32_t>(ReaderTell(proc->data.pReader));
  return 0;
}

KF_EXPORT int32_t VwStreamSeek(void*, Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return -1;
  return ReaderSeek(proc->data.pReader, proc->data.save.dwPosition);
}

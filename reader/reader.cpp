// The reader: a buffer of dwSize bytes over the host's stream. A refill asks the host's
// control request which seek/tell pair to use, tells, seeks only when the stream stands
// elsewhere, and reads one whole buffer. Save and restore move within the buffer without
// a host call when they can.
#include "reader/reader.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr uint64_t k4GiB = 1ull << 32;

int16_t FailRefill(Reader* reader) {
  reader->dwFilled = 0;
  reader->nLeft = 0;
  return -1;
}
}  // namespace

int16_t ReaderFill(Reader* reader) {
  HostStream* stream = reader->pStream;
  reader->bDataEnded = 0;
  int32_t control = stream->pfnControl(stream, kStreamControlPairRequest, 0);
  uint64_t wanted = reader->qwBase + reader->dwFilled;
  bool wide = control == 0 && stream->pfnSeek64 != nullptr && stream->pfnTell64 != nullptr;
  reader->qwBase = wanted;
  if (wide) {
    uint64_t position = 0;
    stream->pfnTell64(stream, &position);
    if (position != wanted && stream->pfnSeek64(stream, 0, wanted) != 0) return FailRefill(reader);
  } else {
    // The 32-bit pair cannot name this offset; seeking to a cut offset would read the wrong
    // bytes as if they were right, so the refill fails instead.
    if (wanted >= k4GiB) return FailRefill(reader);
    uint32_t position = 0;
    stream->pfnTell(stream, &position);
    if (position != wanted && stream->pfnSeek(stream, 0, static_cast<uint32_t>(wanted)) != 0)
      return FailRefill(reader);
  }
  uint32_t got = 0;
  if (stream->pfnRead(stream, reader->pBuffer, reader->dwSize, &got) != 0) return FailRefill(reader);
  reader->dwFilled = got;
  if (got == 0) {
    reader->nLeft = 0;
    reader->bDataEnded = 1;
    return -1;
  }
  reader->nLeft = static_cast<int32_t>(got - 1);
  reader->pNext = reader->pBuffer + 1;
  return reader->pBuffer[0];
}

KF_EXPORT void VwLocalUp(HostStream* stream, Reader** readerOut, Proc* proc) {
  uint8_t result[16] = {};
  uint32_t length = sizeof result;
  uint32_t size = kReaderDefaultSize;
  if (UTGetGlobalOption(kOptionReaderKiB, result, &length, sizeof result) == 0) {
    uint32_t kib = 0;
    memcpy(&kib, result, sizeof kib);
    // nLeft counts the buffer as a signed 32-bit number: 2 GiB and more cannot be counted,
    // and such values fall back to the default like an unavailable option.
    if (kib <= kReaderMaxKiB) size = kib * 1024u;
  }
  Reader* reader = static_cast<Reader*>(calloc(1, sizeof(Reader)));
  if (reader != nullptr) {
    // One byte at least, so that a zero-byte buffer is never taken for a failed allocation.
    reader->pBuffer = static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1));
    if (reader->pBuffer == nullptr) {
      free(reader);
      reader = nullptr;
    } else {
      reader->pStream = stream;
      reader->dwSize = size;
    }
  }
  if (readerOut != nullptr) *readerOut = reader;
  if (proc != nullptr) ResetRoutines(proc);
}

KF_EXPORT void VwLocalDown(Reader* reader, HostStream** streamOut) {
  HostStream* stream = nullptr;
  if (reader != nullptr) {
    stream = reader->pStream;
    free(reader->pBuffer);
    free(reader);
  }
  if (streamOut != nullptr) *streamOut = stream;
}

KF_EXPORT int32_t VwStreamTell(void*, Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return -1;
  const Reader* reader = proc->data.pReader;
  proc->data.save.dwPosition =
      static_cast<uint32_t>(reader->qwBase) + reader->dwFilled - static_cast<uint32_t>(reader->nLeft);
  return 0;
}

KF_EXPORT int32_t VwStreamSeek(void*, Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return -1;
  Reader* reader = proc->data.pReader;
  uint64_t position = proc->data.save.dwPosition;
  if (position >= reader->qwBase && position < reader->qwBase + reader->dwFilled) {
    uint32_t into = static_cast<uint32_t>(position - reader->qwBase);
    reader->nLeft = static_cast<int32_t>(reader->dwFilled - into);
    reader->pNext = reader->pBuffer + into;
    return 0;
  }
  reader->nLeft = 0;
  reader->dwFilled = 0;
  reader->bDataEnded = 0;
  HostStream* stream = reader->pStream;
  int32_t answer = stream->pfnSeek(stream, 0, static_cast<uint32_t>(position));
  reader->qwBase = position;
  return answer == 0 ? 0 : -1;
}

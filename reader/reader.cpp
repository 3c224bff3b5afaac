// The reader: a buffer of dwSize bytes over the host's stream. A refill asks the host's
// control request which seek/tell pair to use, tells, seeks only when the stream stands
// elsewhere, and reads one whole buffer. A seek moves within the buffer without a host
// call when it can; else it goes through the host's 32-bit seek, and the refill after it
// takes the full offset from the host's 64-bit tell.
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
    // A tell that answers without writing leaves the sentinel: the position is not known.
    constexpr uint64_t kUntold = ~uint64_t{0};
    uint64_t position = kUntold;
    stream->pfnTell64(stream, &position);
    bool told = position != kUntold;
    if (!told) position = 0;
    if (reader->bBaseFromRestore != 0) {
      // The offset came from a restore through the 32-bit seek, so only its low 32 bits are
      // known: a host with files above 4 GiB went to the offset with those bits that it
      // meant, and a 64-bit seek to the 32-bit value would read from 4 GiB (or a multiple)
      // earlier. A position with the same low bits is that offset: go on from it. A
      // position from 4 GiB on with other bits means the restore's seek did not take (or the
      // stream moved since): reach the offset again the way the restore does, and so when
      // the tell says nothing (taking its silence for 0 would seek the 32-bit value through
      // the 64-bit pair, 4 GiB early). Below 4 GiB the 32-bit value is the offset itself.
      // Past 4 GiB from the restore's low value, with a tell that says nothing, no seek can
      // be known to reach the right bytes: the refill fails rather than guess.
      if (!told) {
        if (wanted >= k4GiB) return FailRefill(reader);
        if (stream->pfnSeek(stream, 0, static_cast<uint32_t>(wanted)) != 0) return FailRefill(reader);
        position = wanted;
      } else if (static_cast<uint32_t>(position) == static_cast<uint32_t>(wanted)) {
        wanted = position;
        reader->qwBase = position;
        reader->bBaseFromRestore = 0;
      } else if (position >= k4GiB) {
        if (stream->pfnSeek(stream, 0, static_cast<uint32_t>(wanted)) != 0) return FailRefill(reader);
        position = wanted;  // there now, in the low bits the next refill checks again
      } else {
        reader->bBaseFromRestore = 0;
      }
    }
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

Reader* ReaderMake(HostStream* stream, uint32_t size) {
  Reader* reader = static_cast<Reader*>(calloc(1, sizeof(Reader)));
  if (reader == nullptr) return nullptr;
  // One byte at least, so that a zero-byte buffer is never taken for a failed allocation.
  reader->pBuffer = static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1));
  if (reader->pBuffer == nullptr) {
    free(reader);
    return nullptr;
  }
  reader->pStream = stream;
  reader->dwSize = size;
  return reader;
}

HostStream* ReaderFree(Reader* reader) {
  if (reader == nullptr) return nullptr;
  HostStream* stream = reader->pStream;
  free(reader->pBuffer);
  free(reader);
  return stream;
}

uint64_t ReaderTell(const Reader* reader) {
  return reader->qwBase + reader->dwFilled - static_cast<uint32_t>(reader->nLeft);
}

int32_t ReaderSeek(Reader* reader, uint64_t position) {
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
  reader->qwBase = static_cast<uint32_t>(position);
  reader->bBaseFromRestore = 1;
  return answer == 0 ? 0 : -1;
}

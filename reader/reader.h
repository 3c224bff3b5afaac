// The buffered reader over the host's HostStream: one document's input buffer, the inline
// byte fetch the decoder expands at every fetch site, the view of the buffered bytes that
// the bulk decoders take from, and making, releasing, telling and moving it. It stands on
// host/ alone; filter/ builds the document's entry points on it and pbm/ reads from it.
#ifndef KF_READER_READER_H
#define KF_READER_READER_H

#include <stdint.h>

#include "host/host.h"

struct Reader {
  int32_t nLeft;          // buffer bytes not yet fetched; a fetch decrements first, refills below 0
  uint32_t dwFilled;      // bytes the last read delivered; 0 after end of data, a failure or a far restore
  uint64_t qwBase;        // stream offset of the buffer's first byte
  const uint8_t* pNext;   // next byte to fetch; read only while nLeft > 0
  HostStream* pStream;    // the host's I/O object, never closed here
  uint8_t* pBuffer;       // dwSize bytes from the general heap
  uint32_t dwSize;        // capacity, and the count asked of every read
  uint8_t bDataEnded;     // the last refill met a true end of the data (read answered 0 bytes);
                          // a failed operation leaves it 0. Lets a raster number end at the
                          // end of the data while a failed read still counts as an error.
  uint8_t bBaseFromRestore;  // qwBase came from a restore, which names an offset by its low
                             // 32 bits only: the next refill on the 64-bit pair takes the
                             // full offset from the host's 64-bit tell (see ReaderFill).
};

// Refills the buffer at the offset right after the last read; answers the first new byte
// or -1. Internal: reached only from ReaderGetByte when the buffer is used up.
__attribute__((visibility("hidden"), noinline)) int16_t ReaderFill(Reader* reader);

// The byte fetch: 0..255, or -1 when no byte can be had (end of data or a failed host call).
static inline __attribute__((always_inline)) int16_t ReaderGetByte(Reader* reader) {
  if (__builtin_expect(--reader->nLeft < 0, 0)) return ReaderFill(reader);
  return *reader->pNext++;
}

// Bytes in the buffer not yet fetched, from pNext on. nLeft is below 0 only between a
// fetch that found the buffer used up and the refill it makes; that counts as none.
static inline uint32_t BufferedBytes(const Reader* reader) {
  return reader->nLeft > 0 ? static_cast<uint32_t>(reader->nLeft) : 0;
}

// Takes `bytes` (at most BufferedBytes) from the buffer at once, as that many fetches would.
static inline void Consume(Reader* reader, uint32_t bytes) {
  reader->pNext += bytes;
  reader->nLeft -= static_cast<int32_t>(bytes);
}

// A reader with an empty buffer of `size` bytes over `stream`; no stream call is made.
// Null when the heap has no room.
Reader* ReaderMake(HostStream* stream, uint32_t size);
// Gives the buffer and the record back; answers the stream, or null for no reader.
HostStream* ReaderFree(Reader* reader);
// Stream offset of the byte the next fetch yields.
uint64_t ReaderTell(const Reader* reader);
// Moves the next fetch to `position`: within the buffer without a host call, else through
// the stream's 32-bit seek, the buffer emptied. 0 on success, -1 when the seek failed.
// Outside the buffer only the low 32 bits of `position` reach the host, whose seek chooses
// which offset with those bits it goes to; the next refill learns which.
int32_t ReaderSeek(Reader* reader, uint64_t position);

#endif

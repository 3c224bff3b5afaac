// The buffered reader over the host's HostStream: one document's input buffer, the inline
// byte fetch the decoder expands at every fetch site, and the entry points that make,
// release, save and restore it. pbm/ and filter/ use this; the reader uses no decoder code.
#ifndef KF_READER_READER_H
#define KF_READER_READER_H

#include <stdint.h>

#include "filter/filter.h"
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
};

// Refills the buffer at the offset right after the last read; answers the first new byte
// or -1. Internal: reached only from ReaderGetByte when the buffer is used up.
__attribute__((visibility("hidden"), noinline)) int16_t ReaderFill(Reader* reader);

// The byte fetch: 0..255, or -1 when no byte can be had (end of data or a failed host call).
static inline __attribute__((always_inline)) int16_t ReaderGetByte(Reader* reader) {
  if (__builtin_expect(--reader->nLeft < 0, 0)) return ReaderFill(reader);
  return *reader->pNext++;
}

KF_EXPORT void VwLocalUp(HostStream* stream, Reader** readerOut, Proc* proc);
KF_EXPORT void VwLocalDown(Reader* reader, HostStream** streamOut);
KF_EXPORT int32_t VwStreamTell(void* unused, Proc* proc);
KF_EXPORT int32_t VwStreamSeek(void* unused, Proc* proc);

// Buffer size used when option 112 is not available, or asks for 2 GiB or more.
enum : uint32_t { kReaderDefaultSize = 2048, kReaderMaxKiB = 2097151 };

#endif

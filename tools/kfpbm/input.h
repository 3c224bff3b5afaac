// The input of one document: a file, or a stream (standard input, a named pipe, process
// substitution, a device), behind the HostStream the module reads through. Files are read
// with pread at the input's own offset, so files of any size work and nothing else in the
// process moves it. A stream is read on demand, only as far as someone reads it, and what
// it gave is kept in an unnamed temporary file, so that every seek the module asks for,
// backward included, can be honoured.
#ifndef KFPBM_INPUT_H
#define KFPBM_INPUT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/host.h"

namespace kfpbm {

// Thrown when an input cannot be opened; what() is the user's message without the name.
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sees every span of the document the module reads, as it is read: what watches the
// raster (departures.h) takes it from there instead of reading the input again.
class ReadTap {
 public:
  virtual ~ReadTap() = default;
  virtual void Bytes(uint64_t offset, const uint8_t* bytes, size_t n) = 0;
};

class Input {
 public:
  // `path` "-" is standard input. `bytesRead`, when set, is advanced by every read (for
  // the progress display). A named pipe is opened without waiting for a writer.
  static std::unique_ptr<Input> Open(const std::string& path,
                                     std::atomic<uint64_t>* bytesRead = nullptr);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  HostStream* stream() { return &state_.hs; }
  // True for a stream, whose size is known only once it has ended.
  bool streamed() const { return state_.source >= 0; }
  // Bytes of the document: a file's size, or what a stream has given so far.
  uint64_t size() const { return state_.size; }
  // How many bytes of data the document holds from `offset` on, counting no further than
  // `enough`: of a file, only its data (SEEK_DATA, SEEK_HOLE), not the holes a sparse file
  // reads as zeros, or its size where the file system cannot tell; a stream is read (and
  // kept) until it holds offset + enough bytes or ends.
  uint64_t DataFrom(uint64_t offset, uint64_t enough) const;
  // Copies up to n bytes from `offset` without moving the stream; answers the count, 0 at
  // the end of the data (or of a stream's limit, see pastHeaderLimit), and -1 when a read
  // or the copy failed (readError says why). On a stream it waits for at least one byte
  // there unless the stream has ended.
  int64_t PeekAt(uint64_t offset, uint8_t* buffer, size_t n) const;
  // The offset in the document of a position the module told in 32 bits (VwStreamTell):
  // the nearest one at or below where the stream now reads, since the module's unread
  // buffer lies below that.
  uint64_t OffsetOfTell(uint32_t told) const;
  // errno of the first failed read, 0 if none failed; keepFailed() when it was the copy of
  // a stream that could not be written rather than the input that could not be read. A
  // failure stays: every later read fails too, so that no failed read passes for the end
  // of the data.
  int readError() const { return state_.readError; }
  bool keepFailed() const { return state_.keepFailed; }
  // A stream is read at most kStreamHeaderBytes until its header is known to be complete
  // (the module asks for its line buffer, or the open succeeds), and at most that far past
  // the end of an image until the next image's header is: endless whitespace or comments
  // from a pipe are not kept until the disk is full.
  static constexpr uint64_t kStreamHeaderBytes = 16 << 20;
  void HeaderComplete() const { state_.headerLimit = 0; }
  void HeaderFrom(uint64_t offset) const;
  bool pastHeaderLimit() const { return state_.pastHeaderLimit; }
  // Every read of the module from now on is shown to `tap` (null: to none); where the
  // module will read next, so that what it read before is known.
  void Tap(ReadTap* tap) const { state_.tap = tap; }
  uint64_t readOffset() const { return state_.pos; }

  // The record the module holds a pointer to: the HostStream comes first, so the
  // operations get back to the rest of it from the pointer they are called with.
  struct State {
    HostStream hs;
    int fd = -1;          // what reads come from: the file, or a stream's temporary copy
    int source = -1;      // a stream's own descriptor; -1 for a file
    bool ended = false;   // the stream gave its last byte
    uint64_t start = 0;   // where the document begins in the file (standard input may not be at 0)
    uint64_t size = 0;    // bytes of the document (of a stream: kept so far)
    uint64_t pos = 0;     // offset of the next read, from the start of the document
    // The module's 32-bit restore names only the low 32 bits of an offset. A restore is
    // taken to the nearest offset with those bits, and from then on the positions the
    // module sees run `bias` (a multiple of 4 GiB) below the real ones, so that its own
    // bookkeeping, which now holds the 32-bit value, stays consistent.
    uint64_t bias = 0;
    int readError = 0;
    bool keepFailed = false;
    uint64_t headerLimit = 0;  // a stream read no further than this (0: no limit)
    bool pastHeaderLimit = false;
    std::atomic<uint64_t>* bytesRead = nullptr;
    ReadTap* tap = nullptr;
  };

 private:
  Input() = default;
  mutable State state_;  // reading a stream on demand changes what is kept, not what it holds
  bool ownsFd_ = false;
};

}  // namespace kfpbm

#endif

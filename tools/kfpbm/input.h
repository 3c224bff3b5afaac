// The input of one document: a file, or standard input, behind the HostStream the module
// reads through. It reads with pread at its own offset, so files of any size work and
// nothing else in the process moves it. Standard input that is not a regular file (a
// pipe, a terminal) is first copied to an unnamed temporary file, so that every seek the
// module asks for, backward included, can be honoured.
#ifndef KFPBM_INPUT_H
#define KFPBM_INPUT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host.h"

namespace kfpbm {

// Thrown when an input cannot be opened; what() is the user's message without the name.
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Input {
 public:
  // `path` "-" is standard input. `bytesRead`, when set, is advanced by every read (for
  // the progress display).
  static std::unique_ptr<Input> Open(const std::string& path,
                                     std::atomic<uint64_t>* bytesRead = nullptr);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  HostStream* stream() { return &state_.hs; }
  uint64_t size() const { return state_.size; }
  // Copies up to n bytes from `offset` without moving the stream; answers the count.
  size_t PeekAt(uint64_t offset, uint8_t* buffer, size_t n) const;
  // errno of the last failed read, 0 if none failed.
  int readError() const { return state_.readError; }

  // The record the module holds a pointer to: the HostStream comes first, so the
  // operations get back to the rest of it from the pointer they are called with.
  struct State {
    HostStream hs;
    int fd = -1;
    uint64_t start = 0;  // where the document begins in the file (standard input may not be at 0)
    uint64_t size = 0;   // bytes of the document
    uint64_t pos = 0;    // offset of the next read, from the start of the document
    // The module's 32-bit restore names only the low 32 bits of an offset. A restore is
    // taken to the nearest offset with those bits, and from then on the positions the
    // module sees run `bias` (a multiple of 4 GiB) below the real ones, so that its own
    // bookkeeping, which now holds the 32-bit value, stays consistent.
    uint64_t bias = 0;
    int readError = 0;
    // For the tests of the resume check only: KFPBM_TEST_SEEK_SKEW=N makes every 32-bit
    // restore land N bytes after the offset asked for while the stream still reports that
    // offset: a fault the resume check has to catch.
    int64_t seekSkew = 0;
    std::atomic<uint64_t>* bytesRead = nullptr;
  };

 private:
  Input() = default;
  State state_;
  bool ownsFd_ = false;
};

}  // namespace kfpbm

#endif

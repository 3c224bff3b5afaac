// The memory kfpbm lends the filter for one document. Every decoded byte of a line takes
// at least one byte of input, whatever the type, so no line of a decodable image needs a
// buffer larger than its whole input: an allocation beyond the input's size (plus a small
// allowance for the filter's own records) is refused before any memory is taken. A stream
// is read (and kept) as far as the request needs to be judged, no further. --max-memory
// replaces the rule by a fixed cap.
#ifndef KFPBM_BOUND_H
#define KFPBM_BOUND_H

#include <cstdint>
#include <string>

namespace kfpbm {

class Input;

// Bytes granted beyond the input's size: room for the filter's per-document record.
constexpr uint64_t kMemoryAllowance = 64 * 1024;

// While it lives, every host allocation the filter makes on this thread is judged here,
// and so is every block that kfpbm itself makes for the document's lines on this thread
// (Allows, Require): no block beyond the data the input holds from the raster's start on,
// plus the allowance, or beyond --max-memory. Bounds nest: while a second one lives on the
// same thread a block must pass both (the one that refuses it records the refusal), and
// when it goes the first judges alone again.
class MemoryBound {
 public:
  // maxMemory 0: the input's size rule.
  MemoryBound(const Input& input, uint64_t maxMemory);
  ~MemoryBound();
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

  // Where the raster of the image being opened begins: the data before it (the header,
  // earlier images) justifies no line.
  void RasterFrom(uint64_t offset) { from_ = offset; }

  bool refused() const { return refusedSize_ != 0; }
  uint64_t refusedSize() const { return refusedSize_; }  // the first block refused
  // When the rule refused it: the data the input held from the raster's start on, and
  // whether that was less than its bytes (a sparse file's holes do not count).
  uint64_t refusedData() const { return refusedData_; }
  bool refusedHoles() const { return refusedHoles_; }

  // Whether a block of `bytes` passes the bound of the document decoded on this thread;
  // true when none is.
  static bool Allows(uint64_t bytes);
  // Throws std::runtime_error with the refusal in words when Allows(bytes) is false;
  // `what` names the block ("kfpbm's PNG rows").
  static void Require(uint64_t bytes, const std::string& what);

 private:
  static int Gate(uint32_t size, void* self);
  bool Judge(uint64_t size);
  // The innermost bound of this one's chain that refuses `size`; null when all allow it.
  MemoryBound* Refuser(uint64_t size);
  void NoteRefusal(uint64_t size);
  std::string RefusalOf(uint64_t size, const std::string& what) const;
  const Input& input_;
  uint64_t maxMemory_;
  uint64_t from_ = 0;
  uint64_t refusedSize_ = 0;
  uint64_t refusedData_ = 0;
  bool refusedHoles_ = false;
  MemoryBound* outer_;  // the bound that was the thread's before this one, also obeyed
};

// Parses a size such as 1048576, 512K, 64M, 2G (K, M, G, T in units of 1024, with or
// without a trailing "iB" or "B"); throws std::invalid_argument otherwise.
uint64_t ParseSize(const std::string& text);
// "4294967295 bytes (4.0 GiB)", or "24 bytes".
std::string ShowBytes(uint64_t n);

}  // namespace kfpbm

#endif

/*
 * Decides whether a block of memory may be taken while a document is decoded, and words the
 * refusal when it may not. Constructing a bound installs Gate as the host's allocation gate and
 * links the bound to the thread's previous one. Gate, Allows and Require all walk that chain
 * through Refuser, which asks Judge of one bound after another, innermost first. Only Gate records
 * a refusal; Allows just answers and Require throws. The size helpers at the end turn size text
 * into bytes and bytes into text.
 */
#include "kfpbm/bound.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "kfpbm/input.h"
#include "standin/host_control.h"

namespace kfpbm {

namespace {
thread_local MemoryBound* tBound = nullptr;
}  // namespace

MemoryBound::MemoryBound(const Input& input, uint64_t maxMemory)
    : input_(input), maxMemory_(maxMemory), outer_(tBound) {
  KfHostSetAllocGate(&MemoryBound::Gate, this);
  tBound = this;
}

// Bounds must end in the reverse order of their construction, on the same thread, since this puts
// outer_ back as both the thread's bound and the gate's context.
MemoryBound::~MemoryBound() {
  tBound = outer_;
  if (outer_ != nullptr) KfHostSetAllocGate(&MemoryBound::Gate, outer_);
  else KfHostSetAllocGate(nullptr, nullptr);
}

bool MemoryBound::Judge(uint64_t size) {
  if (maxMemory_ != 0) return size <= maxMemory_;
  if (size <= kMemoryAllowance) return true;
  // Cannot wrap, as smaller sizes have already returned: a block of 70000 leaves 4464 bytes that
  // the input must hold from from_ on.
  uint64_t need = size - kMemoryAllowance;
  return input_.DataFrom(from_, need) >= need;
}

MemoryBound* MemoryBound::Refuser(uint64_t size) {
  for (MemoryBound* bound = this; bound != nullptr; bound = bound->outer_)
    if (!bound->Judge(size)) return bound;
  return nullptr;
}

void MemoryBound::NoteRefusal(uint64_t size) {
  // Zero marks no refusal yet, so later refusals leave the first one's figures alone.
  if (refusedSize_ != 0) return;
  refusedSize_ = size;
  if (maxMemory_ == 0) {
    // The unsigned subtraction would wrap to a huge count if from_ lay past the input's end.
    uint64_t bytes = input_.size() > from_ ? input_.size() - from_ : 0;
    refusedData_ = input_.DataFrom(from_, bytes);
    refusedHoles_ = refusedData_ < bytes;
  }
}

int MemoryBound::Gate(uint32_t size, void* context) {
  auto* self = static_cast<MemoryBound*>(context);
  if (size > kMemoryAllowance) self->input_.HeaderComplete();  // the line buffer: past the header
  MemoryBound* refuser = self->Refuser(size);
  if (refuser != nullptr) refuser->NoteRefusal(size);
  return refuser == nullptr ? 1 : 0;
}

bool MemoryBound::Allows(uint64_t bytes) { return tBound == nullptr || tBound->Refuser(bytes) == nullptr; }

std::string MemoryBound::RefusalOf(uint64_t size, const std::string& what) const {
  if (maxMemory_ != 0)
    return fmt::format("refused: {} need a block of {}, more than --max-memory allows ({})", what,
                       ShowBytes(size), ShowBytes(maxMemory_));
  uint64_t bytes = input_.size() > from_ ? input_.size() - from_ : 0;
  return fmt::format("refused: {} need a block of {}, and no line can need more bytes than the "
                     "input holds from the start of its raster ({}); --max-memory sets another "
                     "bound", what, ShowBytes(size), ShowBytes(input_.DataFrom(from_, bytes)));
}

void MemoryBound::Require(uint64_t bytes, const std::string& what) {
  if (Allows(bytes)) return;
  throw std::runtime_error(tBound->Refuser(bytes)->RefusalOf(bytes, what));
}

uint64_t ParseSize(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  std::string unit;
  for (size_t i = at; i < text.size(); ++i)
    unit += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  if (unit.size() > 1 && (unit.substr(1) == "IB" || unit.substr(1) == "B"))
    unit.resize(1);
  else if (unit == "B")
    unit.clear();
  int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30
                                 : unit == "T" ? 40 : -1;
  // A number of at most fifteen digits stays below 2^64, so stoull cannot overflow.
  if (at == 0 || at > 15 || shift < 0)
    throw std::invalid_argument(fmt::format(
        "{} is not a size: give bytes, or a number with K, M, G or T (such as 64M)", text));
  uint64_t n = std::stoull(text.substr(0, at));
  // Shifting back exposes lost high bits: 16777216T is 2^24 shifted by 40, which wraps to 0 and is
  // refused.
  if (n == 0 || (n << shift) >> shift != n)
    throw std::invalid_argument(fmt::format("{} is not a usable size", text));
  return n << shift;
}

std::string ShowBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} {}", n, n == 1 ? "byte" : "bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{} bytes ({:.1f} {})", n, v, units[u]);
}

}  // namespace kfpbm

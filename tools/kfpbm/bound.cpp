#include "kfpbm/bound.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "kfpbm/input.h"
#include "standin/host_control.h"

namespace kfpbm {

MemoryBound::MemoryBound(const Input& input, uint64_t maxMemory)
    : input_(input), maxMemory_(maxMemory) {
  KfHostSetAllocGate(&MemoryBound::Gate, this);
}

MemoryBound::~MemoryBound() { KfHostSetAllocGate(nullptr, nullptr); }

int MemoryBound::Gate(uint32_t size, void* context) {
  auto* self = static_cast<MemoryBound*>(context);
  if (size > kMemoryAllowance) self->input_.HeaderComplete();  // the line buffer: past the header
  bool ok = self->maxMemory_ != 0
                ? size <= self->maxMemory_
                : size <= kMemoryAllowance || self->input_.Holds(size - kMemoryAllowance);
  if (!ok && self->refusedSize_ == 0) self->refusedSize_ = size;
  return ok ? 1 : 0;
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
  if (at == 0 || at > 15 || shift < 0)
    throw std::invalid_argument(fmt::format(
        "{} is not a size: give bytes, or a number with K, M, G or T (such as 64M)", text));
  uint64_t n = std::stoull(text.substr(0, at));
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

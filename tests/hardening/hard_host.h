// The hardening suites' host: the kit's whole-document driver with one more fault, a heap
// allocation that fails during VwLocalUp, and the small well-formed documents of all six
// types that every suite runs. Each suite compares runs under faults against a run with none.
#ifndef KF_TESTS_HARDENING_HARD_HOST_H
#define KF_TESTS_HARDENING_HARD_HOST_H

#include <cstdint>
#include <vector>

#include "tests/support/harness.h"

namespace hard {

using kit::End;
using kit::LinesAgree;
using kit::Name;

struct Plan : kit::Plan {
  uint32_t failCallocAt = 0;  // heap, during VwLocalUp only (see calloc_hook.h)
};

struct Outcome : kit::Outcome {
  uint32_t callocCalls = 0;  // heap calls counted during VwLocalUp, when failCallocAt is set
};

// kit::RunDocument on the tests' module. Safe to call on many threads at once as long as
// no plan touches option 112, the memory service or the heap hook.
Outcome Decode(const std::vector<uint8_t>& file, const Plan& plan = {});

// Test data: small well-formed documents covering all six types.
struct Fixture {
  const char* name;
  std::vector<uint8_t> bytes;
};
const std::vector<Fixture>& Fixtures();

}  // namespace hard

#endif

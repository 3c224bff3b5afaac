// Prints the names of the module's kernel sets, one a line, in the table's order: ctest
// runs the per-set suites from this list (tests/CMakeLists.txt), so that the names are
// written once, in the table. Built from the kernel sources themselves.
#include <cstdio>

#include "pbm/kernels.h"

int main() {
  pbm::KernelSets all = pbm::AllKernelSets();
  for (uint32_t k = 0; k < all.count; ++k)
    if (std::printf("%s\n", all.sets[k]->name) < 0) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

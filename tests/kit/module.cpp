// Loading the module once per process, and the memory service's call log.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "tests/kit/kit.h"

namespace kit {

namespace {
// Opens a module, fills its entry table through VwGetRtns and looks up its helpers by name. Each
// failed step prints its reason and aborts, so callers receive only a filled Module.
void* LookUp(void* handle, const char* name) { return dlsym(handle, name); }
}  // namespace

const Module& LoadAnotherModule(const std::string& path) {
  Module* m = new Module;
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps this
  // module's symbols from resolving those of libraries loaded later.
  m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m->handle == nullptr) {
    std::fprintf(stderr, "cannot load the module %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(m->handle, "VwGetRtns"));
  if (getRtns == nullptr || !VwLoadEntries(getRtns, m)) {
    std::fprintf(stderr, "%s has no usable entry table\n", path.c_str());
    std::abort();
  }
  if (!VwLoadHelpers(&LookUp, m->handle, &m->helpers)) {
    std::fprintf(stderr, "%s lacks one of the eight exported helpers\n", path.c_str());
    std::abort();
  }
  return *m;
}

const Module& LoadModule(const std::string& path) {
  // Initialised once, even with several threads calling; the path of later calls is ignored.
  static const Module& module = LoadAnotherModule(path);
  return module;
}

void* Module::Symbol(const char* name) const { return dlsym(handle, name); }

std::vector<KfHostCall> HostCalls() {
  std::vector<KfHostCall> calls;
  KfHostCall call;
  for (uint32_t k = 0; KfHostCallAt(k, &call); ++k) calls.push_back(call);
  return calls;
}

}  // namespace kit

/* placement [-p LIBRARY]... MODULE: the host side of the guide's "where the module may
   live". Opens each LIBRARY with RTLD_LOCAL, then the module, and drives it as far as
   every host service it imports (a Proc made and freed, a Reader made and given back);
   prints "loaded", or dlerror() when an open fails. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "host/host.h"

int main(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && strcmp(argv[i], "-p") == 0; i += 2) {
    if (dlopen(argv[i + 1], RTLD_NOW | RTLD_LOCAL) == NULL) {
      printf("%s\n", dlerror());
      return 1;
    }
  }
  if (i + 1 != argc) return 2;
  void* module = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    printf("%s\n", dlerror());
    return 1;
  }
  void* symbol = dlsym(module, "VwGetRtns");
  VwGetRtnsFn getRtns;
  memcpy(&getRtns, &symbol, sizeof getRtns);
  VwEntries vw;
  if (!VwLoadEntries(getRtns, &vw)) {
    printf("no entry table\n");
    return 1;
  }
  struct Proc* proc = vw.AllocProc(); /* SYSNativeAlloc, SYSNativeLock */
  if (proc == NULL) {
    printf("no Proc\n");
    return 1;
  }
  HostStream stream;
  memset(&stream, 0, sizeof stream);
  struct Reader* reader = NULL;
  vw.LocalUp(&stream, &reader, proc); /* UTGetGlobalOption; no stream call */
  HostStream* back = NULL;
  vw.LocalDown(reader, &back);
  vw.FreeProc(proc);                  /* SYSNativeUnlock, SYSNativeFree */
  printf(reader != NULL ? "loaded\n" : "no Reader\n");
  return reader != NULL ? 0 : 1;
}

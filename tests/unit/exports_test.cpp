// The module as a file: its dynamic symbol table must hold exactly the interface and
// nothing else, its dynamic section must name the two host libraries and find them beside
// itself, and it must load from anywhere with no library path set.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

// KF_INSTRUMENTED: a build with coverage instrumentation (scripts/coverage), whose runtime
// the module references like a sanitizer's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KF_INSTRUMENTED)
#define KF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer) || \
    __has_feature(thread_sanitizer)
#define KF_SANITIZED 1
#endif
#endif
#ifndef KF_SANITIZED
#define KF_SANITIZED 0
#endif

namespace {

struct Symbol {
  unsigned type;  // STT_*
  unsigned bind;  // STB_*
  uint64_t size;
  bool defined;
};

// A minimal reader of a 64-bit little-endian ELF file: the dynamic symbols, the entries of
// the dynamic section and the program interpreter.
struct Elf {
  std::vector<uint8_t> file;
  std::map<std::string, Symbol> symbols;
  std::vector<std::pair<int64_t, std::string>> dynamic;  // string-valued tags only
  std::string interpreter;
  std::string error;

  template <typename T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (offset > file.size() || count * sizeof(T) > file.size() - offset) return nullptr;
    return reinterpret_cast<const T*>(file.data() + offset);
  }
  std::string Str(const Elf64_Shdr& table, uint64_t index) const {
    if (index >= table.sh_size) return "";
    const char* at = reinterpret_cast<const char*>(file.data() + table.sh_offset + index);
    return std::string(at, strnlen(at, table.sh_size - index));
  }

  explicit Elf(const std::string& path) : file(ReadFile(path)) {
    const auto* eh = At<Elf64_Ehdr>(0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_ident[EI_DATA] != ELFDATA2LSB) {
      error = "not a 64-bit little-endian ELF file: " + path;
      return;
    }
    const auto* ph = At<Elf64_Phdr>(eh->e_phoff, eh->e_phnum);
    for (int k = 0; ph != nullptr && k < eh->e_phnum; ++k)
      if (ph[k].p_type == PT_INTERP && At<char>(ph[k].p_offset, ph[k].p_filesz) != nullptr)
        interpreter = std::string(At<char>(ph[k].p_offset), strnlen(At<char>(ph[k].p_offset), ph[k].p_filesz));
    const auto* sh = At<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (sh == nullptr) {
      error = "no section headers";
      return;
    }
    for (int k = 0; k < eh->e_shnum; ++k) {
      const Elf64_Shdr& s = sh[k];
      if (s.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strings = sh[s.sh_link];
      if (s.sh_type == SHT_DYNSYM) {
        const auto* sym = At<Elf64_Sym>(s.sh_offset, s.sh_size / sizeof(Elf64_Sym));
        for (uint64_t j = 1; sym != nullptr && j < s.sh_size / sizeof(Elf64_Sym); ++j)
          symbols[Str(strings, sym[j].st_name)] =
              Symbol{static_cast<unsigned>(ELF64_ST_TYPE(sym[j].st_info)),
                     static_cast<unsigned>(ELF64_ST_BIND(sym[j].st_info)), sym[j].st_size,
                     sym[j].st_shndx != SHN_UNDEF};
      } else if (s.sh_type == SHT_DYNAMIC) {
        const auto* dyn = At<Elf64_Dyn>(s.sh_offset, s.sh_size / sizeof(Elf64_Dyn));
        for (uint64_t j = 0; dyn != nullptr && j < s.sh_size / sizeof(Elf64_Dyn); ++j) {
          int64_t tag = dyn[j].d_tag;
          if (tag == DT_NULL) break;
          if (tag == DT_NEEDED || tag == DT_RUNPATH || tag == DT_RPATH || tag == DT_SONAME)
            dynamic.emplace_back(tag, Str(strings, dyn[j].d_un.d_val));
        }
      }
    }
  }
  std::vector<std::string> Values(int64_t tag) const {
    std::vector<std::string> out;
    for (const auto& [t, v] : dynamic)
      if (t == tag) out.push_back(v);
    return out;
  }
};

const std::set<std::string> kFunctions = {
    "VwGetRtns",      "VwStreamOpen",       "VwStreamSection",      "VwStreamRead",
    "VwStreamTell",   "VwStreamSeek",       "VwStreamClose",        "VwGetInfo",
    "VwGetData",      "VwSetData",          "VwLocalUp",            "VwLocalDown",
    "VwAllocProc",    "VwFreeProc",         "VwSetUser",            "VwSetSoRtn",
    "VwStreamReadRecord", "VwDoSpecial",    "VwGetSectionDataFunc", "VwSetSectionDataFunc",
    "SODummy",        "GetPbmHeader",       "iGetFirstNonWS",       "dwGetInt",
    "dwGetPixel",     "dwCalcBytesPerLine", "InitProcData",         "InitSaveData",
};
const std::map<std::string, uint64_t> kData = {{"PbmOverlayId", 108}, {"version", 8}};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

TEST(Exports, DynamicSymbolTableIsExactlyTheInterface) {
  Elf elf(ModulePath());
  ASSERT_TRUE(elf.error.empty()) << elf.error;
  ASSERT_EQ(kFunctions.size(), 28u);
  std::vector<std::string> extra, missing;
  for (const auto& [name, sym] : elf.symbols) {
    // Local symbols are no exports; the AArch64 linker keeps two section symbols there.
    if (!sym.defined || sym.bind == STB_LOCAL) continue;
    if (kFunctions.count(name) != 0) {
      EXPECT_EQ(sym.type, unsigned{STT_FUNC}) << name << " is not a function";
      EXPECT_EQ(sym.bind, unsigned{STB_GLOBAL}) << name;
    } else if (kData.count(name) != 0) {
      EXPECT_EQ(sym.type, unsigned{STT_OBJECT}) << name << " is not a data object";
      // AddressSanitizer counts the red zone after a global in its symbol size.
      if (KF_SANITIZED) {
        EXPECT_GE(sym.size, kData.at(name)) << name;
      } else {
        EXPECT_EQ(sym.size, kData.at(name)) << name;
      }
      EXPECT_EQ(sym.bind, unsigned{STB_GLOBAL}) << name;
    } else {
      extra.push_back(name);
    }
  }
  for (const std::string& name : kFunctions)
    if (elf.symbols.count(name) == 0 || !elf.symbols[name].defined) missing.push_back(name);
  for (const auto& [name, size] : kData)
    if (elf.symbols.count(name) == 0 || !elf.symbols[name].defined) missing.push_back(name);
  EXPECT_TRUE(extra.empty()) << "exported but not part of the interface: " << Joined(extra);
  EXPECT_TRUE(missing.empty()) << "part of the interface but not exported: " << Joined(missing);
  // And the loader agrees: every name resolves in the loaded module, the refill does not.
  for (const std::string& name : kFunctions) EXPECT_NE(M().Symbol(name.c_str()), nullptr) << name;
  EXPECT_EQ(M().Symbol("ReaderFill"), nullptr);
}

TEST(Exports, NoCxxRuntimeIsReferenced) {
  if (KF_SANITIZED) GTEST_SKIP() << "sanitizer or coverage instrumentation brings in runtime references";
  Elf elf(ModulePath());
  ASSERT_TRUE(elf.error.empty()) << elf.error;
  for (const auto& [name, sym] : elf.symbols) {
    if (sym.defined) continue;
    bool cxx = name.rfind("_Z", 0) == 0 || name.rfind("__gxx_personality", 0) == 0 ||
               (name.rfind("__cxa_", 0) == 0 && name != "__cxa_finalize") ||
               name.rfind("_Unwind_", 0) == 0;
    EXPECT_FALSE(cxx) << "references " << name;
  }
  for (const std::string& needed : elf.Values(DT_NEEDED))
    EXPECT_EQ(needed.find("stdc++"), std::string::npos) << "needs " << needed;
}

TEST(Exports, NeedsBothHostLibrariesFoundBesideItself) {
  Elf elf(ModulePath());
  ASSERT_TRUE(elf.error.empty()) << elf.error;
  std::vector<std::string> needed = elf.Values(DT_NEEDED);
  for (const char* lib : {"libkfhostcore.so", "libkfhostutil.so"})
    EXPECT_NE(std::find(needed.begin(), needed.end(), lib), needed.end())
        << "no DT_NEEDED on " << lib << " (has " << Joined(needed) << ")";
  // Nothing else but libc: no C++ runtime, no libm, and no libgcc_s, which a 128-bit
  // division would call into. Sanitized builds may name their runtimes as well.
  if (!KF_SANITIZED) {
    EXPECT_EQ(std::set<std::string>(needed.begin(), needed.end()),
              (std::set<std::string>{"libkfhostcore.so", "libkfhostutil.so", "libc.so.6"}))
        << "needs " << Joined(needed);
  }
  EXPECT_EQ(elf.Values(DT_RUNPATH), std::vector<std::string>{"$ORIGIN"});
  EXPECT_TRUE(elf.Values(DT_RPATH).empty()) << "RPATH " << Joined(elf.Values(DT_RPATH));
  // The host libraries really are beside the module.
  std::string dir = std::filesystem::path(ModulePath()).parent_path();
  for (const char* lib : {"libkfhostcore.so", "libkfhostutil.so"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + lib)) << dir << "/" << lib;
  EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(KF_OUT_DIR));
}

namespace {

// A private folder holding copies of the module and the two host libraries, so that what
// the loader finds there can only have been found through the module's own directory.
struct CopyDir {
  std::string path;
  CopyDir() {
    char name[] = "/tmp/kf_exports_XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    path = name;
    std::string from = std::filesystem::path(ModulePath()).parent_path();
    for (const char* lib : {"libkf_pbm.so", "libkfhostcore.so", "libkfhostutil.so"})
      std::filesystem::copy_file(from + "/" + lib, path + "/" + lib);
  }
  ~CopyDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// Runs argv with an empty environment from the root folder; answers its output and status.
int RunClean(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    if (chdir("/") != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    execve(args[0], args.data(), noEnvironment);
    _exit(127);
  }
  close(pipefd[1]);
  char chunk[512];
  ssize_t n;
  while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0) output->append(chunk, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Exports, LoaderResolvesHostLibrariesFromTheModulesFolder) {
  if (KF_EMULATED) GTEST_SKIP() << "under an emulator the program cannot start the target's loader";
  CopyDir copy;
  ASSERT_FALSE(copy.path.empty());
  Elf self("/proc/self/exe");
  ASSERT_FALSE(self.interpreter.empty()) << "no program interpreter";
  std::string output;
  int status = RunClean({self.interpreter, "--list", copy.path + "/libkf_pbm.so"}, &output);
  ASSERT_EQ(status, 0) << output;
  for (const char* lib : {"libkfhostcore.so", "libkfhostutil.so"}) {
    std::string expected = std::string(lib) + " => " + copy.path + "/" + lib;
    EXPECT_NE(output.find(expected), std::string::npos) << "expected " << expected << " in:\n" << output;
  }
  EXPECT_EQ(output.find("not found"), std::string::npos) << output;
}

TEST(Exports, LoadsAndAnswersFromAnotherFolder) {
  CopyDir copy;
  ASSERT_FALSE(copy.path.empty());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child, from the root folder. Plain builds load the copy into a link namespace of
    // its own, where the host libraries this test program already holds are not visible,
    // so they must come from beside the copy. A fresh namespace has no sanitizer runtime,
    // so sanitized builds load the copy into this namespace (the loader test above proves
    // the search path there).
    if (chdir("/") != 0) _exit(10);
    std::string path = copy.path + "/libkf_pbm.so";
    void* module = KF_SANITIZED ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)
                                : dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) _exit(11);
    if (!KF_SANITIZED) {
      struct link_map* map = nullptr;
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) _exit(12);
      int found = 0;
      for (struct link_map* m = map; m != nullptr; m = m->l_next) {
        std::string name = m->l_name;
        if (name == copy.path + "/libkfhostcore.so" || name == copy.path + "/libkfhostutil.so") ++found;
        if (name.find(KF_OUT_DIR) == 0) _exit(13);  // resolved from the build folder instead
      }
      if (found != 2) _exit(14);
    }
    auto getInfo = reinterpret_cast<VwGetInfoFn>(dlsym(module, "VwGetInfo"));
    if (getInfo == nullptr) _exit(15);
    uint8_t area[4] = {0xC7, 0xC7, 0xC7, 0xC7};
    if (getInfo(area, 1) != 1 || area[0] != 8 || area[1] != 0 || area[2] != 0xC7) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 chdir, 11 dlmopen, 12 dlinfo, 13 host library from the build folder, "
         "14 host libraries not beside the module, 15 no VwGetInfo, 16 wrong answer";
}

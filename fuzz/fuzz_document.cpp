// Fuzz target: one whole document per input, through the module loaded with dlopen and
// its VwGetRtns table, the way a host drives it. The first kConfigBytes bytes of an input
// choose how the host behaves; the rest is the file.
//
//   byte 0  option 112: not available, 0, 1, 2, 4, 16, 2097152 or 0xFFFFFFFF KiB (low 3 bits)
//   byte 1  most bytes one host read delivers (0: as many as asked)
//   byte 2  pauses: the host answers 1 to SoNotify code 8 after line n when bit n%8 is set
//   byte 3  low 4 bits: save the position after that many read calls (0: never);
//           high 4 bits: restore it after that many more calls
//   byte 4  low 2 bits: identifier 1588/1589/1590, or 0 for the one the magic names;
//           bit 2: no 64-bit seek/tell pair; bit 3: control answers 1; bit 4: tell writes nothing;
//           bits 5-6: the vector kernels of the fuzzed host: portable, SSE2, SSSE3, AVX2 (a set
//           the CPU lacks: portable)
//   byte 5  the k-th host read fails (0: none)
//   byte 6  a cut: the file is also decoded cut to size * n / 256 bytes (0: not)
//
// Every input is also decoded by a plain host (default buffer, whole reads, no pauses, no
// faults, the portable kernels). The fuzzed host must get the same lines, index for index, and the same end
// unless a read failed or the buffer is empty, in which case its lines are a prefix of
// the plain host's. The cut file must deliver a prefix of the plain host's lines and then
// fail, except for the one cut no decoder can see: inside the digits of the very last
// sample of a plain raster, which shortens that sample and lets the image end normally.
// After each document the stand-in host must hold no handle and no lock,
// and every line delivered must be exactly as long as the raster header says (the copy of
// dwBytesPerLine bytes from the line buffer lets AddressSanitizer check its bounds).
// Any broken rule aborts, which libFuzzer reports as a finding.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "filter/filter.h"
#include "host/host.h"
#include "standin/host_control.h"

namespace {

constexpr size_t kConfigBytes = 7;
constexpr uint64_t kAllocLimit = 64ull << 20;  // hostile widths fail the open instead of the machine
constexpr int kMaxReadCalls = 200000;

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

struct Entries {
  VwStreamOpenFn StreamOpen;
  VwStreamSectionFn StreamSection;
  VwStreamReadFn StreamRead;
  VwStreamTellFn StreamTell;
  VwStreamSeekFn StreamSeek;
  VwStreamCloseFn StreamClose;
  VwGetDataFn GetData;
  VwSetDataFn SetData;
  VwLocalUpFn LocalUp;
  VwLocalDownFn LocalDown;
  VwAllocProcFn AllocProc;
  VwFreeProcFn FreeProc;
  VwSetUserFn SetUser;
  VwSetSoRtnFn SetSoRtn;
};
Entries gVw;
// The module's test build chooses its vector kernels through this; null in the shipped module.
int32_t (*gUseKernels)(int32_t set) = nullptr;

void Load() {
  static bool loaded = false;
  if (loaded) return;
  const char* path = std::getenv("KF_FUZZ_MODULE");
  if (path == nullptr) path = KF_MODULE_PATH;
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(handle, "VwGetRtns"));
  CHECK(getRtns != nullptr);
  void* table[kVwRtnsSlots] = {};
  getRtns(table, kVwRtnsSlots);
  gVw.StreamOpen = reinterpret_cast<VwStreamOpenFn>(table[kVwSlotStreamOpen]);
  gVw.StreamSection = reinterpret_cast<VwStreamSectionFn>(table[kVwSlotStreamSection]);
  gVw.StreamRead = reinterpret_cast<VwStreamReadFn>(table[kVwSlotStreamRead]);
  gVw.StreamTell = reinterpret_cast<VwStreamTellFn>(table[kVwSlotStreamTell]);
  gVw.StreamSeek = reinterpret_cast<VwStreamSeekFn>(table[kVwSlotStreamSeek]);
  gVw.StreamClose = reinterpret_cast<VwStreamCloseFn>(table[kVwSlotStreamClose]);
  gVw.GetData = reinterpret_cast<VwGetDataFn>(table[kVwSlotGetData]);
  gVw.SetData = reinterpret_cast<VwSetDataFn>(table[kVwSlotSetData]);
  gVw.LocalUp = reinterpret_cast<VwLocalUpFn>(table[kVwSlotLocalUp]);
  gVw.LocalDown = reinterpret_cast<VwLocalDownFn>(table[kVwSlotLocalDown]);
  gVw.AllocProc = reinterpret_cast<VwAllocProcFn>(table[kVwSlotAllocProc]);
  gVw.FreeProc = reinterpret_cast<VwFreeProcFn>(table[kVwSlotFreeProc]);
  gVw.SetUser = reinterpret_cast<VwSetUserFn>(table[kVwSlotSetUser]);
  gVw.SetSoRtn = reinterpret_cast<VwSetSoRtnFn>(table[kVwSlotSetSoRtn]);
  gUseKernels = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "KfUseKernels"));
  KfHostSetAllocLimit(kAllocLimit);
  KfHostSetFillPattern(1);  // poisoned blocks: a read of memory the module never wrote shows
  loaded = true;
}

// ---- how the host behaves ----
struct Config {
  int64_t option112 = -1;  // -1: not available
  uint32_t maxPerRead = UINT32_MAX;
  uint8_t pauseMask = 0;
  int saveAfter = 0, restoreAfter = 0;
  int fileIdChoice = 0;
  bool with64 = true;
  int32_t controlAnswer = 0;
  bool tellWritesNothing = false;
  uint32_t failReadAt = 0;
  uint8_t cut = 0;
  int32_t kernels = 0;  // 0: portable
};

Config Decode(const uint8_t* c) {
  static const int64_t kOptions[8] = {-1, 0, 1, 2, 4, 16, 2097152, 0xFFFFFFFFll};
  Config config;
  config.option112 = kOptions[c[0] & 7];
  config.maxPerRead = c[1] == 0 ? UINT32_MAX : c[1];
  config.pauseMask = c[2];
  config.saveAfter = c[3] & 15;
  config.restoreAfter = c[3] >> 4;
  config.fileIdChoice = c[4] & 3;
  config.with64 = (c[4] & 4) == 0;
  config.controlAnswer = (c[4] & 8) != 0 ? 1 : 0;
  config.tellWritesNothing = (c[4] & 16) != 0;
  config.failReadAt = c[5];
  config.cut = c[6];
  config.kernels = (c[4] >> 5) & 3;
  return config;
}

// ---- the host's stream over the file bytes ----
struct Stream {
  HostStream base;  // first: the module's HostStream* is this record
  const uint8_t* data;
  size_t size;
  uint64_t offset;
  const Config* config;
  uint32_t reads;
};
Stream* Self(HostStream* s) { return reinterpret_cast<Stream*>(s); }

int32_t Read(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  Stream* s = Self(hs);
  ++s->reads;
  if (s->config->failReadAt != 0 && s->reads == s->config->failReadAt) return 1;
  uint64_t available = s->offset < s->size ? s->size - s->offset : 0;
  uint64_t count = wanted;
  if (count > s->config->maxPerRead) count = s->config->maxPerRead;
  if (count > available) count = available;
  if (count != 0) std::memcpy(buffer, s->data + s->offset, count);
  s->offset += count;
  *got = static_cast<uint32_t>(count);
  return 0;
}
int32_t Seek(HostStream* hs, int32_t, uint32_t offset) {
  Self(hs)->offset = offset;
  return 0;
}
int32_t Seek64(HostStream* hs, int32_t, uint64_t offset) {
  Self(hs)->offset = offset;
  return 0;
}
int32_t Tell(HostStream* hs, uint32_t* position) {
  if (!Self(hs)->config->tellWritesNothing) *position = static_cast<uint32_t>(Self(hs)->offset);
  return 0;
}
int32_t Tell64(HostStream* hs, uint64_t* position) {
  if (!Self(hs)->config->tellWritesNothing) *position = Self(hs)->offset;
  return 0;
}
int32_t Control(HostStream* hs, int32_t, intptr_t) { return Self(hs)->config->controlAnswer; }

// ---- what the host saw ----
struct Seen {
  Proc* proc = nullptr;
  const Config* config = nullptr;
  uint64_t expectedBytes = 0;  // from the raster header
  bool haveHeader = false;
  std::map<uint32_t, std::vector<uint8_t>> lines;  // by line index
  uint32_t delivered = 0;
  std::vector<intptr_t> fails;
  bool imageDone = false;
  int lineDoneNotifies = 0;
};
Seen* S(uint64_t user1) { return reinterpret_cast<Seen*>(user1); }

intptr_t OnNotify(intptr_t code, intptr_t, uint64_t u1, uint64_t) {
  Seen* s = S(u1);
  if (code == kNotifyImageDone) {
    s->imageDone = true;
    return 0;
  }
  CHECK(code == kNotifyLineDone);
  int n = s->lineDoneNotifies++;
  return (s->config->pauseMask >> (n & 7)) & 1;
}
intptr_t OnDeclare(intptr_t kind, intptr_t, intptr_t, uint64_t, uint64_t) {
  CHECK(kind == kSectionRaster);
  return 0;
}
intptr_t OnFail(intptr_t code, uint64_t u1, uint64_t) {
  CHECK(code == kFailNotAnImage || code == kFailDataEnded);
  S(u1)->fails.push_back(code);
  return 0;
}
intptr_t OnHeader(const RasterHeader* h, uint64_t u1, uint64_t) {
  Seen* s = S(u1);
  CHECK(h->dwSize == 72 && h->dwWidth == h->dwWidth2);
  uint64_t bits = static_cast<uint64_t>(h->dwWidth) * h->dwBitsPerPixel;
  s->expectedBytes = (bits + 7) / 8;
  s->haveHeader = true;
  return 0;
}
intptr_t OnLine(const uint8_t* line, uint64_t u1, uint64_t) {
  Seen* s = S(u1);
  CHECK(s->haveHeader);
  const ProcData& data = s->proc->data;
  CHECK(data.dwBytesPerLine == s->expectedBytes);
  CHECK(line == data.pLine);
  // Exactly dwBytesPerLine bytes: AddressSanitizer checks that they lie in the buffer.
  std::vector<uint8_t> copy(data.dwBytesPerLine);
  if (!copy.empty()) std::memcpy(copy.data(), line, copy.size());
  uint32_t index = data.save.wLine;
  CHECK(index < data.dwHeight);
  auto it = s->lines.find(index);
  if (it != s->lines.end()) {
    CHECK(it->second == copy);  // a resumed line repeats the bytes it had
  } else {
    s->lines.emplace(index, std::move(copy));
  }
  ++s->delivered;
  return 0;
}

int16_t IdentifierFor(const uint8_t* data, size_t size, int choice) {
  if (choice != 0) return static_cast<int16_t>(kFileIdPbm + choice - 1);
  for (size_t k = 0; k + 1 < size; ++k) {
    if ((data[k] & ~0x20) != 'P') continue;
    uint8_t digit = data[k + 1];
    if (digit >= '1' && digit <= '6') return static_cast<int16_t>(kFileIdPbm + (digit - '1') % 3);
    break;
  }
  return kFileIdPgm;
}

enum class End { kNoProc, kNoReader, kOpenFailed, kDone, kFailed, kGaveUp };

struct Result {
  End end;
  std::map<uint32_t, std::vector<uint8_t>> lines;
  uint32_t height = 0;
  uint32_t type = 0;
};

Result RunDocument(const uint8_t* file, size_t size, const Config& config) {
  if (config.option112 < 0) {
    KfHostClearOption112();
  } else {
    KfHostSetOption112(static_cast<uint32_t>(config.option112));
  }
  Result result{End::kNoProc, {}, 0};
  Stream stream{};
  stream.base.pfnRead = &Read;
  stream.base.pfnSeek = &Seek;
  stream.base.pfnTell = &Tell;
  stream.base.pfnControl = &Control;
  stream.base.pfnSeek64 = config.with64 ? &Seek64 : nullptr;
  stream.base.pfnTell64 = config.with64 ? &Tell64 : nullptr;
  stream.data = file;
  stream.size = size;
  stream.config = &config;

  Proc* proc = gVw.AllocProc();
  if (proc == nullptr) return result;
  Reader* reader = nullptr;
  gVw.LocalUp(&stream.base, &reader, proc);
  Seen seen;
  seen.proc = proc;
  seen.config = &config;
  gVw.SetSoRtn(kSoNotify, reinterpret_cast<SoRoutine>(&OnNotify), proc);
  gVw.SetSoRtn(kSoDeclareSection, reinterpret_cast<SoRoutine>(&OnDeclare), proc);
  gVw.SetSoRtn(kSoFail, reinterpret_cast<SoRoutine>(&OnFail), proc);
  gVw.SetSoRtn(kSoRasterHeader, reinterpret_cast<SoRoutine>(&OnHeader), proc);
  gVw.SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&OnLine), proc);
  gVw.SetUser(reinterpret_cast<uint64_t>(&seen), 0x5EC0, proc);

  result.end = End::kNoReader;
  if (reader != nullptr) {
    uint8_t fileInfo[64];
    std::memset(fileInfo, 0xEE, sizeof fileInfo);
    int32_t opened = gVw.StreamOpen(reader, IdentifierFor(file, size, config.fileIdChoice), nullptr,
                                    fileInfo, proc);
    CHECK(opened == 0 || opened == -1);
    CHECK(KfHostOutstandingHandles() == (opened == 0 ? 2u : 1u));
    if (opened != 0) {
      CHECK(proc->data.hLine == 0);
      result.end = End::kOpenFailed;
    } else {
      result.height = proc->data.dwHeight;
      result.type = proc->data.dwType;
      CHECK(result.height <= 0xFFFF);
      gVw.StreamSection(nullptr, proc);
      CHECK(seen.haveHeader);
      uint8_t saved[kSaveDataSize];
      int calls = 0, savedAt = -1;
      bool restored = false;
      result.end = End::kGaveUp;
      while (calls < kMaxReadCalls) {
        size_t failsBefore = seen.fails.size();
        int32_t answer = gVw.StreamRead(nullptr, proc);
        ++calls;
        if (answer != 0) {
          CHECK(answer == -1);
          CHECK(seen.fails.size() == failsBefore + 1 && seen.fails.back() == kFailDataEnded);
          // A document that failed stays failed, and delivers nothing more.
          uint32_t before = seen.delivered;
          CHECK(gVw.StreamRead(nullptr, proc) == -1);
          CHECK(seen.delivered == before);
          result.end = End::kFailed;
          break;
        }
        CHECK(seen.fails.size() == failsBefore);
        if (seen.imageDone) {
          CHECK(seen.lines.size() == result.height);
          result.end = End::kDone;
          break;
        }
        if (savedAt < 0 && config.saveAfter != 0 && calls == config.saveAfter) {
          CHECK(gVw.StreamTell(nullptr, proc) == 0);
          gVw.GetData(saved, proc);
          savedAt = calls;
        } else if (savedAt >= 0 && !restored && calls == savedAt + config.restoreAfter) {
          gVw.SetData(saved, proc);
          CHECK(gVw.StreamSeek(nullptr, proc) == 0);
          restored = true;
        }
      }
      CHECK(gVw.StreamClose(nullptr, proc) == 0);
      CHECK(gVw.StreamClose(nullptr, proc) == -1);  // closed already: no host call
    }
    HostStream* back = nullptr;
    gVw.LocalDown(reader, &back);
    CHECK(back == &stream.base);
  }
  gVw.FreeProc(proc);
  CHECK(KfHostOutstandingHandles() == 0);
  CHECK(KfHostOutstandingLocks() == 0);
  result.lines = std::move(seen.lines);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Load();
  if (size < kConfigBytes) return 0;
  Config config = Decode(input);
  const uint8_t* file = input + kConfigBytes;
  size_t fileSize = size - kConfigBytes;

  if (gUseKernels != nullptr && gUseKernels(config.kernels) != 0) gUseKernels(0);
  Result fuzzed = RunDocument(file, fileSize, config);
  Config plain;
  plain.fileIdChoice = config.fileIdChoice;
  if (gUseKernels != nullptr) gUseKernels(0);
  Result reference = RunDocument(file, fileSize, plain);
  if (std::getenv("KF_FUZZ_VERBOSE") != nullptr) {
    // For replays: what each host got, line by line.
    for (const Result* r : {&fuzzed, &reference}) {
      std::fprintf(stderr, "%s host: end %d, %zu line(s)\n", r == &fuzzed ? "fuzzed" : "plain",
                   static_cast<int>(r->end), r->lines.size());
      for (const auto& [index, bytes] : r->lines) {
        std::fprintf(stderr, "  %u:", index);
        for (size_t k = 0; k < bytes.size() && k < 32; ++k) std::fprintf(stderr, " %02X", bytes[k]);
        std::fprintf(stderr, "%s\n", bytes.size() > 32 ? " ..." : "");
      }
    }
  }

  CHECK(fuzzed.end != End::kGaveUp && reference.end != End::kGaveUp);
  CHECK(fuzzed.end != End::kNoProc && fuzzed.end != End::kNoReader);
  // Whatever the host's buffer, read sizes, pauses and restores, each line that came is
  // the line the plain host got at that index.
  for (const auto& [index, bytes] : fuzzed.lines) {
    auto it = reference.lines.find(index);
    CHECK(it != reference.lines.end());
    CHECK(it->second == bytes);
  }
  bool mayStopEarly = config.failReadAt != 0 || config.option112 == 0;
  if (!mayStopEarly) {
    CHECK(fuzzed.end == reference.end);
    CHECK(fuzzed.lines.size() == reference.lines.size());
  }

  if (config.cut != 0 && reference.end == End::kDone) {
    size_t kept = fileSize * config.cut / 256;
    Result cut = RunDocument(file, kept, plain);
    CHECK(cut.end == End::kOpenFailed || cut.end == End::kDone || cut.end == End::kFailed);
    bool plainRaster = reference.type == 2 || reference.type == 3;
    for (const auto& [index, bytes] : cut.lines) {
      auto it = reference.lines.find(index);
      CHECK(it != reference.lines.end());
      CHECK(it->second == bytes || (plainRaster && index + 1 == reference.height));
    }
    // Lines come in order from the first, and the document fails unless all came.
    CHECK(cut.lines.empty() || cut.lines.rbegin()->first + 1 == cut.lines.size());
    if (cut.end == End::kDone) CHECK(cut.lines.size() == reference.height);
  }
  return 0;
}

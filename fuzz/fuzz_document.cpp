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
//           bit 2: no 64-bit seek/tell pair; bit 3: control answers 1; bit 4: tell writes
//           nothing; bits 5-6: the vector kernels of the fuzzed host: portable, SSE2, SSSE3,
//           AVX2 (a set the CPU lacks: portable); bit 7: control answers 0 and 1 by turns
//           (bit 3 says which comes first)
//   byte 5  the k-th host read fails (0: none)
//   byte 6  a cut: the file is also decoded cut to size * n / 256 bytes (0: not)
//   byte 7  low 4 bits: the k-th seek fails, either pair, refill or restore (0: none);
//           high 4 bits: the k-th tell fails, writing nothing (0: none)
//   byte 8  bit 0: the restore goes to an alias of the saved position just below 4 GiB,
//           where the stream holds the same bytes again (no real data below it), so that
//           decoding goes on across 4 GiB; bits 1-7: n, the alias lies 1 + 17n bytes below
//   byte 9  low 4 bits: an action of the host, high 4 bits: its argument p
//           1  after p read calls, the host decodes the next line itself with dwGetPixel
//           2  the header is read again with GetPbmHeader on a second Proc
//           3  VwGetInfo with code p, SODummy with p, and the do-nothing entry points
//           4  the p-th host allocation fails; 5  the p-th lock fails
//           6  entry points and helpers called on null and on a zeroed Proc
//
// Every input is also decoded by a plain host (default buffer, whole reads, no pauses, no
// faults, the portable kernels). The fuzzed host must get the same lines, index for index,
// and the same end unless a host operation failed, the buffer is empty or the 32-bit pair
// met offsets from 4 GiB on, in which case its lines are a prefix of the plain host's. The
// cut file must deliver a prefix of the plain host's lines and then fail, except for the
// one cut no decoder can see: inside the digits of the very last sample of a plain raster,
// which shortens that sample and lets the image end normally. Lines the host decoded
// itself with dwGetPixel must be the plain host's lines too, and so must the header read
// again.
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

constexpr size_t kConfigBytes = 10;
constexpr uint64_t k4GiB = 1ull << 32;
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
  VwGetInfoFn GetInfo;
  VwGetDataFn GetData;
  VwSetDataFn SetData;
  VwLocalUpFn LocalUp;
  VwLocalDownFn LocalDown;
  VwAllocProcFn AllocProc;
  VwFreeProcFn FreeProc;
  VwSetUserFn SetUser;
  VwSetSoRtnFn SetSoRtn;
  VwStreamReadRecordFn StreamReadRecord;
  VwDoSpecialFn DoSpecial;
  VwGetRtnsFn GetRtns;
  // The helpers exported under their own names.
  int16_t (*FirstNonWS)(Proc*);
  uint32_t (*GetInt)(Proc*);
  void (*GetHeader)(Proc*);
  uint32_t (*GetPixel)(Proc*);
  uint32_t (*CalcBytesPerLine)(Proc*);
  void (*InitProc)(Proc*);
  void (*InitSave)(Proc*);
  intptr_t (*Dummy)(intptr_t);
  void (*GetSectionDataFunc)(void);
  void (*SetSectionDataFunc)(void);
};
Entries gVw;
// The module's test build chooses its vector kernels through this; null in the shipped module.
int32_t (*gUseKernels)(int32_t set) = nullptr;

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "the module exports no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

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
  gVw.GetRtns = Symbol<VwGetRtnsFn>(handle, "VwGetRtns");
  void* table[kVwRtnsSlots] = {};
  gVw.GetRtns(table, kVwRtnsSlots);
  gVw.StreamOpen = reinterpret_cast<VwStreamOpenFn>(table[kVwSlotStreamOpen]);
  gVw.StreamSection = reinterpret_cast<VwStreamSectionFn>(table[kVwSlotStreamSection]);
  gVw.StreamRead = reinterpret_cast<VwStreamReadFn>(table[kVwSlotStreamRead]);
  gVw.StreamTell = reinterpret_cast<VwStreamTellFn>(table[kVwSlotStreamTell]);
  gVw.StreamSeek = reinterpret_cast<VwStreamSeekFn>(table[kVwSlotStreamSeek]);
  gVw.StreamClose = reinterpret_cast<VwStreamCloseFn>(table[kVwSlotStreamClose]);
  gVw.GetInfo = reinterpret_cast<VwGetInfoFn>(table[kVwSlotGetInfo]);
  gVw.GetData = reinterpret_cast<VwGetDataFn>(table[kVwSlotGetData]);
  gVw.SetData = reinterpret_cast<VwSetDataFn>(table[kVwSlotSetData]);
  gVw.LocalUp = reinterpret_cast<VwLocalUpFn>(table[kVwSlotLocalUp]);
  gVw.LocalDown = reinterpret_cast<VwLocalDownFn>(table[kVwSlotLocalDown]);
  gVw.AllocProc = reinterpret_cast<VwAllocProcFn>(table[kVwSlotAllocProc]);
  gVw.FreeProc = reinterpret_cast<VwFreeProcFn>(table[kVwSlotFreeProc]);
  gVw.SetUser = reinterpret_cast<VwSetUserFn>(table[kVwSlotSetUser]);
  gVw.SetSoRtn = reinterpret_cast<VwSetSoRtnFn>(table[kVwSlotSetSoRtn]);
  gUseKernels = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "KfUseKernels"));
  gVw.StreamReadRecord = reinterpret_cast<VwStreamReadRecordFn>(table[kVwSlotStreamReadRecord]);
  gVw.DoSpecial = reinterpret_cast<VwDoSpecialFn>(table[kVwSlotDoSpecial]);
  gVw.FirstNonWS = Symbol<int16_t (*)(Proc*)>(handle, "iGetFirstNonWS");
  gVw.GetInt = Symbol<uint32_t (*)(Proc*)>(handle, "dwGetInt");
  gVw.GetHeader = Symbol<void (*)(Proc*)>(handle, "GetPbmHeader");
  gVw.GetPixel = Symbol<uint32_t (*)(Proc*)>(handle, "dwGetPixel");
  gVw.CalcBytesPerLine = Symbol<uint32_t (*)(Proc*)>(handle, "dwCalcBytesPerLine");
  gVw.InitProc = Symbol<void (*)(Proc*)>(handle, "InitProcData");
  gVw.InitSave = Symbol<void (*)(Proc*)>(handle, "InitSaveData");
  gVw.Dummy = Symbol<intptr_t (*)(intptr_t)>(handle, "SODummy");
  gVw.GetSectionDataFunc = Symbol<void (*)(void)>(handle, "VwGetSectionDataFunc");
  gVw.SetSectionDataFunc = Symbol<void (*)(void)>(handle, "VwSetSectionDataFunc");
  KfHostSetAllocLimit(kAllocLimit);
  KfHostSetFillPattern(1);  // poisoned blocks: a read of memory the module never wrote shows
  loaded = true;
}

// ---- how the host behaves ----
enum class Action { kNone, kPixelLine, kHeaderAgain, kInfo, kFailAlloc, kFailLock, kOffPath };

struct Config {
  int64_t option112 = -1;  // -1: not available
  uint32_t maxPerRead = UINT32_MAX;
  uint8_t pauseMask = 0;
  int saveAfter = 0, restoreAfter = 0;
  int fileIdChoice = 0;
  bool with64 = true;
  int32_t controlAnswer = 0;
  bool controlAlternates = false;
  bool tellWritesNothing = false;
  uint32_t failReadAt = 0;
  uint8_t cut = 0;
  int32_t kernels = 0;  // 0: portable
  uint32_t failSeekAt = 0, failTellAt = 0;
  bool alias = false;           // restore to the alias just below 4 GiB
  uint32_t aliasDistance = 0;   // bytes from the restored position to 4 GiB
  Action action = Action::kNone;
  uint32_t actionArg = 0;

  // A host operation fails, the buffer is empty, or the 32-bit pair may meet offsets from
  // 4 GiB on: the document may end early, with a prefix of the plain host's lines.
  bool MayStopEarly() const {
    bool narrow = !with64 || controlAnswer != 0 || controlAlternates;
    return failReadAt != 0 || option112 == 0 || failSeekAt != 0 || (alias && narrow) ||
           action == Action::kFailAlloc || action == Action::kFailLock;
  }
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
  config.controlAlternates = (c[4] & 128) != 0;
  config.failReadAt = c[5];
  config.cut = c[6];
  config.kernels = (c[4] >> 5) & 3;
  config.failSeekAt = c[7] & 15;
  config.failTellAt = c[7] >> 4;
  config.alias = (c[8] & 1) != 0;
  config.aliasDistance = 1 + 17u * (c[8] >> 1);
  uint8_t action = c[9] & 15;
  config.action = action <= 6 ? static_cast<Action>(action) : Action::kNone;
  config.actionArg = c[9] >> 4;
  return config;
}

// ---- the host's stream over the file bytes ----
// The file's bytes sit at offset 0 and, once the host has chosen an alias base, again from
// that base on. Between the two the stream has no data.
struct Stream {
  HostStream base;  // first: the module's HostStream* is this record
  const uint8_t* data;
  size_t size;
  uint64_t offset;
  uint64_t aliasBase;  // 0: no alias
  const Config* config;
  uint32_t reads, seeks, tells, controls;
};
Stream* Self(HostStream* s) { return reinterpret_cast<Stream*>(s); }

int32_t Read(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  Stream* s = Self(hs);
  ++s->reads;
  if (s->config->failReadAt != 0 && s->reads == s->config->failReadAt) return 1;
  // Below the alias base the file's own offsets; between its end and the base, no data.
  uint64_t at = s->aliasBase != 0 && s->offset >= s->aliasBase ? s->offset - s->aliasBase : s->offset;
  uint64_t available = at < s->size ? s->size - at : 0;
  uint64_t count = wanted;
  if (count > s->config->maxPerRead) count = s->config->maxPerRead;
  if (count > available) count = available;
  if (count != 0) std::memcpy(buffer, s->data + at, count);
  s->offset += count;
  *got = static_cast<uint32_t>(count);
  return 0;
}
bool SeekFails(Stream* s) {
  ++s->seeks;
  return s->config->failSeekAt != 0 && s->seeks == s->config->failSeekAt;
}
int32_t Seek(HostStream* hs, int32_t, uint32_t offset) {
  if (SeekFails(Self(hs))) return 1;
  Self(hs)->offset = offset;
  return 0;
}
int32_t Seek64(HostStream* hs, int32_t, uint64_t offset) {
  if (SeekFails(Self(hs))) return 1;
  Self(hs)->offset = offset;
  return 0;
}
// A tell that fails writes nothing and says so; the module does not look at the answer.
bool TellWrites(Stream* s) {
  ++s->tells;
  if (s->config->failTellAt != 0 && s->tells == s->config->failTellAt) return false;
  return !s->config->tellWritesNothing;
}
int32_t Tell(HostStream* hs, uint32_t* position) {
  if (!TellWrites(Self(hs))) return 1;
  *position = static_cast<uint32_t>(Self(hs)->offset);  // from 4 GiB on: the low 32 bits
  return 0;
}
int32_t Tell64(HostStream* hs, uint64_t* position) {
  if (!TellWrites(Self(hs))) return 1;
  *position = Self(hs)->offset;
  return 0;
}
int32_t Control(HostStream* hs, int32_t, intptr_t) {
  Stream* s = Self(hs);
  int32_t first = s->config->controlAnswer;
  if (!s->config->controlAlternates) return first;
  return (s->controls++ & 1) == 0 ? first : 1 - first;
}

// ---- what the host saw ----
struct Seen {
  Proc* proc = nullptr;
  const Config* config = nullptr;
  uint64_t expectedBytes = 0;  // from the raster header
  bool haveHeader = false;
  uint32_t bitsPerPixel = 0;
  std::map<uint32_t, std::vector<uint8_t>> lines;  // by line index
  uint32_t delivered = 0;
  std::vector<intptr_t> fails;
  bool imageDone = false;
  int lineDoneNotifies = 0;

  // A line at `index`, from the module or decoded by the host itself.
  void Keep(uint32_t index, std::vector<uint8_t> line) {
    auto it = lines.find(index);
    if (it != lines.end()) {
      CHECK(it->second == line);  // a resumed line repeats the bytes it had
    } else {
      lines.emplace(index, std::move(line));
    }
    ++delivered;
  }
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
  s->bitsPerPixel = h->dwBitsPerPixel;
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
  s->Keep(index, std::move(copy));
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

// The header fields as the open left them.
struct Header {
  int16_t nError;
  uint32_t type, width, height, maxVal, outMax;
  uint16_t bits;
  bool operator==(const Header&) const = default;
};
Header HeaderOf(const ProcData& data) {
  return {data.nError, data.dwType, data.dwWidth, data.dwHeight, data.dwMaxVal, data.dwOutMax, data.wBits};
}

struct Result {
  End end;
  std::map<uint32_t, std::vector<uint8_t>> lines;
  uint32_t height = 0;
  uint32_t type = 0;
  Header header{};
  uint32_t bytesPerLine = 0;
};

void UseOption112(const Config& config) {
  if (config.option112 < 0) {
    KfHostClearOption112();
  } else {
    KfHostSetOption112(static_cast<uint32_t>(config.option112));
  }
}

void InitStream(Stream& stream, const uint8_t* file, size_t size, const Config& config) {
  stream = Stream{};
  stream.base.pfnRead = &Read;
  stream.base.pfnSeek = &Seek;
  stream.base.pfnTell = &Tell;
  stream.base.pfnControl = &Control;
  stream.base.pfnSeek64 = config.with64 ? &Seek64 : nullptr;
  stream.base.pfnTell64 = config.with64 ? &Tell64 : nullptr;
  stream.data = file;
  stream.size = size;
  stream.config = &config;
}

// The host decodes the next line itself, pixel by pixel with dwGetPixel, packed as the
// module packs its lines, and then moves the line counter on with VwSetData. False when the
// data ended inside the line (nError is then set, and the next read fails).
bool DecodeLineByHand(Proc* proc, Seen& seen) {
  ProcData& data = proc->data;
  uint32_t bits = seen.bitsPerPixel;
  std::vector<uint8_t> line(data.dwBytesPerLine, 0);
  data.wBitPos = 0;  // as the module's own line loop does at the start of every line
  for (uint32_t x = 0; x < data.dwWidth; ++x) {
    uint32_t pixel = gVw.GetPixel(proc);
    if (data.nError != 0) return false;
    if (bits == 24) {
      for (uint32_t c = 0; c < 3; ++c) line[3 * x + c] = static_cast<uint8_t>(pixel >> (8 * c));
    } else if (bits == 8) {
      line[x] = static_cast<uint8_t>(pixel);
    } else {
      uint32_t bit = x * bits;
      line[bit / 8] = static_cast<uint8_t>(line[bit / 8] | (pixel << (8 - bits - bit % 8)));
    }
  }
  seen.Keep(data.save.wLine, std::move(line));
  uint8_t save[kSaveDataSize];
  gVw.GetData(save, proc);
  uint16_t next = static_cast<uint16_t>(data.save.wLine + 1);
  std::memcpy(save + 4, &next, sizeof next);
  gVw.SetData(save, proc);
  return true;
}

// An armed host failure that no call met must not reach the next document.
void Disarm() {
  KfHostFailAllocAt(0);
  KfHostFailLockAt(0);
}

Result RunDocument(const uint8_t* file, size_t size, const Config& config) {
  UseOption112(config);
  Result result{End::kNoProc, {}, 0};
  Stream stream;
  InitStream(stream, file, size, config);

  if (config.action == Action::kFailAlloc) KfHostFailAllocAt(config.actionArg + 1);
  if (config.action == Action::kFailLock) KfHostFailLockAt(config.actionArg + 1);
  Proc* proc = gVw.AllocProc();
  if (proc == nullptr) {
    Disarm();
    CHECK(KfHostOutstandingHandles() == 0 && KfHostOutstandingLocks() == 0);
    return result;
  }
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
    result.header = HeaderOf(proc->data);
    if (opened != 0) {
      CHECK(proc->data.hLine == 0);
      result.end = End::kOpenFailed;
    } else {
      result.height = proc->data.dwHeight;
      result.type = proc->data.dwType;
      result.bytesPerLine = proc->data.dwBytesPerLine;
      CHECK(result.height <= 0xFFFF);
      gVw.StreamSection(nullptr, proc);
      CHECK(seen.haveHeader);
      uint8_t saved[kSaveDataSize];
      int calls = 0, savedAt = -1;
      bool restored = false;
      result.end = End::kGaveUp;
      bool byHand = config.action == Action::kPixelLine;
      while (calls < kMaxReadCalls) {
        // The host's own line, where the input asks for it: not the image's last line,
        // whose last sample may end at the end of the data only for the module's line loop.
        ProcData& data = proc->data;
        if (byHand && calls == static_cast<int>(config.actionArg) && data.nError == 0 &&
            data.save.wLine + 1u < data.dwHeight) {
          byHand = false;
          DecodeLineByHand(proc, seen);
        }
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
          if (config.alias) {
            // The same bytes again just below 4 GiB: restore there instead.
            uint32_t position;
            std::memcpy(&position, saved, sizeof position);
            uint32_t alias = static_cast<uint32_t>(k4GiB - config.aliasDistance);
            if (position < alias && alias - position > size) {
              stream.aliasBase = alias - position;
              std::memcpy(saved, &alias, sizeof alias);
            }
          }
          gVw.SetData(saved, proc);
          int32_t sought = gVw.StreamSeek(nullptr, proc);
          // Only a failing host seek makes the restore fail; the next refill seeks again.
          CHECK(sought == 0 || (sought == -1 && config.failSeekAt != 0));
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
  Disarm();
  CHECK(KfHostOutstandingHandles() == 0);
  CHECK(KfHostOutstandingLocks() == 0);
  result.lines = std::move(seen.lines);
  return result;
}

// The header read again, on a second Proc over a second Reader of the same bytes: the
// fields must be those the plain host's open found, and the line size the one it used.
void HeaderAgain(const uint8_t* file, size_t size, const Config& plain, const Result& reference) {
  UseOption112(plain);
  Stream stream;
  InitStream(stream, file, size, plain);
  Proc* proc = gVw.AllocProc();
  CHECK(proc != nullptr);
  Reader* reader = nullptr;
  gVw.LocalUp(&stream.base, &reader, proc);
  CHECK(reader != nullptr);
  proc->data.pReader = reader;
  gVw.GetHeader(proc);
  // The open reads the header with the same routine, so its fields agree also where the
  // open then failed (a type that is not the identifier's, too many lines).
  CHECK(HeaderOf(proc->data) == reference.header);
  if (reference.end != End::kOpenFailed) CHECK(gVw.CalcBytesPerLine(proc) == reference.bytesPerLine);
  gVw.InitSave(proc);
  CHECK(proc->data.save.wLine == 0);
  gVw.InitProc(proc);
  static const ProcData kZero{};
  CHECK(std::memcmp(&proc->data, &kZero, sizeof kZero) == 0);
  HostStream* back = nullptr;
  gVw.LocalDown(reader, &back);
  gVw.FreeProc(proc);
}

// VwGetInfo answers codes 1 to 13 and writes only its answer; the do-nothing entry points
// do nothing.
void InfoAndDummies(uint32_t code) {
  static const size_t kWritten[14] = {0, 2, 2, 2, 2, 2, 2, 6, 12, 9, 2, 2, 4, 4};
  uint8_t answer[32];
  std::memset(answer, 0xEE, sizeof answer);
  int32_t known = gVw.GetInfo(answer, static_cast<uint16_t>(code));
  CHECK(known == (code >= 1 && code <= 13 ? 1 : 0));
  size_t written = code <= 13 ? kWritten[code] : 0;
  for (size_t k = written; k < sizeof answer; ++k) CHECK(answer[k] == 0xEE);
  if (code == 7) CHECK(std::memcmp(answer, "\x34\x06\x35\x06\x36\x06", 6) == 0);
  CHECK(gVw.GetInfo(nullptr, static_cast<uint16_t>(code)) == 0);
  CHECK(gVw.Dummy(static_cast<intptr_t>(code) - 8) == static_cast<intptr_t>(code) - 8);
  CHECK(gVw.DoSpecial() == 0);
  gVw.StreamReadRecord();
  gVw.GetSectionDataFunc();
  gVw.SetSectionDataFunc();
}

// Entry points and helpers on null, and on a Proc that has no Reader and no open
// document: they answer their failure values and touch nothing.
void OffPath() {
  Proc* proc = gVw.AllocProc();
  CHECK(proc != nullptr);
  Proc before;
  std::memcpy(&before, proc, sizeof before);
  CHECK(gVw.FirstNonWS(proc) == -1 && gVw.GetInt(proc) == 0 && gVw.GetPixel(proc) == 0);
  CHECK(gVw.StreamRead(nullptr, proc) == -1 && gVw.StreamClose(nullptr, proc) == -1);
  CHECK(gVw.StreamTell(nullptr, proc) == -1 && gVw.StreamSeek(nullptr, proc) == -1);
  CHECK(std::memcmp(&before, proc, sizeof before) == 0);
  gVw.GetHeader(proc);
  CHECK(proc->data.nError == 1);
  CHECK(gVw.StreamOpen(nullptr, kFileIdPgm, nullptr, nullptr, proc) == -1);
  CHECK(gVw.StreamOpen(nullptr, kFileIdPpm + 1, nullptr, nullptr, proc) == -1);
  gVw.FreeProc(proc);

  CHECK(gVw.FirstNonWS(nullptr) == -1 && gVw.GetInt(nullptr) == 0 && gVw.GetPixel(nullptr) == 0);
  CHECK(gVw.CalcBytesPerLine(nullptr) == 0);
  gVw.GetHeader(nullptr);
  gVw.InitProc(nullptr);
  gVw.InitSave(nullptr);
  CHECK(gVw.StreamOpen(nullptr, kFileIdPgm, nullptr, nullptr, nullptr) == -1);
  CHECK(gVw.StreamSection(nullptr, nullptr) == -1 && gVw.StreamRead(nullptr, nullptr) == -1);
  CHECK(gVw.StreamClose(nullptr, nullptr) == -1);
  CHECK(gVw.StreamTell(nullptr, nullptr) == -1 && gVw.StreamSeek(nullptr, nullptr) == -1);
  gVw.SetSoRtn(kSoFail, nullptr, nullptr);
  gVw.SetUser(1, 2, nullptr);
  gVw.GetData(nullptr, nullptr);
  gVw.SetData(nullptr, nullptr);
  gVw.FreeProc(nullptr);
  gVw.GetRtns(nullptr, kVwRtnsSlots);
  HostStream* back = reinterpret_cast<HostStream*>(&back);
  gVw.LocalDown(nullptr, &back);
  CHECK(back == nullptr);
  gVw.LocalDown(nullptr, nullptr);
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
  CHECK(reference.end != End::kNoProc && reference.end != End::kNoReader);
  if (config.action != Action::kFailAlloc && config.action != Action::kFailLock)
    CHECK(fuzzed.end != End::kNoProc && fuzzed.end != End::kNoReader);
  // Whatever the host's buffer, read sizes, pauses, restores and faults, each line that
  // came is the line the plain host got at that index.
  for (const auto& [index, bytes] : fuzzed.lines) {
    auto it = reference.lines.find(index);
    CHECK(it != reference.lines.end());
    CHECK(it->second == bytes);
  }
  if (!config.MayStopEarly()) {
    CHECK(fuzzed.end == reference.end);
    CHECK(fuzzed.lines.size() == reference.lines.size());
  }

  switch (config.action) {
    case Action::kHeaderAgain: HeaderAgain(file, fileSize, plain, reference); break;
    case Action::kInfo: InfoAndDummies(config.actionArg); break;
    case Action::kOffPath: OffPath(); break;
    default: break;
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

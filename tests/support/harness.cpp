// Test host implementation: module loading, the scripted stream, the recording routines
// and the document driver.
#include "tests/support/harness.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kftest {

// ------------------------------------------------------------------ module
std::string ModulePath() {
  const char* over = std::getenv("KF_TEST_MODULE");
  return over != nullptr ? over : KF_MODULE_PATH;
}

const Module& M() {
  static Module module = [] {
    Module m;
    m.handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
      std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
      std::abort();
    }
    auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(m.handle, "VwGetRtns"));
    if (getRtns == nullptr) std::abort();
    getRtns(m.table, 0xFFFF);
    m.StreamOpen = reinterpret_cast<VwStreamOpenFn>(m.table[kVwSlotStreamOpen]);
    m.StreamSection = reinterpret_cast<VwStreamSectionFn>(m.table[kVwSlotStreamSection]);
    m.StreamRead = reinterpret_cast<VwStreamReadFn>(m.table[kVwSlotStreamRead]);
    m.StreamTell = reinterpret_cast<VwStreamTellFn>(m.table[kVwSlotStreamTell]);
    m.StreamSeek = reinterpret_cast<VwStreamSeekFn>(m.table[kVwSlotStreamSeek]);
    m.StreamClose = reinterpret_cast<VwStreamCloseFn>(m.table[kVwSlotStreamClose]);
    m.GetInfo = reinterpret_cast<VwGetInfoFn>(m.table[kVwSlotGetInfo]);
    m.GetData = reinterpret_cast<VwGetDataFn>(m.table[kVwSlotGetData]);
    m.SetData = reinterpret_cast<VwSetDataFn>(m.table[kVwSlotSetData]);
    m.LocalUp = reinterpret_cast<VwLocalUpFn>(m.table[kVwSlotLocalUp]);
    m.LocalDown = reinterpret_cast<VwLocalDownFn>(m.table[kVwSlotLocalDown]);
    m.AllocProc = reinterpret_cast<VwAllocProcFn>(m.table[kVwSlotAllocProc]);
    m.FreeProc = reinterpret_cast<VwFreeProcFn>(m.table[kVwSlotFreeProc]);
    m.SetUser = reinterpret_cast<VwSetUserFn>(m.table[kVwSlotSetUser]);
    m.SetSoRtn = reinterpret_cast<VwSetSoRtnFn>(m.table[kVwSlotSetSoRtn]);
    return m;
  }();
  return module;
}

void* Module::Symbol(const char* name) const { return dlsym(handle, name); }

// ------------------------------------------------------------------ stream
namespace {
ScriptStream* Self(HostStream* stream) { return reinterpret_cast<ScriptStream*>(stream); }

int32_t StreamRead(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  ScriptStream* s = Self(hs);
  ++s->reads;
  bool fail = s->failAllReads || (s->failReadAt != 0 && s->reads == s->failReadAt);
  if (fail) {
    s->calls.push_back({Op::kRead, wanted, 0, 1});
    return 1;
  }
  uint64_t available = s->offset < s->size() ? s->size() - s->offset : 0;
  uint64_t count = wanted;
  if (count > s->maxPerRead) count = s->maxPerRead;
  if (count > available) count = available;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t at = s->offset + k;
    out[k] = at < s->placedAt ? 0 : s->bytes[at - s->placedAt];
  }
  s->offset += count;
  *got = static_cast<uint32_t>(count);
  s->calls.push_back({Op::kRead, wanted, count, 0});
  return 0;
}

int32_t SeekTo(ScriptStream* s, Op op, uint64_t offset) {
  ++s->seeks;
  bool fail = s->failSeekAt != 0 && s->seeks == s->failSeekAt;
  if (!fail) s->offset = offset;
  s->calls.push_back({op, offset, 0, fail ? 1 : 0});
  return fail ? 1 : 0;
}

int32_t StreamSeek(HostStream* hs, int32_t, uint32_t offset) { return SeekTo(Self(hs), Op::kSeek, offset); }
int32_t StreamSeek64(HostStream* hs, int32_t, uint64_t offset) { return SeekTo(Self(hs), Op::kSeek64, offset); }

int32_t StreamTell(HostStream* hs, uint32_t* position) {
  ScriptStream* s = Self(hs);
  if (!s->tellWritesNothing) *position = static_cast<uint32_t>(s->offset);
  s->calls.push_back({Op::kTell, 0, s->tellWritesNothing ? 0 : s->offset, 0});
  return 0;
}

int32_t StreamTell64(HostStream* hs, uint64_t* position) {
  ScriptStream* s = Self(hs);
  if (!s->tellWritesNothing) *position = s->offset;
  s->calls.push_back({Op::kTell64, 0, s->tellWritesNothing ? 0 : s->offset, 0});
  return 0;
}

int32_t StreamControl(HostStream* hs, int32_t request, intptr_t argument) {
  ScriptStream* s = Self(hs);
  s->calls.push_back({Op::kControl, static_cast<uint64_t>(request), static_cast<uint64_t>(argument),
                      s->controlAnswer});
  return s->controlAnswer;
}
}  // namespace

ScriptStream::ScriptStream(std::vector<uint8_t> data, bool with64) : bytes(std::move(data)) {
  std::memset(&base, 0, sizeof base);
  base.pfnRead = &StreamRead;
  base.pfnSeek = &StreamSeek;
  base.pfnTell = &StreamTell;
  base.pfnControl = &StreamControl;
  SetWide(with64);
}

void ScriptStream::SetWide(bool with64) {
  base.pfnSeek64 = with64 ? &StreamSeek64 : nullptr;
  base.pfnTell64 = with64 ? &StreamTell64 : nullptr;
}

std::string Describe(const StreamCall& c) {
  static const char* names[] = {"read", "seek", "tell", "control", "seek64", "tell64"};
  char text[96];
  std::snprintf(text, sizeof text, "%s(%llu)->%llu/%d", names[static_cast<int>(c.op)],
                static_cast<unsigned long long>(c.arg), static_cast<unsigned long long>(c.result), c.answer);
  return text;
}

// ------------------------------------------------------------------ routines
namespace {
constexpr uint64_t kUser2 = 0x5EC0'4D00'0000'2222ull;
Recorder* Rec(uint64_t user1) { return reinterpret_cast<Recorder*>(user1); }

intptr_t OnNotify(intptr_t code, intptr_t, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  r->calls.push_back({kSoNotify, code, u1, u2});
  r->notifies.push_back(code);
  if (code == kNotifyLineDone && r->answerLineDone) return r->answerLineDone(r->lines.size());
  return 0;
}
intptr_t OnDeclare(intptr_t kind, intptr_t, intptr_t, uint64_t u1, uint64_t u2) {
  Rec(u1)->calls.push_back({kSoDeclareSection, kind, u1, u2});
  return 0;
}
intptr_t OnFail(intptr_t code, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  r->calls.push_back({kSoFail, code, u1, u2});
  r->fails.push_back(code);
  return 0;
}
intptr_t OnHeader(const RasterHeader* header, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  r->calls.push_back({kSoRasterHeader, 0, u1, u2});
  r->headers.push_back(*header);
  return 0;
}
intptr_t OnLine(const uint8_t* line, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  r->calls.push_back({kSoRasterLine, 0, u1, u2});
  uint32_t size = r->proc != nullptr ? r->proc->data.dwBytesPerLine : 0;
  r->lines.emplace_back(line, line + size);
  if (r->onLine) r->onLine(line);
  return 0;
}
}  // namespace

void Recorder::Install(Proc* p) {
  proc = p;
  const Module& m = M();
  m.SetSoRtn(kSoNotify, reinterpret_cast<SoRoutine>(&OnNotify), p);
  m.SetSoRtn(kSoDeclareSection, reinterpret_cast<SoRoutine>(&OnDeclare), p);
  m.SetSoRtn(kSoFail, reinterpret_cast<SoRoutine>(&OnFail), p);
  m.SetSoRtn(kSoRasterHeader, reinterpret_cast<SoRoutine>(&OnHeader), p);
  m.SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&OnLine), p);
  m.SetUser(reinterpret_cast<uint64_t>(this), kUser2, p);
}

// ------------------------------------------------------------------ document
Document::Document(std::vector<uint8_t> data, bool with64) : stream(std::move(data), with64) {
  std::memset(fileInfo, 0xEE, sizeof fileInfo);
}

Document::~Document() {
  if (open) Close();
  Down();
}

bool Document::Up() {
  const Module& m = M();
  proc = m.AllocProc();
  if (proc == nullptr) return false;
  m.LocalUp(stream.hs(), &reader, proc);
  if (reader == nullptr) return false;
  recorder.Install(proc);
  return true;
}

int32_t Document::Open(int16_t fileId) {
  int32_t result = M().StreamOpen(reader, fileId, nullptr, fileInfo, proc);
  open = result == 0;
  return result;
}

void Document::Section() { M().StreamSection(nullptr, proc); }
int32_t Document::Read() { return M().StreamRead(nullptr, proc); }

int32_t Document::ReadAll(int maxCalls) {
  int32_t result = 0;
  for (int call = 0; call < maxCalls; ++call) {
    size_t done = recorder.notifies.size();
    result = Read();
    if (result != 0) return result;
    for (size_t k = done; k < recorder.notifies.size(); ++k)
      if (recorder.notifies[k] == kNotifyImageDone) return result;
  }
  return result;
}

int32_t Document::Close() {
  open = false;
  return M().StreamClose(nullptr, proc);
}

void Document::Down() {
  const Module& m = M();
  if (proc == nullptr) return;
  HostStream* back = nullptr;
  if (reader != nullptr) m.LocalDown(reader, &back);
  reader = nullptr;
  m.FreeProc(proc);
  proc = nullptr;
}

std::string Document::LinesHex() const { return JoinLines(recorder.lines); }

// ------------------------------------------------------------------ helpers
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) continue;
    value = value * 16 + digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<uint8_t>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char cell[4];
  for (size_t k = 0; k < bytes.size(); ++k) {
    std::snprintf(cell, sizeof cell, k == 0 ? "%02X" : " %02X", bytes[k]);
    out += cell;
  }
  return out;
}

std::string JoinLines(const std::vector<std::vector<uint8_t>>& lines) {
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k != 0) out += '|';
    out += Hex(lines[k]);
  }
  return out;
}

int16_t FileIdForMagic(const std::vector<uint8_t>& data) {
  for (size_t k = 0; k + 1 < data.size(); ++k) {
    if ((data[k] & ~0x20) != 'P') continue;
    for (size_t j = k + 1; j < data.size(); ++j) {
      uint8_t c = data[j];
      if (c >= '1' && c <= '6') return static_cast<int16_t>(kFileIdPbm + (c - '1') % 3);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    break;
  }
  return kFileIdPgm;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string CorpusDir() {
  const char* over = std::getenv("KF_CORPUS_DIR");
  std::string dir = over != nullptr ? over : KF_CORPUS_DIR;
  struct stat info;
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return dir;
}

}  // namespace kftest

// Fuzz target: one whole document per input, through the module loaded with dlopen and
// its VwGetRtns table, the way a host drives it. The first bytes of an input choose how
// the host behaves; the rest is the file.
//
// Byte 0 is the version of the configuration, which says how many bytes follow it and what
// they mean (kConfigBytes). A later version keeps the bytes of the one before and adds its
// own after them, so that an input stored under one version keeps its meaning; an input
// of a version this target does not know is refused (answered -1, which keeps libFuzzer
// from adding it to its corpus). Version 1 has ten bytes, c[0] to c[9]:
//
//   c[0]    option 112: not available, 0, 1, 2, 4, 16, 2097152 or 0xFFFFFFFF KiB (low 3 bits)
//   c[1]    most bytes one host read delivers (0: as many as asked)
//   c[2]    pauses: the host answers 1 to SoNotify code 8 after line n when bit n%8 is set
//   c[3]    low 4 bits: save the position after that many read calls (0: never);
//           high 4 bits: restore it after that many more calls
//   c[4]    low 2 bits: identifier 1588/1589/1590, or 0 for the one the magic names;
//           bit 2: no 64-bit seek/tell pair; bit 3: control answers 1; bit 4: tell writes
//           nothing; bits 5-6: the low bits of k, the vector kernels of the fuzzed host
//           (c[9] bit 3 adds 4): the module's kernel table counted from its end, k = 0
//           the portable set (on x86-64: SSE2, SSSE3, AVX2, AVX-512; on AArch64: NEON; k
//           past the table or a set the CPU lacks: the portable set); bit 7: control
//           answers 0 and 1 by turns
//           (bit 3 says which comes first)
//   c[5]    the k-th host read fails (0: none)
//   c[6]    a cut: the file is also decoded cut to size * n / 256 bytes (0: not)
//   c[7]    low 4 bits: the k-th seek fails, either pair, refill or restore (0: none);
//           high 4 bits: the k-th tell fails, writing nothing (0: none)
//   c[8]    bit 0: the restore goes to an alias of the saved position, where the stream
//           holds the same bytes again and its 32-bit seek goes; bit 1 clear: just below
//           4 GiB (no real data below it), so that decoding goes on across 4 GiB; set: just
//           above 4 GiB + the file's size, so that the module must take the offset from the
//           64-bit tell; bits 2-7: n, the alias lies 1 + 17n bytes below or above
//   c[9]    low 3 bits: an action of the host, bit 3: 4 more for k (c[4]), high 4
//           bits: the action's argument p
//           1  after p read calls, the host decodes the next line itself with dwGetPixel
//           2  the header is read again with GetPbmHeader on a second Proc
//           3  VwGetInfo with code p, SODummy with p, and the do-nothing entry points
//           4  the p-th host allocation fails; 5  the p-th lock fails
//           6  entry points and helpers called on null, on a zeroed Proc and with
//              arguments out of range
//           7  a host that installs only SoRasterLine (p even) or no routine (p odd)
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
// The documents run through the host kit's RunDocument (tests/kit), which also checks the
// protocol: after each document the stand-in host must hold no handle and no lock, every
// line delivered must be exactly as long as the raster header says (the copy of
// dwBytesPerLine bytes from the line buffer lets AddressSanitizer check its bounds), and
// a failed read stays failed. Any broken rule aborts, which libFuzzer reports as a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pbm/netpbm.h"
#include "tests/kit/kit.h"

namespace {

// The configuration bytes after the version byte, by version (0 is none).
constexpr size_t kConfigBytes[] = {0, 10};
constexpr uint8_t kConfigVersions = sizeof kConfigBytes / sizeof kConfigBytes[0];
constexpr uint64_t kAllocLimit = 64ull << 20;  // hostile widths fail the open instead of the machine
constexpr int kMaxReadCalls = 200000;

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// The helpers the module exports under their own names (loaded by the kit), and the
// other exports the host calls by name, beside the entry table.
struct Helpers {
  iGetFirstNonWSFn FirstNonWS;
  dwGetIntFn GetInt;
  GetPbmHeaderFn GetHeader;
  dwGetPixelFn GetPixel;
  dwCalcBytesPerLineFn CalcBytesPerLine;
  InitProcDataFn InitProc;
  InitSaveDataFn InitSave;
  SODummyFn Dummy;
  void (*GetSectionDataFunc)(void);
  void (*SetSectionDataFunc)(void);
  VwGetRtnsFn GetRtns;
  // The module's test build chooses its vector kernels through these; null in the shipped module.
  int32_t (*UseKernels)(const char* name);
  const char* (*KernelSetName)(int32_t index);
};
Helpers gHelp;

template <typename Fn>
Fn Need(const kit::Module& m, const char* name) {
  void* symbol = m.Symbol(name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "the module exports no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

const kit::Module& M() {
  static const kit::Module& m = [] () -> const kit::Module& {
    const char* path = std::getenv("KF_FUZZ_MODULE");
    const kit::Module& module = kit::LoadModule(path != nullptr ? path : KF_MODULE_PATH);
    const VwHelpers& exported = module.helpers;
    gHelp.FirstNonWS = exported.iGetFirstNonWS;
    gHelp.GetInt = exported.dwGetInt;
    gHelp.GetHeader = exported.GetPbmHeader;
    gHelp.GetPixel = exported.dwGetPixel;
    gHelp.CalcBytesPerLine = exported.dwCalcBytesPerLine;
    gHelp.InitProc = exported.InitProcData;
    gHelp.InitSave = exported.InitSaveData;
    gHelp.Dummy = exported.SODummy;
    gHelp.GetSectionDataFunc = Need<void (*)(void)>(module, "VwGetSectionDataFunc");
    gHelp.SetSectionDataFunc = Need<void (*)(void)>(module, "VwSetSectionDataFunc");
    gHelp.GetRtns = Need<VwGetRtnsFn>(module, "VwGetRtns");
    gHelp.UseKernels = reinterpret_cast<int32_t (*)(const char*)>(module.Symbol("KfUseKernels"));
    gHelp.KernelSetName = reinterpret_cast<const char* (*)(int32_t)>(module.Symbol("KfKernelSetName"));
    KfHostSetAllocLimit(kAllocLimit);
    KfHostSetFillPattern(1);  // poisoned blocks: a read of memory the module never wrote shows
    return module;
  }();
  return m;
}

// The host's SoRasterLine for a host that installs nothing else: counts behind user1.
intptr_t CountLine(const uint8_t*, uint64_t user1, uint64_t) {
  ++*reinterpret_cast<uint32_t*>(user1);
  return 0;
}

// ---- how the host behaves ----
enum class Action { kNone, kPixelLine, kHeaderAgain, kInfo, kFailAlloc, kFailLock, kOffPath, kDefaultRoutines };

struct Config {
  kit::Plan plan;
  int fileIdChoice = 0;
  int32_t kernels = 0;  // counted from the kernel table's end, 0: portable
  uint8_t cut = 0;
  Action action = Action::kNone;
  uint32_t actionArg = 0;

  // A host operation fails, the buffer is empty, the 32-bit pair may meet offsets from
  // 4 GiB on, or a restore to an alias near 4 GiB meets a tell that does not say where the
  // stream is (the module then stops where it cannot know the offset): the document may
  // end early, with a prefix of the plain host's lines.
  bool MayStopEarly() const {
    bool narrow = !plan.with64 || plan.controlAnswer != 0 || plan.controlAlternates;
    bool blindTell = plan.tellWritesNothing || plan.failTellAt != 0;
    bool far = plan.restoreBelow4GiB != 0 || plan.restoreAbove4GiB != 0;
    return plan.failReadAt != 0 || plan.option112 == 0 || plan.failSeekAt != 0 || (far && narrow) ||
           (far && blindTell) || plan.failAllocAt != 0 || plan.failLockAt != 0;
  }
};

int16_t IdentifierFor(const uint8_t* data, size_t size, int choice) {
  if (choice != 0) return static_cast<int16_t>(kFileIdPbm + choice - 1);
  return kit::FileIdForMagic(data, size);
}

// The host's behaviour from a version 1 configuration `c`.
Config ParseConfig(const uint8_t* c, const uint8_t* file, size_t size) {
  static const int64_t kOptions[8] = {kit::kOptionAbsent, 0, 1, 2, 4, 16, 2097152, 0xFFFFFFFFll};
  Config config;
  kit::Plan& plan = config.plan;
  plan.option112 = kOptions[c[0] & 7];
  plan.maxPerRead = c[1] == 0 ? UINT32_MAX : c[1];
  plan.pauseMask = c[2];
  plan.saveAfterCall = c[3] & 15;
  plan.restoreAfterCalls = c[3] >> 4;
  config.fileIdChoice = c[4] & 3;
  plan.fileId = IdentifierFor(file, size, config.fileIdChoice);
  plan.with64 = (c[4] & 4) == 0;
  plan.controlAnswer = (c[4] & 8) != 0 ? 1 : 0;
  plan.tellWritesNothing = (c[4] & 16) != 0;
  config.kernels = ((c[4] >> 5) & 3) + ((c[9] & 8) != 0 ? 4 : 0);
  plan.controlAlternates = (c[4] & 128) != 0;
  plan.failReadAt = c[5];
  config.cut = c[6];
  plan.failSeekAt = c[7] & 15;
  plan.failTellAt = c[7] >> 4;
  uint32_t aliasDistance = 1 + 17u * (c[8] >> 2);
  plan.restoreBelow4GiB = (c[8] & 3) == 1 ? aliasDistance : 0;
  plan.restoreAbove4GiB = (c[8] & 3) == 3 ? aliasDistance : 0;
  config.action = static_cast<Action>(c[9] & 7);
  config.actionArg = c[9] >> 4;
  if (config.action == Action::kPixelLine) plan.pixelLineAfterCalls = static_cast<int>(config.actionArg);
  if (config.action == Action::kFailAlloc) plan.failAllocAt = config.actionArg + 1;
  if (config.action == Action::kFailLock) plan.failLockAt = config.actionArg + 1;
  plan.maxReadCalls = kMaxReadCalls;
  return config;
}

// The host decoding a file the plain way: default buffer, whole reads, no pauses, no
// faults, the portable kernels.
kit::Plan PlainPlan(int16_t fileId) {
  kit::Plan plain;
  plain.option112 = kit::kOptionAbsent;
  plain.fileId = fileId;
  plain.maxReadCalls = kMaxReadCalls;
  return plain;
}

kit::Outcome Run(const uint8_t* file, size_t size, const kit::Plan& plan) {
  kit::Outcome out = kit::RunDocument(M(), file, size, plan);
  CHECK(out.end != kit::End::kGaveUp);
  CHECK(out.protocolFault.empty());
  CHECK(!out.repeatedLineDiffered);  // a resumed line repeats the bytes it had
  CHECK(out.readAnswersAgree && out.failedAgainCleanly);
  CHECK(out.closeAnswered0 && out.closedAgainCleanly && out.streamGivenBack);
  CHECK(out.handlesAtEnd == 0 && out.locksAtEnd == 0);
  CHECK(out.saveAnswer == 0);
  // Only a failing host seek makes a restore fail; the next refill then seeks again.
  CHECK(out.restoreAnswer == 1 || out.restoreAnswer == 0 || (out.restoreAnswer == -1 && plan.failSeekAt != 0));
  if (out.end == kit::End::kOpenFailed) CHECK(out.handlesAfterOpen == 1);
  if (out.end == kit::End::kDone || out.end == kit::End::kFailed) {
    CHECK(out.handlesAfterOpen == 2 && out.dwHeight <= 0xFFFF);
  }
  if (out.end == kit::End::kDone) CHECK(out.lines.size() == out.dwHeight);
  return out;
}

// A Proc and a Reader over the file's bytes (default buffer, whole reads, no routine
// installed), as a host sets them up before an open; both are given back at the end of the
// scope.
struct HostDocument : kit::Document {
  HostDocument(const uint8_t* file, size_t size) : kit::Document(M(), file, size, kit::StreamPlan{}) {
    KfHostClearOption112();
    CHECK(Up(false));
  }
};

// The header read token by token with the exported helpers, the way GetPbmHeader reads
// it: the magic's letter, then the numbers. Where the plain host's header was sound they
// are its fields, the type as the module keeps it: the magic's whole number cut to its low
// 16 bits (P65541 is type 5). Then one more token as a bilevel raster takes it (a single byte), which
// must be the next byte that is not a separator, as iGetFirstNonWS finds on a twin Reader.
void HeaderByHelpers(const uint8_t* file, size_t size, const kit::Outcome& reference) {
  HostDocument twins[2] = {{file, size}, {file, size}};
  uint32_t fields[5] = {};
  for (HostDocument& twin : twins) {
    twin.proc->data.pReader = twin.reader;
    fields[0] = static_cast<uint32_t>(gHelp.FirstNonWS(twin.proc));
    for (int f = 1; f < 5; ++f) fields[f] = gHelp.GetInt(twin.proc);
  }
  Proc* first = twins[0].proc;
  Proc* second = twins[1].proc;
  bool sound = reference.nError == 0 && pbm::IsNetpbmType(reference.dwType);
  if (sound) {
    CHECK((fields[0] & ~0x20u) == 'P' && static_cast<uint16_t>(fields[1]) == reference.dwType);
    CHECK(fields[2] == reference.dwWidth && fields[3] == reference.dwHeight);
  }
  first->data.wBits = 1;
  bool hadError = first->data.nError != 0;
  uint32_t single = gHelp.GetInt(first);
  int16_t next = gHelp.FirstNonWS(second);
  if (next >= 0) CHECK(single == static_cast<uint32_t>(next) - 0x30u);
  if (next < 0 && !hadError) CHECK(single == 0 && first->data.nError == 1);
}

// The header read again, on a second Proc over a second Reader of the same bytes: the
// fields must be those the plain host's open found, and the line size the one it used.
void HeaderAgain(const uint8_t* file, size_t size, const kit::Outcome& reference) {
  HostDocument host(file, size);
  Proc* proc = host.proc;
  proc->data.pReader = host.reader;
  gHelp.GetHeader(proc);
  // The open reads the header with the same routine, so its fields agree also where the
  // open then failed (a type that is not the identifier's, too many lines).
  const ProcData& d = proc->data;
  CHECK(d.nError == reference.nError && d.dwType == reference.dwType && d.dwWidth == reference.dwWidth);
  CHECK(d.dwHeight == reference.dwHeight && d.dwMaxVal == reference.dwMaxVal);
  CHECK(d.dwOutMax == reference.dwOutMax && d.wBits == reference.wBits);
  if (reference.end != kit::End::kOpenFailed) CHECK(gHelp.CalcBytesPerLine(proc) == reference.dwBytesPerLine);
  // The line size at every depth a host may set: whole bytes of 1, 2, 4 or 8 bits per
  // sample, three samples a pixel in RGB, counted modulo 2^32.
  uint16_t bits = proc->data.wBits;
  for (uint16_t depth : {1, 2, 4, 8}) {
    proc->data.wBits = depth;
    uint32_t perLine = depth == 8 ? d.dwWidth : d.dwWidth / (8u / depth) + (d.dwWidth % (8u / depth) != 0);
    if (pbm::IsRgb(d.dwType)) perLine *= 3;
    CHECK(gHelp.CalcBytesPerLine(proc) == perLine);
  }
  proc->data.wBits = bits;
  gHelp.InitSave(proc);
  CHECK(proc->data.save.wLine == 0);
  gHelp.InitProc(proc);
  static const ProcData kZero{};
  CHECK(std::memcmp(&proc->data, &kZero, sizeof kZero) == 0);
}

// VwGetInfo answers codes 1 to 13 and writes only its answer; the do-nothing entry points
// do nothing.
void InfoAndDummies(uint32_t code) {
  const kit::Module& m = M();
  static const size_t kWritten[14] = {0, 2, 2, 2, 2, 2, 2, 6, 12, 9, 2, 2, 4, 4};
  uint8_t answer[32];
  std::memset(answer, 0xEE, sizeof answer);
  int32_t known = m.GetInfo(answer, static_cast<uint16_t>(code));
  CHECK(known == (code >= 1 && code <= 13 ? 1 : 0));
  size_t written = code <= 13 ? kWritten[code] : 0;
  for (size_t k = written; k < sizeof answer; ++k) CHECK(answer[k] == 0xEE);
  if (code == 7) CHECK(std::memcmp(answer, "\x34\x06\x35\x06\x36\x06", 6) == 0);
  CHECK(m.GetInfo(nullptr, static_cast<uint16_t>(code)) == 0);
  CHECK(gHelp.Dummy(static_cast<intptr_t>(code) - 8) == static_cast<intptr_t>(code) - 8);
  CHECK(m.DoSpecial() == 0);
  m.StreamReadRecord();
  gHelp.GetSectionDataFunc();
  gHelp.SetSectionDataFunc();
}

// The entry table at every count that changes what is written: slots 34 and 35 always,
// the others from a count of 1 on, slot 18 above 18, 19..22 above 22, 23..33 above 29.
void EntryTableCounts() {
  constexpr uintptr_t kUntouched = 0xEE;
  for (uint16_t count : {0, 1, 18, 19, 22, 23, 29, 30, 36}) {
    void* table[kVwRtnsSlots];
    for (void*& slot : table) slot = reinterpret_cast<void*>(kUntouched);
    gHelp.GetRtns(table, count);
    for (int slot = 0; slot < kVwRtnsSlots; ++slot) {
      bool written = slot >= kVwSlotAlwaysNullA ||
                     (count != 0 && (slot <= kVwSlotStreamReadRecord || (slot == kVwSlotDoSpecial && count > 18) ||
                                     (slot >= kVwSlotsEmptyFirst && slot <= kVwSlotsEmptyLast && count > 22) ||
                                     (slot >= kVwSlotsFarFirst && slot <= kVwSlotsFarLast && count > 29)));
      CHECK((table[slot] != reinterpret_cast<void*>(kUntouched)) == written);
    }
  }
}

// Calls with arguments a careful host never passes: routine identifiers that name no slot,
// a null routine (the default comes back), null save records, a Proc copy that owns no
// handle, a Reader made with nowhere to go, and a pixel asked of a Proc whose type is none.
void OutOfRange() {
  const kit::Module& m = M();
  EntryTableCounts();
  static const uint8_t kBytes[] = "P5 1 1 255\n\x80";
  kit::MemoryStream stream(kBytes, sizeof kBytes - 1, kit::StreamPlan{});
  Proc* proc = m.AllocProc();
  CHECK(proc != nullptr);
  m.LocalUp(stream.hs(), nullptr, proc);  // routines reset, no Reader made
  Proc reset;
  std::memcpy(&reset, proc, sizeof reset);
  for (int16_t id : {int16_t{-1}, int16_t{0}, int16_t{119}, int16_t{120}, int16_t{151}, int16_t{INT16_MAX}})
    m.SetSoRtn(id, reinterpret_cast<SoRoutine>(&OutOfRange), proc);
  CHECK(std::memcmp(&reset, proc, sizeof reset) == 0);
  m.SetSoRtn(kSoNotify, reinterpret_cast<SoRoutine>(&OutOfRange), proc);
  CHECK(std::memcmp(&reset, proc, sizeof reset) != 0);
  m.SetSoRtn(kSoNotify, nullptr, proc);
  CHECK(std::memcmp(&reset, proc, sizeof reset) == 0);
  m.GetData(nullptr, proc);
  m.SetData(nullptr, proc);
  CHECK(std::memcmp(&reset, proc, sizeof reset) == 0);
  Proc copy = reset;
  copy.hSelf = 0;
  m.FreeProc(&copy);  // owns no handle: nothing is given back
  Reader* reader = nullptr;
  m.LocalUp(stream.hs(), &reader, nullptr);
  CHECK(reader != nullptr);
  proc->data.pReader = reader;
  CHECK(gHelp.GetPixel(proc) == 0 && proc->data.nError == 0);  // type 0 is no Netpbm type
  HostStream* back = nullptr;
  m.LocalDown(reader, &back);
  CHECK(back == stream.hs());
  m.FreeProc(proc);
}

// Entry points and helpers on null, and on a Proc that has no Reader and no open
// document: they answer their failure values and touch nothing.
void OffPath() {
  const kit::Module& m = M();
  Proc* proc = m.AllocProc();
  CHECK(proc != nullptr);
  Proc before;
  std::memcpy(&before, proc, sizeof before);
  CHECK(gHelp.FirstNonWS(proc) == -1 && gHelp.GetInt(proc) == 0 && gHelp.GetPixel(proc) == 0);
  CHECK(m.StreamRead(nullptr, proc) == -1 && m.StreamClose(nullptr, proc) == -1);
  CHECK(m.StreamTell(nullptr, proc) == -1 && m.StreamSeek(nullptr, proc) == -1);
  CHECK(std::memcmp(&before, proc, sizeof before) == 0);
  gHelp.GetHeader(proc);
  CHECK(proc->data.nError == 1);
  CHECK(m.StreamOpen(nullptr, kFileIdPgm, nullptr, nullptr, proc) == -1);
  CHECK(m.StreamOpen(nullptr, kFileIdPpm + 1, nullptr, nullptr, proc) == -1);
  m.FreeProc(proc);

  CHECK(gHelp.FirstNonWS(nullptr) == -1 && gHelp.GetInt(nullptr) == 0 && gHelp.GetPixel(nullptr) == 0);
  CHECK(gHelp.CalcBytesPerLine(nullptr) == 0);
  gHelp.GetHeader(nullptr);
  gHelp.InitProc(nullptr);
  gHelp.InitSave(nullptr);
  CHECK(m.StreamOpen(nullptr, kFileIdPgm, nullptr, nullptr, nullptr) == -1);
  CHECK(m.StreamSection(nullptr, nullptr) == -1 && m.StreamRead(nullptr, nullptr) == -1);
  CHECK(m.StreamClose(nullptr, nullptr) == -1);
  CHECK(m.StreamTell(nullptr, nullptr) == -1 && m.StreamSeek(nullptr, nullptr) == -1);
  m.SetSoRtn(kSoFail, nullptr, nullptr);
  m.SetUser(1, 2, nullptr);
  m.GetData(nullptr, nullptr);
  m.SetData(nullptr, nullptr);
  m.FreeProc(nullptr);
  gHelp.GetRtns(nullptr, kVwRtnsSlots);
  HostStream* back = reinterpret_cast<HostStream*>(&back);
  m.LocalDown(nullptr, &back);
  CHECK(back == nullptr);
  m.LocalDown(nullptr, nullptr);
  OutOfRange();
}

// A host that installs only SoRasterLine, or nothing: the module's defaults answer the
// rest, so one read delivers every line the plain host got, and ends as it ended.
void DefaultRoutines(const uint8_t* file, size_t size, int16_t fileId, bool lineRoutine, const kit::Outcome& reference) {
  if (reference.end != kit::End::kOpenFailed && reference.end != kit::End::kDone && reference.end != kit::End::kFailed)
    return;
  const kit::Module& m = M();
  HostDocument host(file, size);
  Proc* proc = host.proc;
  uint32_t lines = 0;
  if (lineRoutine) {
    m.SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&CountLine), proc);
    m.SetUser(reinterpret_cast<uint64_t>(&lines), 0, proc);
  }
  int32_t opened = m.StreamOpen(host.reader, fileId, nullptr, nullptr, proc);
  CHECK((opened == 0) == (reference.end != kit::End::kOpenFailed));
  if (opened == 0) {
    CHECK(m.StreamSection(nullptr, proc) == 0);
    CHECK(m.StreamRead(nullptr, proc) == (reference.end == kit::End::kDone ? 0 : -1));
    CHECK(lines == (lineRoutine ? reference.lines.size() : 0));
    if (reference.end == kit::End::kDone) CHECK(proc->data.save.wLine == reference.lines.size());
  }
  m.StreamClose(nullptr, proc);
}

void PrintOutcome(const char* host, const kit::Outcome& o) {
  std::fprintf(stderr, "%s host: %s, %zu line(s)\n", host, kit::Name(o.end), o.lines.size());
  for (const auto& [index, bytes] : o.lines) {
    std::fprintf(stderr, "  %u:", index);
    for (size_t k = 0; k < bytes.size() && k < 32; ++k) std::fprintf(stderr, " %02X", bytes[k]);
    std::fprintf(stderr, "%s\n", bytes.size() > 32 ? " ..." : "");
  }
}

// Makes the module's test build use the k-th kernel set counted from its table's end (0:
// the last, the portable set); the portable set where there is no such set or the CPU
// lacks it. Nothing in the shipped module.
void UseKernels(int32_t k) {
  if (gHelp.UseKernels == nullptr || gHelp.KernelSetName == nullptr) return;
  int32_t count = 0;
  while (gHelp.KernelSetName(count) != nullptr) ++count;
  if (k >= count || gHelp.UseKernels(gHelp.KernelSetName(count - 1 - k)) != 0)
    gHelp.UseKernels(gHelp.KernelSetName(count - 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One document before any input chooses kernels: the module picks its own, as in a
  // shipped host.
  static const uint8_t kFile[] = "P5 1 1 255\n\x80";
  kit::Outcome first = Run(kFile, sizeof kFile - 1, PlainPlan(kFileIdPgm));
  CHECK(first.end == kit::End::kDone && first.lines.size() == 1 && first.lines.begin()->second[0] == 0x80);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  M();
  if (size == 0 || input[0] == 0 || input[0] >= kConfigVersions) return -1;
  size_t configBytes = 1 + kConfigBytes[input[0]];
  if (size < configBytes) return -1;
  const uint8_t* file = input + configBytes;
  size_t fileSize = size - configBytes;
  Config config = ParseConfig(input + 1, file, fileSize);

  UseKernels(config.kernels);
  kit::Outcome fuzzed = Run(file, fileSize, config.plan);
  UseKernels(0);
  kit::Plan plain = PlainPlan(config.plan.fileId);
  kit::Outcome reference = Run(file, fileSize, plain);
  if (std::getenv("KF_FUZZ_VERBOSE") != nullptr) {
    // For replays: what each host got, line by line.
    PrintOutcome("fuzzed", fuzzed);
    PrintOutcome("plain", reference);
  }

  CHECK(reference.end != kit::End::kNoProc && reference.end != kit::End::kNoReader);
  if (config.plan.failAllocAt == 0 && config.plan.failLockAt == 0)
    CHECK(fuzzed.end != kit::End::kNoProc && fuzzed.end != kit::End::kNoReader);
  // Whatever the host's buffer, read sizes, pauses, restores and faults, each line that
  // came (from the module or from the host's own dwGetPixel calls) is the line the plain
  // host got at that index.
  std::string why;
  if (!kit::LinesAgree(fuzzed, reference, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    CHECK(false);
  }
  if (!config.MayStopEarly()) {
    CHECK(fuzzed.end == reference.end);
    CHECK(fuzzed.lines.size() == reference.lines.size());
  }

  switch (config.action) {
    case Action::kHeaderAgain:
      HeaderAgain(file, fileSize, reference);
      HeaderByHelpers(file, fileSize, reference);
      break;
    case Action::kInfo: InfoAndDummies(config.actionArg); break;
    case Action::kOffPath: OffPath(); break;
    case Action::kDefaultRoutines:
      DefaultRoutines(file, fileSize, plain.fileId, config.actionArg % 2 == 0, reference);
      CHECK(KfHostOutstandingHandles() == 0 && KfHostOutstandingLocks() == 0);
      break;
    default: break;
  }

  if (config.cut != 0 && reference.end == kit::End::kDone) {
    size_t kept = fileSize * config.cut / 256;
    kit::Outcome cut = Run(file, kept, plain);
    CHECK(cut.end == kit::End::kOpenFailed || cut.end == kit::End::kDone || cut.end == kit::End::kFailed);
    bool plainRaster = !pbm::IsRaw(reference.dwType) && !pbm::IsBilevel(reference.dwType);  // P2, P3
    for (const auto& [index, bytes] : cut.lines) {
      auto it = reference.lines.find(index);
      CHECK(it != reference.lines.end());
      CHECK(it->second == bytes || (plainRaster && index + 1 == reference.dwHeight));
    }
    // Lines come in order from the first, and the document fails unless all came.
    CHECK(cut.lines.empty() || cut.lines.rbegin()->first + 1 == cut.lines.size());
    if (cut.end == kit::End::kDone) CHECK(cut.lines.size() == reference.dwHeight);
  }
  return 0;
}

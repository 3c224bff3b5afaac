// Test host: loads the built module with dlopen the way a host application does, reaches
// it through VwGetRtns and its exported names, feeds it from a scripted HostStream and
// records every routine call it makes. Shared by all test suites.
#ifndef KF_TESTS_HARNESS_H
#define KF_TESTS_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "host/host.h"
#include "standin/host_control.h"

namespace kftest {

// ---- the module, loaded once per process ----
struct Module {
  void* handle = nullptr;
  void* table[kVwRtnsSlots] = {};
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
  void* Symbol(const char* name) const;  // dlsym, null when absent
};
const Module& M();         // loads on first use; aborts the test program if it cannot
std::string ModulePath();  // the module the tests load

// ---- scripted HostStream over bytes in memory ----
enum class Op { kRead, kSeek, kTell, kControl, kSeek64, kTell64 };
struct StreamCall {
  Op op;
  uint64_t arg;     // read: bytes wanted; seek: offset; control: request
  uint64_t result;  // read: bytes delivered; tell: position written
  int32_t answer;
};
std::string Describe(const StreamCall& call);

struct ScriptStream {
  HostStream base;  // first, so the module's HostStream* is this record
  std::vector<uint8_t> bytes;
  uint64_t placedAt = 0;  // bytes[0] sits at this offset; below it the stream reads zeros
  uint64_t offset = 0;    // where the next read starts
  uint32_t maxPerRead = UINT32_MAX;  // a read delivers at most this many bytes
  uint32_t failReadAt = 0;  // 1-based: the k-th read answers failure (0: never)
  uint32_t failSeekAt = 0;  // 1-based over both seeks
  bool failAllReads = false;
  bool tellWritesNothing = false;
  int32_t controlAnswer = 0;
  std::vector<StreamCall> calls;
  uint32_t reads = 0, seeks = 0;

  explicit ScriptStream(std::vector<uint8_t> data = {}, bool with64 = true);
  ScriptStream(const ScriptStream&) = delete;
  HostStream* hs() { return &base; }
  uint64_t size() const { return placedAt + bytes.size(); }
  void SetWide(bool with64);
};

// ---- host routines that record what the module reports ----
struct RoutineCall {
  int id;          // 5, 18, 20, 26 or 30
  intptr_t code;   // SoNotify / SoFail code, SoDeclareSection kind
  uint64_t user1, user2;
};

struct Recorder {
  std::vector<RoutineCall> calls;
  std::vector<std::vector<uint8_t>> lines;
  std::vector<RasterHeader> headers;
  std::vector<intptr_t> fails;
  std::vector<intptr_t> notifies;
  Proc* proc = nullptr;  // lines are copied with this document's dwBytesPerLine
  // Answer to SoNotify code 8, given the number of lines delivered so far.
  std::function<intptr_t(size_t)> answerLineDone;
  // Called inside SoRasterLine (after the copy), e.g. to check the module's state.
  std::function<void(const uint8_t*)> onLine;
  void Install(Proc* p);  // VwSetSoRtn for the five routines and VwSetUser
};

// ---- one document, from VwAllocProc to VwFreeProc ----
struct Document {
  ScriptStream stream;
  Recorder recorder;
  Proc* proc = nullptr;
  Reader* reader = nullptr;
  uint8_t fileInfo[64];
  bool open = false;

  explicit Document(std::vector<uint8_t> data, bool with64 = true);
  ~Document();  // closes (if open), VwLocalDown, VwFreeProc
  Document(const Document&) = delete;
  // VwAllocProc, VwLocalUp, install the routines. False when no Proc or no Reader came back.
  bool Up();
  int32_t Open(int16_t fileId);  // VwStreamOpen
  void Section();                // VwStreamSection
  int32_t Read();                // one VwStreamRead
  // Reads until a call returns -1 or SoNotify code 2 has come; answers the last result.
  int32_t ReadAll(int maxCalls = 1 << 20);
  int32_t Close();
  void Down();
  std::string LinesHex() const;  // lines as "B0 40|...", for failure messages
};

// ---- helpers ----
std::vector<uint8_t> Bytes(const std::string& text);
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
std::vector<uint8_t> FromHex(const std::string& hex);  // "B0 40" -> {0xB0, 0x40}
std::string Hex(const std::vector<uint8_t>& bytes);
std::string JoinLines(const std::vector<std::vector<uint8_t>>& lines);
int16_t FileIdForMagic(const std::vector<uint8_t>& data);  // from the first 'P' digit; 1589 default
std::vector<uint8_t> ReadFile(const std::string& path);
// The shared corpus folder, or empty when it is absent.
std::string CorpusDir();

}  // namespace kftest

#endif

// What the test suites share: the module the tests load, the host kit under the names the
// suites use, a document taken step by step through the entry points, and test files.
#ifndef KF_TESTS_HARNESS_H
#define KF_TESTS_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/kit.h"

namespace kftest {

// ---- the kit, under the names the suites use ----
using kit::Bytes;
using kit::Cat;
using kit::Describe;
using kit::FileIdForMagic;
using kit::FromHex;
using kit::Hex;
using kit::HostCalls;
using kit::JoinLines;
using kit::MemoryStream;
using kit::Module;
using kit::Op;
using kit::Recorder;
using kit::RoutineCall;
using kit::StreamCall;

// ---- the module, loaded once per process ----
const Module& M();         // loads on first use; aborts the test program if it cannot
std::string ModulePath();  // the module the tests load: KF_TEST_MODULE, else the built one

// ---- one document, from VwAllocProc to VwFreeProc ----
struct Document {
  MemoryStream stream;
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

// ---- files ----
std::vector<uint8_t> ReadFile(const std::string& path);
// The shared corpus folder, or empty when it is absent.
std::string CorpusDir();

}  // namespace kftest

#endif

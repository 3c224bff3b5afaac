// What the test suites share: the module the tests load, the host kit under the names the
// suites use (its step-by-step document on that module), and test files.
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

// ---- one document taken step by step (kit::Document), on the suites' module ----
struct Document : kit::Document {
  explicit Document(std::vector<uint8_t> data, bool with64 = true) : kit::Document(M(), std::move(data), with64) {}
};

// ---- files ----
std::vector<uint8_t> ReadFile(const std::string& path);
// The shared corpus folder, or empty when it is absent.
std::string CorpusDir();

}  // namespace kftest

#endif

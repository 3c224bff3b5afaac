// The test suites' module, the step-by-step document and the test files.
#include "tests/support/harness.h"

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

const Module& M() { return kit::LoadModule(ModulePath()); }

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
  recorder.Install(m, proc);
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

// ------------------------------------------------------------------ files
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

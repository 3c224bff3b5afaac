// Document: a document taken step by step through the entry points.
#include <cstring>

#include "tests/kit/kit.h"

namespace kit {

// Keeps a Proc, a Reader, a stream and a recorder together while a caller makes each step itself.
// Up comes first, since the later calls pass the proc and reader it obtains; then Open, Section,
// reads and Close. The destructor finishes whatever was left undone.
Document::Document(const Module& module, std::vector<uint8_t> data, bool with64)
    : m(module), stream(std::move(data), with64) {
  std::memset(fileInfo, 0xEE, sizeof fileInfo);
}

Document::Document(const Module& module, const uint8_t* lent, size_t size, const StreamPlan& plan)
    : m(module), stream(lent, size, plan) {
  std::memset(fileInfo, 0xEE, sizeof fileInfo);
}

Document::~Document() {
  if (open) Close();
  Down();
}

bool Document::Up(bool installRoutines) {
  proc = m.AllocProc();
  if (proc == nullptr) return false;
  m.LocalUp(stream.hs(), &reader, proc);
  // The Proc stays set on this path, so Down still frees it.
  if (reader == nullptr) return false;
  if (installRoutines) recorder.Install(m, proc);
  return true;
}

int32_t Document::Open(int16_t fileId) {
  int32_t result = m.StreamOpen(reader, fileId, nullptr, fileInfo, proc);
  open = result == 0;
  return result;
}

void Document::Section() { m.StreamSection(nullptr, proc); }
int32_t Document::Read() { return m.StreamRead(nullptr, proc); }

int32_t Document::ReadAll(int maxCalls) {
  int32_t result = 0;
  for (int call = 0; call < maxCalls; ++call) {
    // Notifications pile up over the document's life, so only those added by this read are
    // searched. Without the recording routines none arrive, and the loop ends on a failure or at
    // maxCalls.
    size_t done = recorder.notifies.size();
    result = Read();
    if (result != 0) return result;
    for (size_t k = done; k < recorder.notifies.size(); ++k)
      if (recorder.notifies[k] == kNotifyImageDone) return result;
  }
  return result;
}

int32_t Document::Close() {
  // Cleared whatever the close answers, so the destructor does not close a second time.
  open = false;
  return m.StreamClose(nullptr, proc);
}

void Document::Down() {
  if (proc == nullptr) return;
  HostStream* back = nullptr;
  if (reader != nullptr) m.LocalDown(reader, &back);
  reader = nullptr;
  m.FreeProc(proc);
  proc = nullptr;
}

std::string Document::LinesHex() const { return JoinLines(recorder.lines); }

}  // namespace kit

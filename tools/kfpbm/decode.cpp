#include "kfpbm/decode.h"

#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include "kfpbm/bound.h"
#include "kfpbm/input.h"
#include "kfpbm/module.h"

namespace kfpbm {
namespace {
enum class Mode { kMain, kProbe };
}  // namespace

// Everything the host routines of one image touch. Its address is the document's first
// user value, so the routines find it again on every call; each open starts it afresh.
struct DocState {
  const DecodeOptions* options = nullptr;
  LineSink* sink = nullptr;
  ImageFacts facts;
  bool gotHeader = false;
  int sections = 0;
  bool failed9 = false, failed31 = false;
  bool imageDone = false;
  Mode mode = Mode::kMain;
  uint32_t delivered = 0;  // lines handed to the sink
  uint32_t progress = 0;   // lines the module delivered in the current VwStreamRead call
  std::vector<std::vector<uint8_t>> probeLines;
  // Lines decoded ahead during resume checks, by line index, not yet seen again.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> expected;
  bool stop = false;   // the host gave up on this document
  Fault fault = Fault::kNone;  // why, when stop is set
  uint32_t faultLine = 0;
  std::string detail;

  void GiveUp(Fault why, uint32_t line = 0, std::string text = {}) {
    if (!stop) {
      stop = true;
      fault = why;
      faultLine = line;
      detail = std::move(text);
    }
  }

  // A line for the sink, checked against what an earlier look ahead decoded there.
  void Deliver(const uint8_t* line) {
    uint32_t index = delivered;
    while (!expected.empty() && expected.front().first < index) expected.pop_front();
    if (!expected.empty() && expected.front().first == index) {
      const std::vector<uint8_t>& want = expected.front().second;
      if (want.size() != facts.bytesPerLine ||
          std::memcmp(want.data(), line, want.size()) != 0) {
        GiveUp(Fault::kResumeDiffers, index + 1);
        return;
      }
      expected.pop_front();
    }
    sink->Line(line);
    ++delivered;
  }

  // Deliver, with what the sink throws turned into the document's error.
  void DeliverSafely(const uint8_t* line) noexcept {
    try {
      Deliver(line);
    } catch (const std::exception& e) {
      GiveUp(Fault::kOther, 0, ExceptionText(e));
    } catch (...) {
      GiveUp(Fault::kOther, 0, "an unexpected failure while writing a line");
    }
  }
};

namespace {

DocState* State(uint64_t user1) { return reinterpret_cast<DocState*>(static_cast<uintptr_t>(user1)); }

// The host routines. None lets an exception out into the module.
intptr_t OnNotify(intptr_t code, intptr_t, uint64_t user1, uint64_t) noexcept {
  DocState* d = State(user1);
  if (code == kNotifyImageDone) {
    d->imageDone = true;
    return 0;
  }
  if (code != kNotifyLineDone) return 0;
  if (d->stop || d->mode == Mode::kProbe) return 1;
  uint32_t every = d->options->yieldEvery;
  return every != 0 && d->delivered % every == 0 ? 1 : 0;
}

intptr_t OnDeclareSection(intptr_t, intptr_t, intptr_t, uint64_t user1, uint64_t) noexcept {
  State(user1)->sections++;
  return 0;
}

intptr_t OnFail(intptr_t code, uint64_t user1, uint64_t) noexcept {
  DocState* d = State(user1);
  if (code == kFailNotAnImage) d->failed9 = true;
  else if (code == kFailDataEnded) d->failed31 = true;
  return 0;
}

intptr_t OnRasterHeader(const RasterHeader* header, uint64_t user1, uint64_t) noexcept {
  DocState* d = State(user1);
  d->gotHeader = true;
  d->facts.width = header->dwWidth;
  d->facts.height = header->dwHeight;
  d->facts.bitsPerPixel = header->dwBitsPerPixel;
  d->facts.flags = header->dwFlags;
  uint64_t w = header->dwWidth;
  switch (header->dwBitsPerPixel) {
    case 1: d->facts.bytesPerLine = (w + 7) / 8; break;
    case 4: d->facts.bytesPerLine = (w + 1) / 2; break;
    case 8: d->facts.bytesPerLine = w; break;
    case 24: d->facts.bytesPerLine = 3 * w; break;
    default: d->facts.bytesPerLine = 0; break;
  }
  return 0;
}

intptr_t OnRasterLine(const uint8_t* line, uint64_t user1, uint64_t) noexcept {
  DocState* d = State(user1);
  d->progress++;
  if (d->stop) return 0;
  if (d->mode == Mode::kProbe) {
    try {
      d->probeLines.emplace_back(line, line + d->facts.bytesPerLine);
    } catch (...) {
      d->GiveUp(Fault::kOther, 0, "out of memory");
    }
  } else {
    d->DeliverSafely(line);
  }
  return 0;
}

}  // namespace

Document::Document(const Module& module, Input& input, const DecodeOptions& options)
    : m_(module),
      input_(input),
      options_(options),
      bound_(std::make_unique<MemoryBound>(input, options.maxMemory)),
      d_(std::make_unique<DocState>()) {
  d_->options = &options_;
}

Document::~Document() {
  Close();
  if (reader_ != nullptr) {
    HostStream* back = nullptr;
    m_.LocalDown(reader_, &back);
  }
  if (proc_ != nullptr) m_.FreeProc(proc_);
}

void Document::Close() {
  if (open_) m_.StreamClose(nullptr, proc_);
  open_ = false;
}

// The Proc, the Reader over the input, and the host's routines and user value.
bool Document::Prepare(DecodeResult& result) {
  proc_ = m_.AllocProc();
  if (proc_ == nullptr) {
    if (!Refused(result, true)) result.fault = Fault::kNoProc;
    return false;
  }
  m_.LocalUp(input_.stream(), &reader_, proc_);
  if (reader_ == nullptr) {
    result.fault = Fault::kNoReader;
    return false;
  }
  const VwRoutines routines = {&OnNotify, &OnDeclareSection, &OnFail, &OnRasterHeader, &OnRasterLine};
  VwInstallRoutines(&m_, proc_, &routines, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d_.get())), 0);
  return true;
}

DecodeResult Document::Open() {
  DecodeResult result;
  Close();
  *d_ = DocState();
  d_->options = &options_;
  result.look = LookAtHeader(input_, end_);
  if (result.look.readError != 0) {
    ReadFailed(result);
    return result;
  }
  int16_t identifier = options_.identifier;
  if (identifier == 0) identifier = IdentifierOfType(result.look.type);
  if (identifier == 0) identifier = kFileIdPbm;  // refused anyway; the look says why
  result.identifier = identifier;
  if (proc_ == nullptr && !Prepare(result)) return result;
  bound_->RasterFrom(result.look.status == HeaderLook::Status::kOk ? result.look.rasterStart : end_);

  alignas(8) uint8_t fileInfo[64] = {};
  if (m_.StreamOpen(reader_, identifier, nullptr, fileInfo, proc_) != 0) {
    if (Refused(result, false)) return result;
    if (input_.pastHeaderLimit()) {
      result.fault = Fault::kHeaderTooLong;
      result.afterImage = end_ != 0;
      return result;
    }
    result.fault = Fault::kRefused;
    result.code9 = d_->failed9;
    result.readError = input_.readError();
    result.readErrorKeeping = input_.keepFailed();
    return result;
  }
  open_ = true;
  input_.HeaderComplete();
  if (input_.readError() != 0) {  // a read failed that the filter took for the end
    ReadFailed(result);
    return result;
  }
  result.opened = true;
  char name[5] = {};
  std::memcpy(name, fileInfo + kFileInfoNameOffset, 4);
  d_->facts.formatName = name;
  d_->facts.type = result.look.type;
  d_->facts.maxval = result.look.maxval;

  m_.StreamSection(nullptr, proc_);
  result.facts = d_->facts;
  if (!d_->gotHeader) {
    result.fault = Fault::kNoDescription;
  } else if (d_->failed9 || d_->facts.width == 0 || d_->facts.height == 0) {
    result.fault = Fault::kUnusable;
  }
  return result;
}

// Reads every line of the open image into the sink, with a resume check at each yield
// when asked for.
void Document::Read(LineSink& sink, DecodeResult& result) {
  DocState& d = *d_;
  d.sink = &sink;
  try {
    sink.Begin(d.facts);
  } catch (const std::exception& e) {
    result.Fail(ExceptionText(e));
    return;
  }
  bool failed = false;
  while (!d.stop) {
    d.progress = 0;
    int32_t r = m_.StreamRead(nullptr, proc_);
    if (d.stop) break;
    if (r != 0) {
      failed = true;
      break;
    }
    if (d.imageDone) break;
    if (d.progress == 0) {
      d.GiveUp(Fault::kStalled);
      break;
    }
    if (!options_.verifyResume || d.delivered >= d.facts.height) continue;
    if (!ResumeCheck(failed)) break;
  }
  ReportRead(failed, result);
  if (result.ok()) {
    end_ = Tell();
    input_.HeaderFrom(end_);  // what follows is read as far as a header is, no further
  }
}

// The offset in the input of the filter's next byte.
uint64_t Document::Tell() {
  SaveData saved;
  m_.StreamTell(nullptr, proc_);
  m_.GetData(&saved, proc_);
  return input_.OffsetOfTell(saved.dwPosition);
}

void Document::ReportRead(bool failed, DecodeResult& result) {
  const DocState& d = *d_;
  if (d.stop) {
    result.fault = d.fault;
    result.line = d.faultLine;
    result.detail = d.detail;
  } else if (failed) {
    result.fault = d.failed31 ? Fault::kDataEnded : Fault::kFilterFailed;
    result.line = d.delivered + 1;
    result.readError = input_.readError();
    result.readErrorKeeping = input_.keepFailed();
  } else if (d.delivered != d.facts.height) {
    result.fault = Fault::kShortImage;
    result.line = d.delivered;
  } else if (input_.readError() != 0) {  // a read failed that the filter did not need
    ReadFailed(result);
  }
}

void Document::ReadFailed(DecodeResult& result) {
  result.fault = Fault::kReadFailed;
  result.readError = input_.readError();
  result.readErrorKeeping = input_.keepFailed();
}

// True, with the fault set, when the module failed because kfpbm refused it memory.
bool Document::Refused(DecodeResult& result, bool forRecord) {
  if (!bound_->refused()) return false;
  if (input_.readError() != 0) {  // the stream could not be read as far as the block's size
    ReadFailed(result);
    return true;
  }
  result.fault = Fault::kMemoryRefused;
  result.refusedRecord = forRecord;
  result.refusedBytes = bound_->refusedSize();
  result.memoryCap = options_.maxMemory;
  result.inputBytes = input_.size();
  result.streamed = input_.streamed();
  result.dataBytes = bound_->refusedData();
  result.holes = bound_->refusedHoles();
  return true;
}

// Saves the position, decodes a few lines ahead, goes back, and lets the lines that come
// next be compared with the ones decoded now. False when the read loop is to end; `failed`
// is then set when the data really ended during the look ahead.
bool Document::ResumeCheck(bool& failed) {
  DocState& d = *d_;
  SaveData saved;
  m_.StreamTell(nullptr, proc_);
  m_.GetData(&saved, proc_);
  d.mode = Mode::kProbe;
  d.probeLines.clear();
  uint32_t ahead = std::min(options_.verifyLines, d.facts.height - d.delivered);
  int32_t pr = 0;
  for (uint32_t i = 0; i < ahead && pr == 0 && !d.stop; ++i) pr = m_.StreamRead(nullptr, proc_);
  d.mode = Mode::kMain;
  if (d.stop) return false;
  if (pr != 0) {
    // The data really ends here: the lines decoded ahead are the document's last lines.
    for (const std::vector<uint8_t>& line : d.probeLines) {
      if (d.stop) break;
      d.DeliverSafely(line.data());
    }
    failed = true;
    return false;
  }
  if (!KeepLookAhead()) return false;
  m_.SetData(&saved, proc_);
  if (m_.StreamSeek(nullptr, proc_) != 0) {
    d.GiveUp(Fault::kSeekBackFailed, d.delivered + 1);
    return false;
  }
  SaveData again;
  m_.GetData(&again, proc_);
  if (std::memcmp(&again, &saved, sizeof saved) != 0) {
    d.GiveUp(Fault::kSaveChanged);
    return false;
  }
  return true;
}

// Files the lines just decoded ahead by their index; a line decoded ahead before must
// have come out the same.
bool Document::KeepLookAhead() {
  DocState& d = *d_;
  for (size_t i = 0; i < d.probeLines.size(); ++i) {
    uint32_t index = d.delivered + static_cast<uint32_t>(i);
    auto it = d.expected.begin();
    while (it != d.expected.end() && it->first < index) ++it;
    if (it != d.expected.end() && it->first == index) {
      if (it->second != d.probeLines[i]) {
        d.GiveUp(Fault::kLookAheadDiffers, index + 1);
        return false;
      }
    } else {
      d.expected.insert(it, {index, std::move(d.probeLines[i])});
    }
  }
  return true;
}

DecodeResult Decode(const Module& module, Input& input, const DecodeOptions& options,
                    LineSink* sink) {
  Document doc(module, input, options);
  DecodeResult result = doc.Open();
  if (!result.ok() || sink == nullptr) return result;
  doc.Read(*sink, result);
  if (!result.ok()) return result;
  try {
    sink->Finish();
  } catch (const std::exception& e) {
    result.Fail(ExceptionText(e));
  }
  return result;
}

}  // namespace kfpbm

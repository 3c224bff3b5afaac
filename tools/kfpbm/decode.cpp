#include "kfpbm/decode.h"

#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "kfpbm/input.h"
#include "kfpbm/module.h"

namespace kfpbm {
namespace {

enum class Mode { kMain, kProbe };

// Everything the host routines of one document touch. Its address is the document's
// first user value, so the routines find it again on every call.
struct DocState {
  const DecodeOptions* options = nullptr;
  LineSink* sink = nullptr;
  ImageFacts facts;
  bool gotHeader = false;
  int sections = 0;
  bool failed9 = false, failed31 = false;
  int otherFail = 0;
  bool imageDone = false;
  Mode mode = Mode::kMain;
  uint32_t delivered = 0;  // lines handed to the sink
  uint32_t progress = 0;   // lines the module delivered in the current VwStreamRead call
  std::vector<std::vector<uint8_t>> probeLines;
  // Lines decoded ahead during resume checks, by line index, not yet seen again.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> expected;
  bool stop = false;   // the host gave up on this document
  std::string error;   // why, when stop is set

  void GiveUp(std::string why) {
    if (!stop) {
      stop = true;
      error = std::move(why);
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
        GiveUp(fmt::format("resuming from a saved position gave line {} of {} different bytes "
                           "than decoding straight on did",
                           index + 1, facts.height));
        return;
      }
      expected.pop_front();
    }
    sink->Line(line);
    ++delivered;
  }
};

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
  else d->otherFail = static_cast<int>(code);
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
  try {
    if (d->mode == Mode::kProbe) {
      d->probeLines.emplace_back(line, line + d->facts.bytesPerLine);
    } else {
      d->Deliver(line);
    }
  } catch (const std::exception& e) {
    d->GiveUp(e.what());
  } catch (...) {
    d->GiveUp("an unexpected failure while writing a line");
  }
  return 0;
}

std::string UsableImageReason(const HeaderLook& look) {
  if (look.status == HeaderLook::Status::kBadMagic) {
    if (!look.magicIsDigits) return "not a Netpbm file";
    return fmt::format("not a usable image: P{} is not a Netpbm magic number (P1 to P6)",
                       look.magicToken);
  }
  if (look.status == HeaderLook::Status::kOk) {
    if (look.height > 65535)
      return fmt::format("not a usable image: its height of {} lines is more than the 65535 "
                         "the filter can decode", look.height);
    if (look.type == 3 || look.type == 6)
      return fmt::format("not a usable image: its width of {} pixels is too large", look.width);
  }
  return "not a usable image";
}

// Why VwStreamOpen refused the file, in the user's words.
std::string OpenFailure(const DocState& d, const HeaderLook& look, int16_t identifier,
                        const Input& input) {
  using S = HeaderLook::Status;
  if (d.failed9) return UsableImageReason(look);
  if (input.readError() != 0)
    return fmt::format("cannot read it: {}", std::strerror(input.readError()));
  switch (look.status) {
    case S::kNoMagic:
      return look.empty ? "not a Netpbm file: it is empty" : "not a Netpbm file";
    case S::kBadMagic:
      return UsableImageReason(look);
    case S::kEnded:
      return "the data ended inside the header";
    case S::kOk:
      break;
  }
  int16_t wanted = IdentifierOfType(look.type);
  if (wanted != identifier) {
    const char* opened = identifier == kFileIdPbm   ? "PBM"
                         : identifier == kFileIdPgm ? "PGM"
                         : identifier == kFileIdPpm ? "PPM"
                                                    : "?";
    return fmt::format("a {} file opened as {}", FormatOfType(look.type), opened);
  }
  return "the filter could not open it (out of memory?)";
}

struct Document {
  const Module& m;
  Proc* proc = nullptr;
  Reader* reader = nullptr;
  bool open = false;
  explicit Document(const Module& module) : m(module) {}
  ~Document() {
    if (open) m.StreamClose(nullptr, proc);
    if (reader != nullptr) {
      HostStream* back = nullptr;
      m.LocalDown(reader, &back);
    }
    if (proc != nullptr) m.FreeProc(proc);
  }
};

}  // namespace

DecodeResult Decode(const Module& m, Input& input, const DecodeOptions& options,
                    LineSink* sink) {
  DecodeResult result;
  HeaderLook look = LookAtHeader(input);
  int16_t identifier = options.identifier;
  if (identifier == 0) identifier = IdentifierOfType(look.type);
  if (identifier == 0) identifier = kFileIdPbm;  // refused anyway; the look words why

  DocState d;
  d.options = &options;
  d.sink = sink;
  Document doc(m);
  doc.proc = m.AllocProc();
  if (doc.proc == nullptr) {
    result.error = "out of memory";
    return result;
  }
  m.LocalUp(input.stream(), &doc.reader, doc.proc);
  if (doc.reader == nullptr) {
    result.error = "out of memory for the input buffer (try a smaller --buffer-kib)";
    return result;
  }
  m.SetSoRtn(kSoNotify, reinterpret_cast<SoRoutine>(&OnNotify), doc.proc);
  m.SetSoRtn(kSoDeclareSection, reinterpret_cast<SoRoutine>(&OnDeclareSection), doc.proc);
  m.SetSoRtn(kSoFail, reinterpret_cast<SoRoutine>(&OnFail), doc.proc);
  m.SetSoRtn(kSoRasterHeader, reinterpret_cast<SoRoutine>(&OnRasterHeader), doc.proc);
  m.SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&OnRasterLine), doc.proc);
  m.SetUser(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&d)), 0, doc.proc);

  alignas(8) uint8_t fileInfo[64] = {};
  if (m.StreamOpen(doc.reader, identifier, nullptr, fileInfo, doc.proc) != 0) {
    result.error = OpenFailure(d, look, identifier, input);
    return result;
  }
  doc.open = true;
  result.opened = true;
  char name[5] = {};
  std::memcpy(name, fileInfo + kFileInfoNameOffset, 4);
  d.facts.formatName = name;
  d.facts.type = look.type;
  d.facts.maxval = look.maxval;

  m.StreamSection(nullptr, doc.proc);
  result.facts = d.facts;
  if (!d.gotHeader) {
    result.error = "the filter described no image";
    return result;
  }
  if (d.failed9 || d.facts.width == 0 || d.facts.height == 0) {
    result.error = d.facts.width == 0 ? "not a usable image: its width is 0"
                   : d.facts.height == 0 ? "not a usable image: its height is 0"
                                         : "not a usable image";
    return result;
  }
  if (sink == nullptr) {
    result.ok = true;
    return result;
  }

  try {
    sink->Begin(d.facts);
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }

  auto lineError = [&](uint32_t line) {
    if (input.readError() != 0)
      return fmt::format("cannot read it at line {} of {}: {}", line, d.facts.height,
                         std::strerror(input.readError()));
    return fmt::format("the data ended early at line {} of {}", line, d.facts.height);
  };

  bool failed = false;
  while (!d.stop) {
    d.progress = 0;
    int32_t r = m.StreamRead(nullptr, doc.proc);
    if (d.stop) break;
    if (r != 0) {
      failed = true;
      break;
    }
    if (d.imageDone) break;
    if (d.progress == 0) {
      d.GiveUp("the filter stopped without delivering a line");
      break;
    }
    if (!options.verifyResume || d.delivered >= d.facts.height) continue;

    // Resume check: save the position, decode a few lines ahead, go back, and let the
    // lines that come next be compared with the ones decoded now.
    result.resumeChecks++;
    uint8_t saved[kSaveDataSize];
    m.StreamTell(nullptr, doc.proc);
    m.GetData(saved, doc.proc);
    d.mode = Mode::kProbe;
    d.probeLines.clear();
    uint32_t ahead = std::min(options.verifyLines, d.facts.height - d.delivered);
    int32_t pr = 0;
    for (uint32_t i = 0; i < ahead && pr == 0 && !d.stop; ++i) pr = m.StreamRead(nullptr, doc.proc);
    d.mode = Mode::kMain;
    if (d.stop) break;
    if (pr != 0) {
      // The data really ends here: the lines decoded ahead are the document's last lines.
      for (const std::vector<uint8_t>& line : d.probeLines) {
        if (d.stop) break;
        try {
          d.Deliver(line.data());
        } catch (const std::exception& e) {
          d.GiveUp(e.what());
        }
      }
      failed = true;
      break;
    }
    for (size_t i = 0; i < d.probeLines.size(); ++i) {
      uint32_t index = d.delivered + static_cast<uint32_t>(i);
      auto it = d.expected.begin();
      while (it != d.expected.end() && it->first < index) ++it;
      if (it != d.expected.end() && it->first == index) {
        if (it->second != d.probeLines[i]) {
          d.GiveUp(fmt::format("decoding line {} of {} twice from the same saved position gave "
                               "different bytes", index + 1, d.facts.height));
          break;
        }
      } else {
        d.expected.insert(it, {index, std::move(d.probeLines[i])});
      }
    }
    if (d.stop) break;
    m.SetData(saved, doc.proc);
    if (m.StreamSeek(nullptr, doc.proc) != 0) {
      d.GiveUp(fmt::format("could not go back to the saved position at line {}", d.delivered + 1));
      break;
    }
    uint8_t again[kSaveDataSize];
    m.GetData(again, doc.proc);
    if (std::memcmp(again, saved, sizeof saved) != 0) {
      d.GiveUp("the saved position did not come back unchanged");
      break;
    }
  }

  result.linesDelivered = d.delivered;
  if (d.stop) {
    result.error = d.error;
    return result;
  }
  if (failed) {
    result.error = d.failed31 ? lineError(d.delivered + 1)
                              : fmt::format("the filter failed at line {} of {}",
                                            d.delivered + 1, d.facts.height);
    return result;
  }
  if (d.delivered != d.facts.height) {
    result.error = fmt::format("the filter ended the image after {} of {} lines", d.delivered,
                               d.facts.height);
    return result;
  }
  try {
    sink->Finish();
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace kfpbm

// The Recorder's routines, which keep what the module reports and note the first breach
// of the protocol.
#include <string>

#include "tests/kit/kit.h"

namespace kit {

namespace {

// Receives the module's callbacks and stores them in the Recorder whose address travels as user1.
// Each routine logs the call, keeps its data and then checks it; a breach is only noted, so the
// document runs on. Install ties a Recorder to one Proc, whose data OnLine reads to judge each
// line.
Recorder* Rec(uint64_t user1) { return reinterpret_cast<Recorder*>(user1); }

void Note(Recorder* r, int id, intptr_t code, uint64_t u1, uint64_t u2) {
  if (r->logCalls) r->calls.push_back({id, code, u1, u2});
}

void Breach(Recorder* r, const std::string& what) {
  // Later breaches are dropped, as they may only follow from the first.
  if (r->protocolFault.empty()) r->protocolFault = what;
}

intptr_t OnNotify(intptr_t code, intptr_t, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  Note(r, kSoNotify, code, u1, u2);
  r->notifies.push_back(code);
  if (code != kNotifyLineDone && code != kNotifyImageDone) Breach(r, "SoNotify code " + std::to_string(code));
  // Without a callback the answer is 0, as for every other code.
  if (code == kNotifyLineDone && r->answerLineDone) return r->answerLineDone(r->delivered);
  return 0;
}

intptr_t OnDeclare(intptr_t kind, intptr_t, intptr_t, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  Note(r, kSoDeclareSection, kind, u1, u2);
  if (kind != kSectionRaster) Breach(r, "section kind " + std::to_string(kind));
  return 0;
}

intptr_t OnFail(intptr_t code, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  Note(r, kSoFail, code, u1, u2);
  r->fails.push_back(code);
  if (code != kFailNotAnImage && code != kFailDataEnded) Breach(r, "SoFail code " + std::to_string(code));
  return 0;
}

intptr_t OnHeader(const RasterHeader* header, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  Note(r, kSoRasterHeader, 0, u1, u2);
  r->headers.push_back(*header);
  if (header->dwSize != sizeof(RasterHeader) || header->dwWidth != header->dwWidth2)
    Breach(r, "raster header of size " + std::to_string(header->dwSize) + " or with two widths");
  return 0;
}

intptr_t OnLine(const uint8_t* line, uint64_t u1, uint64_t u2) {
  Recorder* r = Rec(u1);
  Note(r, kSoRasterLine, 0, u1, u2);
  uint32_t size = 0, index = 0;
  // With no Proc the length is unknown: size stays 0, and an empty line is recorded at index 0.
  if (r->proc != nullptr) {
    const ProcData& data = r->proc->data;
    size = data.dwBytesPerLine;
    index = data.save.wLine;
    if (r->headers.empty()) {
      Breach(r, "a line before the raster header");
    } else {
      const RasterHeader& h = r->headers.back();
      // Bits rounded up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. The 64-bit
      // product keeps a large width from wrapping.
      uint64_t expected = (uint64_t{h.dwWidth} * h.dwBitsPerPixel + 7) / 8;
      if (size != expected || line != data.pLine) Breach(r, "line " + std::to_string(index) + " not the line buffer of the header's size");
    }
    if (index >= data.dwHeight) Breach(r, "line index " + std::to_string(index) + " beyond the height");
  }
  ++r->delivered;
  // Added even when keepLines is false, so lineIndex can be longer than lines.
  r->lineIndex.push_back(index);
  // Exactly the line's bytes are copied, so that AddressSanitizer checks they lie in the buffer.
  if (r->keepLines) r->lines.emplace_back(line, line + size);
  if (r->onLine) r->onLine(line);
  return 0;
}

}  // namespace

void Recorder::Install(const Module& m, Proc* p) {
  proc = p;
  // The module holds this Recorder's raw address, so it must neither move nor go away while
  // callbacks can still come.
  InstallRoutines(m, p, {&OnNotify, &OnDeclare, &OnFail, &OnHeader, &OnLine}, reinterpret_cast<uint64_t>(this),
                  kUser2);
}

}  // namespace kit

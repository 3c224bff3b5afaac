// RunDocument: one whole document the way a host takes it, with the plan's pauses, save
// and restore and failures, and what came of it.
#include <cstring>

#include "tests/kit/kit.h"

namespace kit {
namespace {

void SetOption(int64_t value) {
  if (value == kOptionAbsent) KfHostClearOption112();
  if (value >= 0) KfHostSetOption112(static_cast<uint32_t>(value));
}

// Disarms the memory service's failures and notes whether one was met: an allocation that
// answered 0, or as many locks as the armed count.
void NoteHostFaults(const Plan& plan, Outcome* out) {
  KfHostFailAllocAt(0);
  KfHostFailLockAt(0);
  uint32_t allocs = 0, locks = 0;
  for (const KfHostCall& call : HostCalls()) {
    if (call.op == kHostOpAlloc) ++allocs;
    if (call.op == kHostOpLock) ++locks;
  }
  if (plan.failAllocAt != 0 && allocs >= plan.failAllocAt) out->faultHit = true;
  if (plan.failLockAt != 0 && locks >= plan.failLockAt) out->faultHit = true;
}

// One VwStreamRead that answered -1: it must have come with one SoFail 31, and a further
// read must fail the same way with no line. That second read is the kit's check, not the
// host's document: its SoFail is not kept.
void CheckFailedRead(const Module& m, Proc* proc, Recorder& rec, size_t failsBefore, int32_t answer,
                     Outcome* out) {
  if (answer != -1 || rec.fails.size() != failsBefore + 1 || rec.fails.back() != kFailDataEnded)
    out->readAnswersAgree = false;
  uint32_t delivered = rec.delivered;
  size_t failsNow = rec.fails.size();
  if (m.StreamRead(nullptr, proc) != -1 || rec.delivered != delivered || rec.fails.size() != failsNow + 1 ||
      rec.fails.back() != kFailDataEnded)
    out->failedAgainCleanly = false;
  rec.fails.resize(failsNow);
}

// Plan::resumeEveryLine, after a read that delivered one line: back to the position saved
// before that read, and the line read once more; it must come again, the same.
void ReadLineAgain(const Module& m, Proc* proc, const SaveData& before, Recorder& rec, Outcome* out) {
  size_t lines = rec.lineIndex.size();
  SaveData saved = before;
  m.SetData(&saved, proc);
  m.StreamSeek(nullptr, proc);
  int32_t again = m.StreamRead(nullptr, proc);
  bool same = again == 0 && rec.lineIndex.size() == lines + 1 && rec.lineIndex[lines] == rec.lineIndex[lines - 1] &&
              (!rec.keepLines || rec.lines[lines] == rec.lines[lines - 1]);
  if (!same) ++out->resumeMismatches;
}

// The host decodes the next line itself with the exported dwGetPixel, packed as the module
// packs its lines, and moves the line counter on with VwSetData. A line the data ended in
// is not kept (nError is then set, and the next read fails).
void DecodeLineByHand(const Module& m, Proc* proc, Recorder& rec, Outcome* out) {
  ProcData& data = proc->data;
  if (rec.headers.empty()) return;
  uint32_t bits = rec.headers.back().dwBitsPerPixel;
  std::vector<uint8_t> line(data.dwBytesPerLine, 0);
  data.wBitPos = 0;  // as the module's own line loop does at the start of every line
  for (uint32_t x = 0; x < data.dwWidth; ++x) {
    uint32_t pixel = m.helpers.dwGetPixel(proc);
    if (data.nError != 0) return;
    if (bits == 24) {
      for (uint32_t c = 0; c < 3; ++c) line[3 * x + c] = static_cast<uint8_t>(pixel >> (8 * c));
    } else if (bits == 8) {
      line[x] = static_cast<uint8_t>(pixel);
    } else {
      uint32_t bit = x * bits;
      line[bit / 8] = static_cast<uint8_t>(line[bit / 8] | (pixel << (8 - bits - bit % 8)));
    }
  }
  if (rec.keepLines) rec.lines.push_back(std::move(line));
  rec.lineIndex.push_back(data.save.wLine);
  out->pixelLineDecoded = true;
  SaveData save;
  m.GetData(&save, proc);
  save.wLine = static_cast<uint16_t>(data.save.wLine + 1);
  m.SetData(&save, proc);
}

// The saved position moved to its alias at `alias`, where the stream holds the same bytes
// again, and cut to 32 bits as a saved position is; left as it is when the alias would
// overlap the bytes.
void MoveToAlias(SaveData* saved, uint64_t alias, MemoryStream& stream) {
  uint32_t position = saved->dwPosition;
  if (alias <= position || alias - position <= stream.size()) return;
  stream.aliasAt = alias - position;
  saved->dwPosition = static_cast<uint32_t>(alias);
}

// The read loop of an open document, with the plan's save and restore.
End ReadAll(const Module& m, Proc* proc, const Plan& plan, MemoryStream& stream, Recorder& rec, Outcome* out) {
  SaveData saved = {};
  int savedAt = -1;
  bool restored = false;
  for (int calls = 1; calls <= plan.maxReadCalls; ++calls) {
    const ProcData& data = proc->data;
    if (calls - 1 == plan.pixelLineAfterCalls && data.nError == 0 && data.save.wLine + 1u < data.dwHeight)
      DecodeLineByHand(m, proc, rec, out);
    size_t failsBefore = rec.fails.size();
    size_t notifiesBefore = rec.notifies.size();
    size_t linesBefore = rec.lineIndex.size();
    SaveData beforeRead = {};
    if (plan.resumeEveryLine) {
      m.StreamTell(nullptr, proc);
      m.GetData(&beforeRead, proc);
    }
    int32_t answer = m.StreamRead(nullptr, proc);
    out->readAnswer = answer;
    if (answer != 0) {
      CheckFailedRead(m, proc, rec, failsBefore, answer, out);
      return End::kFailed;
    }
    if (rec.fails.size() != failsBefore) out->readAnswersAgree = false;
    if (plan.resumeEveryLine && rec.lineIndex.size() == linesBefore + 1) ReadLineAgain(m, proc, beforeRead, rec, out);
    for (size_t k = notifiesBefore; k < rec.notifies.size(); ++k)
      if (rec.notifies[k] == kNotifyImageDone) return End::kDone;
    if (savedAt < 0 && plan.saveAfterCall != 0 && calls == plan.saveAfterCall) {
      out->saveAnswer = m.StreamTell(nullptr, proc);
      m.GetData(&saved, proc);
      savedAt = calls;
    } else if (savedAt >= 0 && !restored && calls == savedAt + plan.restoreAfterCalls) {
      constexpr uint64_t k4GiB = uint64_t{1} << 32;
      if (plan.restoreBelow4GiB != 0) {
        MoveToAlias(&saved, k4GiB - plan.restoreBelow4GiB, stream);
      } else if (plan.restoreAbove4GiB != 0) {
        // Past 4 GiB + the stream's size: the alias's low 32 bits name no offset of the bytes
        // themselves, which the module's buffer may hold and would rightly restore into.
        MoveToAlias(&saved, k4GiB + stream.size() + plan.restoreAbove4GiB, stream);
      }
      m.SetData(&saved, proc);
      out->restoreAnswer = m.StreamSeek(nullptr, proc);
      restored = true;
    }
  }
  return End::kGaveUp;
}

// Open, section, reads and close of a document whose Reader was made.
End Decode(const Module& m, Proc* proc, Reader* reader, int16_t fileId, const Plan& plan, MemoryStream& stream,
           Recorder& rec, Outcome* out) {
  uint8_t info[64];
  std::memset(info, 0xEE, sizeof info);
  int32_t opened = m.StreamOpen(reader, fileId, nullptr, info, proc);
  out->openAnswer = opened;
  out->consumedAtOpen = stream.offset;
  out->handlesAfterOpen = KfHostOutstandingHandles();
  const ProcData& data = proc->data;
  out->dwType = data.dwType;
  out->dwWidth = data.dwWidth;
  out->dwHeight = data.dwHeight;
  out->dwMaxVal = data.dwMaxVal;
  out->dwOutMax = data.dwOutMax;
  out->wBits = data.wBits;
  out->nError = data.nError;
  if (opened != 0) return opened == -1 && data.hLine == 0 ? End::kOpenFailed : End::kGaveUp;
  out->dwBytesPerLine = data.dwBytesPerLine;
  m.StreamSection(nullptr, proc);
  End end = ReadAll(m, proc, plan, stream, rec, out);
  out->closeAnswered0 = m.StreamClose(nullptr, proc) == 0;
  uint32_t hostCalls = KfHostCallCount();
  out->closedAgainCleanly = m.StreamClose(nullptr, proc) == -1 && KfHostCallCount() == hostCalls;
  return end;
}

// The lines as the host keeps them: by index, a repeated index compared with its first.
void KeepLines(Recorder& rec, Outcome* out) {
  out->delivered = rec.delivered;
  out->order = rec.lineIndex;
  for (size_t k = 0; k < rec.lines.size(); ++k) {
    uint32_t index = rec.lineIndex[k];
    // Lines mostly come in order: a new last line goes in at the end without a search,
    // which keeps documents of many short lines cheap for the fuzzer.
    if (out->lines.empty() || out->lines.rbegin()->first < index) {
      out->lines.emplace_hint(out->lines.end(), index, std::move(rec.lines[k]));
      continue;
    }
    auto [it, fresh] = out->lines.try_emplace(index, std::move(rec.lines[k]));
    if (!fresh && it->second != rec.lines[k]) out->repeatedLineDiffered = true;
  }
}

}  // namespace

Outcome RunDocument(const Module& m, const uint8_t* file, size_t size, const Plan& plan) {
  Outcome out;
  SetOption(plan.option112);
  MemoryStream stream(file, size, plan);
  KfHostFailAllocAt(plan.failAllocAt);
  KfHostFailLockAt(plan.failLockAt);
  KfHostClearCalls();
  Proc* proc = m.AllocProc();
  if (proc != nullptr) {
    Reader* reader = nullptr;
    if (plan.beforeLocalUp) plan.beforeLocalUp();
    m.LocalUp(stream.hs(), &reader, proc);
    if (plan.afterLocalUp) plan.afterLocalUp();
    Recorder rec;
    rec.keepLines = plan.keepLines;
    rec.logCalls = false;
    uint8_t pauses = plan.pauseMask;
    if (plan.resumeEveryLine) pauses = 0xFF;
    if (pauses != 0) rec.answerLineDone = [pauses](size_t lines) -> intptr_t { return (pauses >> ((lines - 1) & 7)) & 1; };
    rec.onLine = [&out, &stream](const uint8_t*) { out.consumedAtLine.push_back(stream.offset); };
    rec.Install(m, proc);
    if (reader == nullptr) {
      // The host may still try: an open without a Reader answers -1 and reads nothing.
      uint8_t info[64] = {};
      out.end = m.StreamOpen(nullptr, kFileIdPgm, nullptr, info, proc) == -1 ? End::kNoReader : End::kGaveUp;
    } else {
      int16_t id = plan.fileId != 0 ? plan.fileId : FileIdForMagic(file, size);
      out.end = Decode(m, proc, reader, id, plan, stream, rec, &out);
      HostStream* back = nullptr;
      m.LocalDown(reader, &back);
      out.streamGivenBack = back == stream.hs();
      if (!out.streamGivenBack) out.end = End::kGaveUp;
    }
    m.FreeProc(proc);
    KeepLines(rec, &out);
    out.fails = rec.fails;
    out.headers = rec.headers;
    out.protocolFault = rec.protocolFault;
  }
  NoteHostFaults(plan, &out);
  out.handlesAtEnd = KfHostOutstandingHandles();
  out.locksAtEnd = KfHostOutstandingLocks();
  out.reads = stream.reads;
  out.seeks = stream.seeks;
  out.tells = stream.tells;
  out.faultHit = out.faultHit || stream.faultHit;
  return out;
}

const char* Name(End end) {
  switch (end) {
    case End::kNoProc: return "no Proc";
    case End::kNoReader: return "no Reader";
    case End::kOpenFailed: return "open failed";
    case End::kDone: return "done";
    case End::kFailed: return "read failed";
    case End::kGaveUp: return "gave up";
  }
  return "?";
}

std::string Outcome::Describe() const {
  std::string text = std::string(Name(end)) + ", " + std::to_string(lines.size()) + " line(s) [";
  for (const auto& [index, bytes] : lines) text += std::to_string(index) + ":" + Hex(bytes) + " ";
  text += "], fails";
  for (intptr_t code : fails) (text += ' ') += std::to_string(code);
  text += ", reads " + std::to_string(reads) + " seeks " + std::to_string(seeks) + " tells " + std::to_string(tells);
  if (!protocolFault.empty()) text += ", protocol: " + protocolFault;
  return text;
}

bool LinesAgree(const Outcome& got, const Outcome& want, std::string* why) {
  if (got.repeatedLineDiffered) {
    *why = "a resumed line differed from its first delivery";
    return false;
  }
  if (!got.protocolFault.empty()) {
    *why = got.protocolFault;
    return false;
  }
  // Both maps are in index order, so one walk through the wanted lines finds them all.
  auto it = want.lines.begin();
  for (const auto& [index, bytes] : got.lines) {
    while (it != want.lines.end() && it->first < index) ++it;
    if (it != want.lines.end() && it->first != index) it = want.lines.end();
    if (it == want.lines.end() || it->second != bytes) {
      *why = "line " + std::to_string(index) + " is " + Hex(bytes) + ", fault-free it is " +
             (it == want.lines.end() ? std::string("absent") : Hex(it->second));
      return false;
    }
  }
  return true;
}

}  // namespace kit

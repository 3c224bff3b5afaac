// The hardening host: a fault-injecting HostStream, recording routines, and the driver
// that takes one document through every entry point.
#include "tests/hardening/hard_host.h"

#include <cstring>

#include "tests/hardening/calloc_hook.h"

namespace hard {
namespace {

using kftest::M;

struct Stream {
  HostStream base;  // first: the module's HostStream* is this record
  const std::vector<uint8_t>* data;
  uint64_t offset = 0;
  const Plan* setup;
  Outcome* out;
};
Stream* Self(HostStream* hs) { return reinterpret_cast<Stream*>(hs); }

int32_t Read(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  Stream* s = Self(hs);
  uint32_t n = ++s->out->reads;
  if (s->setup->failReadAt == n) {
    s->out->faultHit = true;
    return 1;
  }
  uint64_t size = s->data->size();
  uint64_t available = s->offset < size ? size - s->offset : 0;
  uint64_t count = wanted;
  if (count > s->setup->maxPerRead) count = s->setup->maxPerRead;
  if (count > available) count = available;
  if (count != 0) std::memcpy(buffer, s->data->data() + s->offset, count);
  s->offset += count;
  *got = static_cast<uint32_t>(count);
  return 0;
}

int32_t SeekTo(HostStream* hs, uint64_t offset) {
  Stream* s = Self(hs);
  uint32_t n = ++s->out->seeks;
  if (s->setup->failSeekAt == n) {
    s->out->faultHit = true;
    return 1;
  }
  s->offset = offset;
  return 0;
}
int32_t Seek(HostStream* hs, int32_t, uint32_t offset) { return SeekTo(hs, offset); }
int32_t Seek64(HostStream* hs, int32_t, uint64_t offset) { return SeekTo(hs, offset); }

// False when this tell writes nothing.
bool TellWrites(HostStream* hs, int32_t* answer) {
  Stream* s = Self(hs);
  uint32_t n = ++s->out->tells;
  *answer = 0;
  if (s->setup->failTellAt == n) {
    s->out->faultHit = true;
    *answer = -1;
    return false;
  }
  return !s->setup->tellWritesNothing;
}
int32_t Tell(HostStream* hs, uint32_t* position) {
  int32_t answer;
  if (TellWrites(hs, &answer)) *position = static_cast<uint32_t>(Self(hs)->offset);
  return answer;
}
int32_t Tell64(HostStream* hs, uint64_t* position) {
  int32_t answer;
  if (TellWrites(hs, &answer)) *position = Self(hs)->offset;
  return answer;
}
int32_t Control(HostStream* hs, int32_t, intptr_t) { return Self(hs)->setup->controlAnswer; }

struct Host {
  Proc* proc;
  const Plan* setup;
  Outcome* out;
  Stream* stream;
  uint64_t expectedBytes = 0;
  bool imageDone = false;
  uint32_t delivered = 0;
};
Host* H(uint64_t user1) { return reinterpret_cast<Host*>(user1); }

intptr_t OnNotify(intptr_t code, intptr_t, uint64_t u1, uint64_t) {
  Host* h = H(u1);
  if (code == kNotifyImageDone) h->imageDone = true;
  return code == kNotifyLineDone && h->setup->pauseEveryLine ? 1 : 0;
}
intptr_t OnDeclare(intptr_t, intptr_t, intptr_t, uint64_t, uint64_t) { return 0; }
intptr_t OnFail(intptr_t code, uint64_t u1, uint64_t) {
  H(u1)->out->fails.push_back(code);
  return 0;
}
intptr_t OnHeader(const RasterHeader* header, uint64_t u1, uint64_t) {
  uint64_t bits = static_cast<uint64_t>(header->dwWidth) * header->dwBitsPerPixel;
  H(u1)->expectedBytes = (bits + 7) / 8;
  return 0;
}
intptr_t OnLine(const uint8_t* line, uint64_t u1, uint64_t) {
  Host* h = H(u1);
  const ProcData& data = h->proc->data;
  if (data.dwBytesPerLine != h->expectedBytes || line != data.pLine) h->out->lineSizeOk = false;
  std::vector<uint8_t> copy(line, line + data.dwBytesPerLine);
  uint32_t index = data.save.wLine;
  auto it = h->out->lines.find(index);
  if (it == h->out->lines.end()) {
    h->out->lines.emplace(index, std::move(copy));
  } else if (it->second != copy) {
    h->out->repeatedLineDiffered = true;
  }
  h->out->order.push_back(index);
  h->out->consumedAtLine.push_back(h->stream->offset);
  ++h->delivered;
  return 0;
}

void SetOption(int64_t value) {
  if (value == -1) KfHostClearOption112();
  if (value >= 0) KfHostSetOption112(static_cast<uint32_t>(value));
}

// Disarms the memory service's failures and notes whether one was met: an allocation that
// answered 0, or as many locks as the armed count.
void NoteHostFaults(const Plan& setup, Outcome* out) {
  KfHostFailAllocAt(0);
  KfHostFailLockAt(0);
  uint32_t allocs = 0, locks = 0;
  KfHostCall call;
  for (uint32_t k = 0; KfHostCallAt(k, &call); ++k) {
    if (call.op == kHostOpAlloc) ++allocs;
    if (call.op == kHostOpLock) ++locks;
  }
  if (setup.failAllocAt != 0 && allocs >= setup.failAllocAt) out->faultHit = true;
  if (setup.failLockAt != 0 && locks >= setup.failLockAt) out->faultHit = true;
}

}  // namespace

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
  for (const auto& [index, bytes] : lines) text += std::to_string(index) + ":" + kftest::Hex(bytes) + " ";
  text += "], fails";
  for (intptr_t code : fails) (text += ' ') += std::to_string(code);
  text += ", reads " + std::to_string(reads) + " seeks " + std::to_string(seeks) + " tells " +
          std::to_string(tells);
  return text;
}

Outcome Decode(const std::vector<uint8_t>& file, const Plan& setup) {
  const kftest::Module& m = M();
  Outcome out;
  SetOption(setup.option112);
  Stream stream{};
  stream.base.pfnRead = &Read;
  stream.base.pfnSeek = &Seek;
  stream.base.pfnTell = &Tell;
  stream.base.pfnControl = &Control;
  stream.base.pfnSeek64 = setup.with64 ? &Seek64 : nullptr;
  stream.base.pfnTell64 = setup.with64 ? &Tell64 : nullptr;
  stream.data = &file;
  stream.setup = &setup;
  stream.out = &out;

  KfHostFailAllocAt(setup.failAllocAt);
  KfHostFailLockAt(setup.failLockAt);
  KfHostClearCalls();
  Proc* proc = m.AllocProc();
  if (proc == nullptr) {
    NoteHostFaults(setup, &out);
    return out;
  }
  Reader* reader = nullptr;
  if (setup.failCallocAt != 0) CallocHookArm(setup.failCallocAt);
  m.LocalUp(&stream.base, &reader, proc);
  if (setup.failCallocAt != 0) {
    out.callocCalls = CallocHookDisarm();
    if (out.callocCalls >= setup.failCallocAt) out.faultHit = true;
  }
  Host host{proc, &setup, &out, &stream};
  m.SetSoRtn(kSoNotify, reinterpret_cast<SoRoutine>(&OnNotify), proc);
  m.SetSoRtn(kSoDeclareSection, reinterpret_cast<SoRoutine>(&OnDeclare), proc);
  m.SetSoRtn(kSoFail, reinterpret_cast<SoRoutine>(&OnFail), proc);
  m.SetSoRtn(kSoRasterHeader, reinterpret_cast<SoRoutine>(&OnHeader), proc);
  m.SetSoRtn(kSoRasterLine, reinterpret_cast<SoRoutine>(&OnLine), proc);
  m.SetUser(reinterpret_cast<uint64_t>(&host), 0x5EC0, proc);

  out.end = End::kNoReader;
  if (reader == nullptr) {
    // The host may still try: an open without a Reader answers -1 and reads nothing.
    uint8_t info[64] = {};
    if (m.StreamOpen(nullptr, kFileIdPgm, nullptr, info, proc) != -1) out.end = End::kGaveUp;
  } else {
    int16_t id = setup.fileId != 0 ? setup.fileId : kftest::FileIdForMagic(file);
    uint8_t info[64];
    std::memset(info, 0xEE, sizeof info);
    int32_t opened = m.StreamOpen(reader, id, nullptr, info, proc);
    out.consumedAtOpen = stream.offset;
    out.dwType = proc->data.dwType;
    out.dwWidth = proc->data.dwWidth;
    out.dwHeight = proc->data.dwHeight;
    out.dwMaxVal = proc->data.dwMaxVal;
    out.wBits = proc->data.wBits;
    if (opened != 0) {
      out.end = opened == -1 && proc->data.hLine == 0 ? End::kOpenFailed : End::kGaveUp;
    } else {
      out.dwBytesPerLine = proc->data.dwBytesPerLine;
      m.StreamSection(nullptr, proc);
      uint8_t saved[kSaveDataSize] = {};
      int savedAt = -1;
      bool restored = false;
      out.end = End::kGaveUp;
      for (int calls = 1; calls <= (1 << 18); ++calls) {
        size_t failsBefore = out.fails.size();
        int32_t answer = m.StreamRead(nullptr, proc);
        if (answer != 0) {
          if (answer != -1 || out.fails.size() != failsBefore + 1 || out.fails.back() != kFailDataEnded)
            out.readFailedWithout31 = true;
          uint32_t before = host.delivered;
          size_t failsNow = out.fails.size();
          if (m.StreamRead(nullptr, proc) != -1 || host.delivered != before ||
              out.fails.size() != failsNow + 1)
            out.failedAgainCleanly = false;
          out.end = End::kFailed;
          break;
        }
        if (host.imageDone) {
          out.end = End::kDone;
          break;
        }
        if (savedAt < 0 && setup.saveAfterCall != 0 && calls == setup.saveAfterCall) {
          m.StreamTell(nullptr, proc);
          m.GetData(saved, proc);
          savedAt = calls;
        } else if (savedAt >= 0 && !restored && calls == savedAt + setup.restoreAfterCalls) {
          m.SetData(saved, proc);
          out.restoreAnswer = m.StreamSeek(nullptr, proc);
          restored = true;
        }
      }
      out.closeAnswered0 = m.StreamClose(nullptr, proc) == 0;
    }
    HostStream* back = nullptr;
    m.LocalDown(reader, &back);
    if (back != &stream.base) out.end = End::kGaveUp;
  }
  m.FreeProc(proc);
  NoteHostFaults(setup, &out);
  return out;
}

bool LinesAgree(const Outcome& got, const Outcome& want, std::string* why) {
  if (got.repeatedLineDiffered) {
    *why = "a resumed line differed from its first delivery";
    return false;
  }
  if (!got.lineSizeOk) {
    *why = "a line was not as long as the raster header says";
    return false;
  }
  for (const auto& [index, bytes] : got.lines) {
    auto it = want.lines.find(index);
    if (it == want.lines.end() || it->second != bytes) {
      *why = "line " + std::to_string(index) + " is " + kftest::Hex(bytes) + ", fault-free it is " +
             (it == want.lines.end() ? std::string("absent") : kftest::Hex(it->second));
      return false;
    }
  }
  return true;
}

const std::vector<Fixture>& Fixtures() {
  using kftest::Bytes;
  using kftest::Cat;
  using kftest::FromHex;
  static const std::vector<Fixture> fixtures = {
      {"p1-comments", Bytes("P1\n# bilevel\n10 3\n1 0 1 1 0 0 1 1 1 1\n0000011111\n1 # x\n010101010\n")},
      {"p2-1bit", Bytes("P2 9 2 1\n1 0 1 0 1 0 1 0 1\n0 1 0 1 0 1 0 1 0\n")},
      {"p2-4bit", Bytes("P2\n3 3\n15\n0 7 15\n1 2 3\n# mid\n14 13 12\n")},
      {"p2-8bit-wide-numbers", Bytes("P2\n4 3\n1000\n0 333 500 1000\n999 1 10 100\n# c\n250 750 125 875\n")},
      {"p3-small", Bytes("P3\n2 3\n255\n255 0 0 0 128 255\n1 2 3 4 5 6\n# c\n10 20 30 40 50 60\n")},
      {"p3-maxval-100", Bytes("P3 3 2 100\n100 50 0 33 66 99 1 2 3\n4 5 6 7 8 9 10 11 12\n")},
      {"p4-width10", Cat(Bytes("P4\n10 3\n"), FromHex("B3 FF 55 7F 0F F0"))},
      {"p4-width17", Cat(Bytes("P4 17 2\n"), FromHex("AA 55 80 12 34 FF"))},
      {"p5-8bit", Cat(Bytes("P5\n3 3\n255\n"), FromHex("00 7F FF 10 20 30 FE 01 80"))},
      {"p5-4bit", Cat(Bytes("P5 5 2 15\n"), FromHex("00 07 0F 03 0A 01 02 03 04 05"))},
      {"p5-16bit", Cat(Bytes("P5 2 2 65535\n"), FromHex("00 00 FF FF 12 34 80 00"))},
      {"p6-8bit", Cat(Bytes("P6\n2 2\n255\n"), FromHex("10 20 30 40 50 60 70 80 90 A0 B0 C0"))},
      {"p6-scaled", Cat(Bytes("P6 2 2 100\n"), FromHex("64 32 00 00 00 64 01 02 03 04 05 06"))},
      {"p6-16bit", Cat(Bytes("P6 1 2 1000\n"), FromHex("03 E8 01 F4 00 00 00 01 00 02 00 03"))},
  };
  return fixtures;
}

}  // namespace hard

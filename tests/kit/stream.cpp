// The HostStream over bytes in memory, with its planned failures and its call log.
#include <cstdio>
#include <cstring>

#include "tests/kit/kit.h"

namespace kit {
namespace {

MemoryStream* Self(HostStream* hs) { return static_cast<MemoryStream*>(hs->pHost0); }

void Log(MemoryStream* s, const StreamCall& call) {
  if (s->logCalls) s->calls.push_back(call);
}

int32_t Read(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  MemoryStream* s = Self(hs);
  uint32_t n = ++s->reads;
  if (s->failAllReads || s->failReadAt == n) {
    if (s->failReadAt == n) s->faultHit = true;
    Log(s, {Op::kRead, wanted, 0, 1});
    return 1;
  }
  // From the alias on, the same bytes again; between their end and the alias, no data.
  uint64_t at = s->aliasAt != 0 && s->offset >= s->aliasAt ? s->offset - s->aliasAt : s->offset;
  uint64_t available = at < s->size() ? s->size() - at : 0;
  uint64_t count = wanted;
  if (count > s->maxPerRead) count = s->maxPerRead;
  if (!s->chunks.empty() && count > s->chunks[(n - 1) % s->chunks.size()]) count = s->chunks[(n - 1) % s->chunks.size()];
  if (count > available) count = available;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t zeros = at < s->placedAt ? s->placedAt - at : 0;
  if (zeros > count) zeros = count;
  if (zeros != 0) std::memset(out, 0, zeros);
  if (count > zeros) std::memcpy(out + zeros, s->data + (at + zeros - s->placedAt), count - zeros);
  s->offset += count;
  *got = static_cast<uint32_t>(count);
  Log(s, {Op::kRead, wanted, count, 0});
  return 0;
}

// Moves to `target`; the log shows the offset the module asked for.
int32_t SeekTo(MemoryStream* s, Op op, uint64_t asked, uint64_t target) {
  uint32_t n = ++s->seeks;
  bool fail = s->failSeekAt == n;
  if (fail) {
    s->faultHit = true;
  } else {
    s->offset = target;
  }
  Log(s, {op, asked, 0, fail ? 1 : 0});
  return fail ? 1 : 0;
}
// The 32-bit seek names an offset by its low 32 bits. Like a host with files above 4 GiB,
// the stream goes to the offset with those bits that it holds data at: in the aliased copy
// when that has one (the copy is far smaller than 4 GiB, so it has at most one), else the
// 32-bit value itself. The 64-bit seek goes exactly where it is asked.
int32_t Seek(HostStream* hs, int32_t, uint32_t offset) {
  MemoryStream* s = Self(hs);
  uint64_t target = offset;
  if (s->aliasAt != 0) {
    uint64_t inCopy = s->aliasAt + static_cast<uint32_t>(offset - static_cast<uint32_t>(s->aliasAt));
    if (inCopy < s->aliasAt + s->size()) target = inCopy;
  }
  return SeekTo(s, Op::kSeek, offset, target);
}
int32_t Seek64(HostStream* hs, int32_t, uint64_t offset) { return SeekTo(Self(hs), Op::kSeek64, offset, offset); }

// Answers the tell's answer; `writes` says whether it writes the position.
int32_t TellAnswer(MemoryStream* s, bool* writes) {
  uint32_t n = ++s->tells;
  if (s->failTellAt == n) {
    s->faultHit = true;
    *writes = false;
    return -1;
  }
  *writes = !s->tellWritesNothing;
  return 0;
}
int32_t Tell(HostStream* hs, uint32_t* position) {
  MemoryStream* s = Self(hs);
  bool writes;
  int32_t answer = TellAnswer(s, &writes);
  if (writes) *position = static_cast<uint32_t>(s->offset);
  Log(s, {Op::kTell, 0, writes ? s->offset : 0, answer});
  return answer;
}
int32_t Tell64(HostStream* hs, uint64_t* position) {
  MemoryStream* s = Self(hs);
  bool writes;
  int32_t answer = TellAnswer(s, &writes);
  if (writes) *position = s->offset;
  Log(s, {Op::kTell64, 0, writes ? s->offset : 0, answer});
  return answer;
}

int32_t Control(HostStream* hs, int32_t request, intptr_t argument) {
  MemoryStream* s = Self(hs);
  int32_t answer = s->controlAnswer;
  if (s->controlAlternates && (s->controls & 1) != 0) answer = answer == 0 ? 1 : 0;
  ++s->controls;
  Log(s, {Op::kControl, static_cast<uint64_t>(request), static_cast<uint64_t>(argument), answer});
  return answer;
}

}  // namespace

MemoryStream::MemoryStream(const uint8_t* lent, size_t size, const StreamPlan& plan)
    : StreamPlan(plan), data(lent), length(size) {
  std::memset(&base, 0, sizeof base);
  base.pHost0 = this;
  base.pfnRead = &Read;
  base.pfnSeek = &Seek;
  base.pfnTell = &Tell;
  base.pfnControl = &Control;
  SetWide(with64);
}

MemoryStream::MemoryStream(std::vector<uint8_t> owned, bool wide) : MemoryStream(nullptr, 0, StreamPlan{}) {
  bytes = std::move(owned);
  data = bytes.data();
  length = bytes.size();
  SetWide(wide);
}

void MemoryStream::SetWide(bool wide) {
  with64 = wide;
  base.pfnSeek64 = wide ? &Seek64 : nullptr;
  base.pfnTell64 = wide ? &Tell64 : nullptr;
}

std::string Describe(const StreamCall& c) {
  static const char* names[] = {"read", "seek", "tell", "control", "seek64", "tell64"};
  char text[96];
  std::snprintf(text, sizeof text, "%s(%llu)->%llu/%d", names[static_cast<int>(c.op)],
                static_cast<unsigned long long>(c.arg), static_cast<unsigned long long>(c.result), c.answer);
  return text;
}

}  // namespace kit

// Resuming across 4 GiB on a real file: a sparse 5 GB P5 of 100000 by 50000, each line of
// the window around 4 GiB starting with its own number as 8 little-endian bytes, decoded by
// a host that reads it with pread. Its 64-bit seek is a true seek; its 32-bit seek, which
// a restore uses, goes to the offset with the low 32 bits asked for that lies nearest to
// where the stream stands, as docs/integrating.md tells a host to. At every line boundary
// of the window the host saves, decodes a few lines on, restores and decodes on, with a
// 2 KiB and a 256 KiB buffer. Every line must carry its number: a restore above 4 GiB that
// went on from the 32-bit value would read the file's holes from 4 GiB earlier instead.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint32_t kWidth = 100000, kHeight = 50000;
const char kHeader[] = "P5 100000 50000 255\n";
constexpr uint64_t kHeaderSize = sizeof kHeader - 1;
constexpr uint64_t kFileSize = kHeaderSize + uint64_t{kWidth} * kHeight;

uint64_t LineOffset(uint32_t line) { return kHeaderSize + uint64_t{line} * kWidth; }
// The lines resumed at: those from 60 below the one holding offset 2^32 to 60 above it.
constexpr uint32_t kCrossing = static_cast<uint32_t>((k4GiB - kHeaderSize) / kWidth);  // 42949
constexpr uint32_t kFirst = kCrossing - 60, kLast = kCrossing + 60;
bool Numbered(uint32_t line) { return line >= kFirst && line <= kLast + 8; }

// The sparse file, made once for the whole program in a folder of its own.
class SparseFile {
 public:
  static SparseFile& Get() {
    static SparseFile file;
    return file;
  }
  const std::string& path() const { return path_; }
  const std::string& unusable() const { return why_; }
  ~SparseFile() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

 private:
  SparseFile() {
    std::string pattern = testing::TempDir() + "kf-far-resume-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      why_ = "cannot make a temporary folder: " + std::string(std::strerror(errno));
      return;
    }
    dir_ = pattern;
    path_ = dir_ + "/m.pgm";
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      why_ = "cannot make " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    bool ok = pwrite(fd, kHeader, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) &&
              ftruncate(fd, static_cast<off_t>(kFileSize)) == 0;
    for (uint32_t line = kFirst; ok && Numbered(line); ++line) {
      uint8_t number[8];
      for (int k = 0; k < 8; ++k) number[k] = static_cast<uint8_t>(uint64_t{line} >> (8 * k));
      ok = pwrite(fd, number, 8, static_cast<off_t>(LineOffset(line))) == 8;
    }
    struct stat st {};
    if (!ok) {
      why_ = "cannot write " + path_ + ": " + std::strerror(errno);
    } else if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_blocks) * 512 > (64u << 20)) {
      why_ = "the file system of " + dir_ + " does not keep a 5 GB file sparse";
    }
    close(fd);
  }
  std::string dir_, path_, why_;
};

// The host's stream over the file. It learns where the file holds data once, and gives
// the holes between as zeros without a system call: read through the page cache, the
// 4 GiB of holes before the window would cost most of the test's time.
struct FileHost {
  HostStream hs{};
  int fd = -1;
  uint64_t pos = 0;
  uint32_t narrowSeeks = 0, wideSeeks = 0;
  std::vector<std::pair<uint64_t, uint64_t>> data;  // [start, end) of each data extent

  explicit FileHost(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    for (off_t at = 0; fd >= 0;) {
      off_t start = lseek(fd, at, SEEK_DATA);
      if (start < 0) break;
      off_t end = lseek(fd, start, SEEK_HOLE);
      if (end <= start) break;
      data.emplace_back(start, end);
      at = end;
    }
    hs.pfnRead = Read;
    hs.pfnSeek = Seek;
    hs.pfnTell = Tell;
    hs.pfnControl = Control;
    hs.pfnSeek64 = Seek64;
    hs.pfnTell64 = Tell64;
  }
  ~FileHost() {
    if (fd >= 0) close(fd);
  }
  FileHost(const FileHost&) = delete;

  static FileHost* Self(HostStream* s) { return reinterpret_cast<FileHost*>(s); }
  static int32_t Read(HostStream* s, void* buffer, uint32_t wanted, uint32_t* got) {
    FileHost* h = Self(s);
    uint64_t count = h->pos < kFileSize ? std::min<uint64_t>(wanted, kFileSize - h->pos) : 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count);
    for (const auto& [start, end] : h->data) {
      uint64_t from = std::max(start, h->pos), to = std::min(end, h->pos + count);
      if (from >= to) continue;
      if (pread(h->fd, out + (from - h->pos), to - from, static_cast<off_t>(from)) != static_cast<ssize_t>(to - from))
        return 1;
    }
    h->pos += count;
    *got = static_cast<uint32_t>(count);
    return 0;
  }
  // Of the offsets whose low 32 bits are `offset`, the one nearest to where the stream is.
  static int32_t Seek(HostStream* s, int32_t, uint32_t offset) {
    FileHost* h = Self(s);
    ++h->narrowSeeks;
    uint64_t here = h->pos;
    uint64_t best = (here & ~(k4GiB - 1)) | offset;
    auto distance = [here](uint64_t x) { return x > here ? x - here : here - x; };
    if (best >= k4GiB && distance(best - k4GiB) < distance(best)) best -= k4GiB;
    if (distance(best + k4GiB) < distance(best)) best += k4GiB;
    h->pos = best;
    return 0;
  }
  static int32_t Tell(HostStream* s, uint32_t* position) {
    *position = static_cast<uint32_t>(Self(s)->pos);
    return 0;
  }
  static int32_t Control(HostStream*, int32_t, intptr_t) { return 0; }
  static int32_t Seek64(HostStream* s, int32_t, uint64_t offset) {
    ++Self(s)->wideSeeks;
    Self(s)->pos = offset;
    return 0;
  }
  static int32_t Tell64(HostStream* s, uint64_t* position) {
    *position = Self(s)->pos;
    return 0;
  }
};

struct Result {
  uint32_t delivered = 0, wrong = 0, firstWrong = UINT32_MAX, resumes = 0;
  uint32_t restoresAbove4GiB = 0, restoresBelowWithStreamPast = 0;
  std::string failure;
};

// Decodes the whole file with a buffer of `kib` KiB, pausing after every line and resuming
// at every boundary of the window after 1 to 7 lines more.
Result DecodeWithResumes(FileHost& host, uint32_t kib) {
  Result result;
  KfHostSetOption112(kib);
  Proc* proc = M().AllocProc();
  Reader* reader = nullptr;
  if (proc == nullptr) return {.failure = "no Proc"};
  M().LocalUp(&host.hs, &reader, proc);
  Recorder rec;
  rec.keepLines = false;
  rec.logCalls = false;
  rec.answerLineDone = [](size_t) -> intptr_t { return 1; };
  rec.onLine = [&](const uint8_t* line) {
    uint32_t index = proc->data.save.wLine;
    uint64_t number = 0;
    for (int k = 0; k < 8; ++k) number |= uint64_t{line[k]} << (8 * k);
    if (number != (Numbered(index) ? index : 0)) {
      if (result.wrong++ == 0) result.firstWrong = index;
    }
    ++result.delivered;
  };
  rec.Install(M(), proc);
  uint8_t info[64] = {};
  if (reader == nullptr || M().StreamOpen(reader, kFileIdPgm, nullptr, info, proc) != 0) {
    result.failure = "the open failed";
  } else {
    M().StreamSection(nullptr, proc);
    uint32_t resumedAt = UINT32_MAX;
    while (result.failure.empty()) {
      if (M().StreamRead(nullptr, proc) != 0) {
        result.failure = "a read failed at line " + std::to_string(proc->data.save.wLine);
        break;
      }
      if (!rec.notifies.empty() && rec.notifies.back() == kNotifyImageDone) break;
      rec.notifies.clear();
      uint32_t next = proc->data.save.wLine;
      if (next < kFirst || next > kLast || next == resumedAt) continue;
      resumedAt = next;
      SaveData saved{};
      M().StreamTell(nullptr, proc);
      M().GetData(&saved, proc);
      uint64_t savedAt = LineOffset(next);
      for (uint32_t ahead = 1 + next % 7; ahead > 0 && result.failure.empty(); --ahead)
        if (M().StreamRead(nullptr, proc) != 0) result.failure = "a read ahead failed";
      uint64_t standsAt = host.pos;
      M().SetData(&saved, proc);
      if (M().StreamSeek(nullptr, proc) != 0) result.failure = "a restore failed";
      ++result.resumes;
      if (savedAt >= k4GiB) ++result.restoresAbove4GiB;
      if (savedAt < k4GiB && standsAt > k4GiB) ++result.restoresBelowWithStreamPast;
    }
  }
  if (rec.delivered != 0 && !rec.protocolFault.empty()) result.failure = rec.protocolFault;
  M().StreamClose(nullptr, proc);
  HostStream* back = nullptr;
  M().LocalDown(reader, &back);
  M().FreeProc(proc);
  KfHostClearOption112();
  return result;
}

TEST(FarResume, EveryLineRightAcrossFourGiBWithATrueSeekHost) {
  const SparseFile& file = SparseFile::Get();
  if (!file.unusable().empty()) GTEST_SKIP() << file.unusable();
  for (uint32_t kib : {2u, 256u}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB buffer");
    FileHost host(file.path());
    ASSERT_GE(host.fd, 0);
    Result r = DecodeWithResumes(host, kib);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.wrong, 0u) << "first wrong line " << r.firstWrong;
    EXPECT_EQ(r.resumes, kLast - kFirst + 1);
    // The window holds both kinds of restore: to a point above 4 GiB, and to one below it
    // while the stream has gone past it.
    EXPECT_GT(r.restoresAbove4GiB, 50u);
    EXPECT_GT(r.restoresBelowWithStreamPast, 0u);
    EXPECT_GE(r.delivered, kHeight + r.resumes);
    EXPECT_GT(host.narrowSeeks, 0u);
  }
}

// The same fault in memory, as the fuzz target meets it: the kit's stream holds the
// document again at an alias, and the host restores a saved point to its alias just below
// or just above 4 GiB, through a 32-bit seek that goes to the alias. Decoding must go on
// from the alias with the same lines, on either pair and whatever the buffer.
TEST(FarResume, KitStreamRestoresToAnAliasAcrossFourGiB) {
  std::vector<uint8_t> file = Bytes("P5 40 12 255\n");
  for (uint32_t k = 0; k < 40 * 12; ++k) file.push_back(static_cast<uint8_t>(k * 7 + k / 40));
  kit::Plan plain;
  plain.option112 = kit::kOptionAbsent;
  kit::Outcome want = kit::RunDocument(M(), file, plain);
  ASSERT_EQ(want.end, kit::End::kDone);
  struct Case {
    const char* name;
    uint32_t below, above;
    int32_t control;
    int64_t kib;
    bool silentTell = false;  // the 64-bit tell answers without writing the position
  } cases[] = {
      {"below, wide pair", 1, 0, 0, 1},     {"below, wide pair, 2 KiB", 300, 0, 0, 2},
      {"above, wide pair", 0, 1, 0, 1},     {"above, wide pair, 2 KiB", 0, 3000, 0, 2},
      {"above, narrow pair", 0, 77, 1, 1},
      {"above, wide pair, silent tell", 0, 1, 0, 1, true},
      {"above, wide pair, silent tell, 2 KiB", 0, 3000, 0, 2, true},
  };
  for (const Case& c : cases) {
    for (uint32_t perRead : {UINT32_MAX, 100u, 7u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(perRead) + " bytes a read");
      kit::Plan plan;
      plan.option112 = c.kib;
      plan.maxPerRead = perRead;
      plan.controlAnswer = c.control;
      plan.pauseMask = 0xFF;
      plan.saveAfterCall = 3;
      plan.restoreAfterCalls = 4;
      plan.restoreBelow4GiB = c.below;
      plan.restoreAbove4GiB = c.above;
      plan.tellWritesNothing = c.silentTell;
      kit::Outcome got = kit::RunDocument(M(), file, plan);
      EXPECT_EQ(got.end, kit::End::kDone) << got.Describe();
      EXPECT_EQ(got.restoreAnswer, 0);
      std::string why;
      EXPECT_TRUE(kit::LinesAgree(got, want, &why)) << why;
      EXPECT_EQ(got.lines.size(), 12u);
    }
  }
}

}  // namespace

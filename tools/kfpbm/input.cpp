#include "kfpbm/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "kfpbm/messages.h"

// A test-only build of kfpbm makes every 32-bit restore land this many bytes after the
// offset asked for while the stream still reports that offset: a fault the resume check
// has to catch. The program that ships restores exactly.
#ifndef KFPBM_RESTORE_SKEW
#define KFPBM_RESTORE_SKEW 0
#endif

namespace kfpbm {
namespace {

static_assert(std::is_standard_layout_v<Input::State>);
static_assert(offsetof(Input::State, hs) == 0);

Input::State* Self(HostStream* hs) { return reinterpret_cast<Input::State*>(hs); }

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr size_t kPullBytes = 64 * 1024;  // a pipe's capacity: one read rarely gives more

std::string TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == 0 ? "/tmp" : dir;
}

// Reads up to n bytes at `offset` of the file; -1 with errno on failure.
int64_t ReadFully(int fd, uint64_t offset, uint8_t* buffer, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
    ssize_t got = pread(fd, buffer + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// An unnamed file in the temporary folder, gone when closed; -1 with errno on failure.
int MakeKeepFile() {
  std::string dir = TemporaryFolder();
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/kfpbm-stdin-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// One read from the stream, of at most `want` bytes (and at most kPullBytes), appended to
// its copy. False when nothing came: the stream ended, or a read or the copy failed.
bool Pull(Input::State* s, uint64_t want) {
  if (s->ended || s->readError != 0) return false;
  if (s->headerLimit != 0) {
    if (s->size >= s->headerLimit) {
      s->pastHeaderLimit = true;
      return false;
    }
    want = std::min(want, s->headerLimit - s->size);
  }
  if (s->fd < 0) {
    s->fd = MakeKeepFile();
    if (s->fd < 0) {
      s->readError = errno;
      s->keepFailed = true;
      return false;
    }
  }
  uint8_t buffer[kPullBytes];
  size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(want, 1, kPullBytes));
  ssize_t n;
  do n = read(s->source, buffer, chunk);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    s->readError = errno;
    return false;
  }
  if (n == 0) {
    s->ended = true;
    return false;
  }
  for (ssize_t done = 0; done < n;) {
    ssize_t w = pwrite(s->fd, buffer + done, static_cast<size_t>(n - done),
                       static_cast<off_t>(s->size + static_cast<uint64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s->readError = w < 0 ? errno : ENOSPC;
      s->keepFailed = true;
      return false;
    }
    done += w;
  }
  s->size += static_cast<uint64_t>(n);
  return true;
}

// Reads the stream until its copy holds n bytes or it ends.
bool Fill(Input::State* s, uint64_t n) {
  while (s->size < n && Pull(s, n - s->size)) {
  }
  return s->size >= n;
}

int32_t OnRead(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  Input::State* s = Self(hs);
  *got = 0;
  if (s->readError != 0) return 1;
  uint64_t want = wanted;
  if (s->source >= 0) {
    // A stream gives what one read of it gives: the module asks again for more.
    // One read of up to what the module asks for, not of one byte: a pipe gives what it holds.
    if (s->pos >= s->size && Fill(s, s->pos)) Pull(s, wanted);
    if (s->readError != 0) return 1;
    want = s->pos < s->size ? std::min<uint64_t>(want, s->size - s->pos) : 0;
  }
  int64_t n = ReadFully(s->fd, s->start + s->pos, static_cast<uint8_t*>(buffer), want);
  if (n < 0) {
    s->readError = errno;
    return 1;
  }
  if (s->tap != nullptr) s->tap->Bytes(s->pos, static_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
  s->pos += static_cast<uint64_t>(n);
  if (s->bytesRead != nullptr) s->bytesRead->fetch_add(static_cast<uint64_t>(n));
  *got = static_cast<uint32_t>(n);
  return 0;
}

int32_t OnSeek(HostStream* hs, int32_t origin, uint32_t offset) {
  if (origin != 0) return -1;
  Input::State* s = Self(hs);
  // Among the offsets whose low 32 bits are `offset`, take the one nearest to where the
  // module's view of the stream stands now (positions are in that view, see `bias`).
  uint64_t here = s->pos - s->bias;
  uint64_t best = (here & ~(k4GiB - 1)) | offset;
  auto distance = [here](uint64_t x) { return x > here ? x - here : here - x; };
  if (best >= k4GiB && distance(best - k4GiB) < distance(best)) best -= k4GiB;
  if (distance(best + k4GiB) < distance(best)) best += k4GiB;
  s->pos = best + s->bias + KFPBM_RESTORE_SKEW;
  s->bias = s->pos - offset;
  return 0;
}

int32_t OnTell(HostStream* hs, uint32_t* position) {
  Input::State* s = Self(hs);
  *position = static_cast<uint32_t>(s->pos - s->bias);
  return 0;
}

// Request 24 asks which seek/tell pair to use: 0 chooses the 64-bit pair.
int32_t OnControl(HostStream*, int32_t request, intptr_t) {
  return request == kStreamControlPairRequest ? 0 : -1;
}

int32_t OnSeek64(HostStream* hs, int32_t origin, uint64_t offset) {
  if (origin != 0) return -1;
  Input::State* s = Self(hs);
  s->pos = offset + s->bias;
  return 0;
}

int32_t OnTell64(HostStream* hs, uint64_t* position) {
  Input::State* s = Self(hs);
  *position = s->pos - s->bias;
  return 0;
}

std::string OpenFailureText(int e) {
  if (e == ENXIO) return "cannot open it: it is a socket or a device with nothing behind it";
  return fmt::format("cannot open it: {}", SystemText(e));
}

// A named pipe opened without waiting: while no writer has it open, reads answer the end
// at once. A writer started with kfpbm may take a moment to open it, so kfpbm waits up to
// a second for the first bytes (poll wakes as soon as they come); after that, nothing is
// there to read. On success the pipe reads blocking again, and its first bytes may
// already be kept.
void AwaitWriter(Input::State* s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (Pull(s, kPullBytes)) break;  // data: a writer was there
    if (s->readError == EAGAIN || s->readError == EWOULDBLOCK) {
      s->readError = 0;  // a writer holds it open and has not written yet
      break;
    }
    if (s->readError != 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw OpenError("cannot read it: it is a named pipe that nothing writes to");
    s->ended = false;  // no writer yet: wait for one
    pollfd p = {s->source, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    // A pipe whose writer came and went answers at once: do not spin on it.
    if (ready > 0 && (p.revents & POLLIN) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int flags = fcntl(s->source, F_GETFL);
  if (flags >= 0) fcntl(s->source, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::unique_ptr<Input> Input::Open(const std::string& path, std::atomic<uint64_t>* bytesRead) {
  std::unique_ptr<Input> in(new Input());
  State& s = in->state_;
  s.hs = HostStream{};
  s.hs.pfnRead = OnRead;
  s.hs.pfnSeek = OnSeek;
  s.hs.pfnTell = OnTell;
  s.hs.pfnControl = OnControl;
  s.hs.pfnSeek64 = OnSeek64;
  s.hs.pfnTell64 = OnTell64;
  s.bytesRead = bytesRead;

  if (path == "-") {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      off_t here = lseek(STDIN_FILENO, 0, SEEK_CUR);
      s.fd = STDIN_FILENO;
      s.start = here > 0 ? static_cast<uint64_t>(here) : 0;
      s.size = static_cast<uint64_t>(st.st_size) > s.start ? static_cast<uint64_t>(st.st_size) - s.start : 0;
    } else {
      s.source = STDIN_FILENO;
      s.headerLimit = kStreamHeaderBytes;
      in->ownsFd_ = true;  // the copy; standard input itself stays open
    }
    return in;
  }

  // Without O_NONBLOCK, opening a named pipe waits for a writer, perhaps for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw OpenError(OpenFailureText(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    throw OpenError(OpenFailureText(e));
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    throw OpenError("cannot open it: it is a folder, not a file (with -r, convert, check and "
                    "info take the Netpbm files below it)");
  }
  in->ownsFd_ = true;
  if (S_ISREG(st.st_mode)) {
    s.fd = fd;
    s.size = static_cast<uint64_t>(st.st_size);
    return in;
  }
  // A pipe (named, or /dev/stdin, or a process substitution's /dev/fd/N) or a device:
  // read it as it comes and keep its bytes.
  s.source = fd;
  s.headerLimit = kStreamHeaderBytes;
  if (S_ISFIFO(st.st_mode)) {
    AwaitWriter(&s);
  } else {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return in;
}

Input::~Input() {
  if (ownsFd_) {
    if (state_.fd >= 0) close(state_.fd);
    if (state_.source > STDIN_FILENO) close(state_.source);
  }
}

uint64_t Input::DataFrom(uint64_t offset, uint64_t enough) const {
  const State& s = state_;
  if (s.source >= 0) {
    Fill(&state_, offset + std::min(enough, UINT64_MAX - offset));
    return s.size > offset ? std::min(s.size - offset, enough) : 0;
  }
  if (offset >= s.size) return 0;
  // lseek moves the descriptor's offset, which standard input may share with other
  // programs: it is put back.
  off_t here = lseek(s.fd, 0, SEEK_CUR);
  const uint64_t end = s.start + s.size;
  uint64_t at = s.start + offset, found = 0;
  while (found < enough && at < end) {
    off_t data = lseek(s.fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    off_t hole = data < 0 ? -1 : lseek(s.fd, data, SEEK_HOLE);
    if (hole < 0) {  // the file system cannot tell: every byte counts
      found += end - at;
      break;
    }
    uint64_t from = static_cast<uint64_t>(data), to = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    if (from >= end) break;
    found += to - from;
    at = to;
  }
  if (here >= 0) lseek(s.fd, here, SEEK_SET);
  return std::min(found, enough);
}

int64_t Input::PeekAt(uint64_t offset, uint8_t* buffer, size_t n) const {
  if (state_.readError != 0) return -1;
  if (state_.source >= 0) {
    // As for the module's reads: one read of up to n bytes, not of one byte.
    if (state_.size <= offset && Fill(&state_, offset)) Pull(&state_, n);
    if (state_.readError != 0) return -1;
    if (state_.size <= offset) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, state_.size - offset));
  }
  int64_t got = ReadFully(state_.fd, state_.start + offset, buffer, n);
  if (got < 0) state_.readError = errno;
  return got;
}

void Input::HeaderFrom(uint64_t offset) const {
  if (state_.source < 0) return;
  state_.headerLimit = offset + kStreamHeaderBytes;
  state_.pastHeaderLimit = false;
}

uint64_t Input::OffsetOfTell(uint32_t told) const {
  // Positions the module sees run `bias` below the real ones (see State::bias).
  uint32_t back = static_cast<uint32_t>(state_.pos - state_.bias) - told;
  return back <= state_.pos ? state_.pos - back : 0;
}

}  // namespace kfpbm

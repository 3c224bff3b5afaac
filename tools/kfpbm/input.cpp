#include "kfpbm/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace kfpbm {
namespace {

static_assert(std::is_standard_layout_v<Input::State>);
static_assert(offsetof(Input::State, hs) == 0);

Input::State* Self(HostStream* hs) { return reinterpret_cast<Input::State*>(hs); }

constexpr uint64_t k4GiB = uint64_t{1} << 32;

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

int32_t OnRead(HostStream* hs, void* buffer, uint32_t wanted, uint32_t* got) {
  Input::State* s = Self(hs);
  int64_t n = ReadFully(s->fd, s->start + s->pos, static_cast<uint8_t*>(buffer), wanted);
  if (n < 0) {
    s->readError = errno;
    if (got != nullptr) *got = 0;
    return 1;
  }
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
  s->pos = best + s->bias + static_cast<uint64_t>(s->seekSkew);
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

std::string ErrnoText(int e) { return std::strerror(e); }

// Copies standard input into an unnamed temporary file and answers its descriptor.
int SpoolStandardInput(uint64_t* size) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = fmt::format("{}/kfpbm-stdin-XXXXXX", dir);
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw OpenError(fmt::format("cannot make a temporary file in {}: {}", dir, ErrnoText(errno)));
    unlink(name.c_str());
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[1 << 20]);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      throw OpenError(fmt::format("cannot read standard input: {}", ErrnoText(e)));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fd, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(fd);
        throw OpenError(fmt::format("cannot keep standard input in {}: {}", dir, ErrnoText(e)));
      }
      done += w;
    }
    total += static_cast<uint64_t>(n);
  }
  *size = total;
  return fd;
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
  if (const char* skew = std::getenv("KFPBM_TEST_SEEK_SKEW")) s.seekSkew = std::atoll(skew);

  if (path == "-") {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      off_t here = lseek(STDIN_FILENO, 0, SEEK_CUR);
      s.fd = STDIN_FILENO;
      s.start = here > 0 ? static_cast<uint64_t>(here) : 0;
      s.size = static_cast<uint64_t>(st.st_size) > s.start ? static_cast<uint64_t>(st.st_size) - s.start : 0;
    } else {
      s.fd = SpoolStandardInput(&s.size);
      in->ownsFd_ = true;
    }
    return in;
  }

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) throw OpenError("cannot open it: there is no such file");
    if (e == EACCES) throw OpenError("cannot open it: permission denied");
    throw OpenError(fmt::format("cannot open it: {}", ErrnoText(e)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    throw OpenError(fmt::format("cannot open it: {}", ErrnoText(e)));
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    throw OpenError("cannot open it: it is a folder, not a file");
  }
  s.fd = fd;
  in->ownsFd_ = true;
  s.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (!S_ISREG(st.st_mode)) {
    // A named pipe or device: reads need an offset, so keep its bytes like standard input.
    close(fd);
    throw OpenError("cannot open it: it is not a regular file (pipe it to standard input with '-')");
  }
  return in;
}

Input::~Input() {
  if (ownsFd_ && state_.fd >= 0) close(state_.fd);
}

size_t Input::PeekAt(uint64_t offset, uint8_t* buffer, size_t n) const {
  int64_t got = ReadFully(state_.fd, state_.start + offset, buffer, n);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

}  // namespace kfpbm

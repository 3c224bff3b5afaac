// kfpbm's output files: written unpublished and named only once complete, held and
// published together with an input's others, the temporaries a signal removes, and what
// standard output and the process-wide settings of writing need (output_file.h).
#include "kfpbm/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kfpbm/messages.h"
#include "kfpbm/names.h"

namespace kfpbm {

// One sentence for every failed write to standard output, whichever command made it.
std::string StandardOutputFailure(int e) {
  return fmt::format("cannot write to standard output: {}", SystemText(e));
}

void AppendFileIdText(const struct stat& st, std::string& out) {
  // Field by field with the library's integer formatter, which allocates nothing: a
  // rerun's report makes one for every input it skips. The nanoseconds are below 10^9.
  fmt::format_int inode(static_cast<uint64_t>(st.st_ino)), size(static_cast<uint64_t>(st.st_size)),
      seconds(static_cast<int64_t>(st.st_mtim.tv_sec)), nanoseconds(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  out.append(inode.data(), inode.size());
  out += ':';
  out.append(size.data(), size.size());
  out += ':';
  out.append(seconds.data(), seconds.size());
  out += '.';
  out.append(9 - nanoseconds.size(), '0');
  out.append(nanoseconds.data(), nanoseconds.size());
}

std::string FileIdText(const struct stat& st) {
  std::string text;
  AppendFileIdText(st, text);
  return text;
}

namespace {

// Temporary files being written, for the signal watcher to remove.
std::mutex gTempMutex;

// Taken shared by every naming of an output under its final name, so that the job
// threads name theirs at once, and alone by the signal watcher and a closed pipe's end,
// which wait for the namings under way and let none follow. Writers go first: namings
// that keep coming cannot hold the watcher off. Never destroyed (the watcher holds it
// as the process ends).
class NamingLock {
 public:
  NamingLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  pthread_rwlock_t* get() { return &lock_; }

 private:
  pthread_rwlock_t lock_;
};
NamingLock gNamingLock;

// A naming's share of gNamingLock, while it lives.
class SharedNaming {
 public:
  SharedNaming() {
    int e = pthread_rwlock_rdlock(gNamingLock.get());
    if (e != 0) throw std::system_error(e, std::generic_category(), "cannot take the naming lock");
  }
  ~SharedNaming() { pthread_rwlock_unlock(gNamingLock.get()); }
  SharedNaming(const SharedNaming&) = delete;
  SharedNaming& operator=(const SharedNaming&) = delete;
};

// gNamingLock alone, to the end of the process: no output takes its name after it. It
// fails only for a thread that holds it already, which none of its takers does.
void StopNaming() { pthread_rwlock_wrlock(gNamingLock.get()); }
std::set<std::string>& Temporaries() {
  static std::set<std::string> names;  // the watcher has stopped before it is destroyed
  return names;
}

// The permissions a finished output gets: 0666 less the file creation mask, read once by
// ReadFileCreationMask before any thread starts (reading the mask means setting it, and two
// threads doing that at once could leave it at 0).
mode_t gOutputMode = 0;
bool gOutputModeKnown = false;

// The file's data on disk before it is renamed into place, and the rename itself on disk
// after it (the folder synced), so that a crash or power loss never leaves an empty or
// partial file under the final name, whatever the file system does with renames.
bool SyncToDisk(int fd) {
  while (fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A file system that cannot sync a folder (EINVAL) has nothing more to be asked.
  bool ok = fd >= 0 && (SyncToDisk(fd) || errno == EINVAL);
  int e = errno;
  if (fd >= 0) close(fd);
  if (!ok)
    throw std::runtime_error(fmt::format("{} is complete, but its folder {} cannot be synced: {}",
                                         ShownName(path), ShownName(dir), SystemText(e)));
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> atInterrupt) : atInterrupt_(std::move(atInterrupt)) {
  sigset_t set;
  sigemptyset(&set);
  // Every signal whose default action ends the process and that a user or a job control
  // tool sends; the ones a fault raises (SIGSEGV, SIGBUS ...) are left to their default.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
                     SIGPROF}) {
    // One the parent set to be ignored (nohup, a background job) stays ignored.
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) return;  // no watcher: signals wait until the end
  int code = 0;
  try {
    StartWatcher();
  } catch (const std::system_error& e) {
    code = e.code().value();
  } catch (const std::bad_alloc&) {
    code = ENOMEM;
  }
  if (code != 0) {
    close(signalFd_);
    close(stopFd_);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw std::runtime_error(fmt::format(
        "cannot start the thread that removes unfinished outputs on an interrupt: {}",
        SystemText(code)));
  }
}

void SignalWatch::StartWatcher() {
  thread_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info {};
    if ((fds[1].revents & POLLIN) != 0 || read(signalFd_, &info, sizeof info) != sizeof info) return;
    StopNaming();  // held to the end, with the next: no naming or rename may follow
    std::lock_guard<std::mutex> lock(gTempMutex);
    for (const std::string& name : Temporaries()) unlink(name.c_str());
    if (atInterrupt_) atInterrupt_();
    std::fputs("\n", stderr);
    _exit(128 + static_cast<int>(info.ssi_signo));
  });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

std::string StandardOutputError() {
  int e = 0;
  if (std::fflush(stdout) != 0) e = errno;
  else if (std::ferror(stdout)) e = errno != 0 ? errno : EIO;
  // A write that failed earlier may have left no errno behind; a pipe whose reader has
  // gone still says so to poll (POLLERR).
  pollfd out = {STDOUT_FILENO, 0, 0};
  if (e == EPIPE || (e != 0 && poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0))
    EndAsClosedPipe();
  return e == 0 ? "" : StandardOutputFailure(e);
}

void ReadFileCreationMask() {
  // umask can only be read by setting it; it is set back at once, on the one thread.
  mode_t mask = umask(0);
  umask(mask);
  gOutputMode = 0666 & ~mask;
  gOutputModeKnown = true;
}

void TakeWriteFailuresAsErrors() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void EndAsClosedPipe() {
  // What is unfinished goes first: a pipe's reader that left ends everything.
  StopNaming();
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    for (const std::string& name : Temporaries()) unlink(name.c_str());
  }
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// ------------------------------------------------------------------ output files
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with its symbolic links followed to the file they name, so that an output
// written through a link replaces that file and the link stays. A link to nothing names
// the file to make. A loop ends after 40 links, where the open then fails.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
    std::string link(target, static_cast<size_t>(n));
    path = link[0] == '/' ? link : FolderOf(path) + "/" + link;
  }
  return path;
}

// An output written as it comes rather than made aside and renamed: a path that names a
// descriptor (/dev/stdout, /dev/fd/N), or an existing file that is not regular
// (/dev/null, a device, a named pipe).
bool WrittenDirectly(const std::string& path) {
  if (IsDescriptorPath(path)) return true;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// An existing output that its permissions keep from being written is not replaced (a
// rename would pass over them); nor, even for root, is one that no one may write.
void RefuseReadOnly(const std::string& target, const std::string& shown) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0)
    throw std::runtime_error(fmt::format("cannot write {}: the file is read-only; make it "
                                         "writable or remove it first", shown));
}

// A file with no name in the folder (O_TMPFILE), named only once complete through
// /proc/self/fd; -1 where the file system or the kernel does not offer it.
int OpenUnnamed(const std::string& dir) {
  static const bool named = access("/proc/self/fd", X_OK) == 0;
  if (!named) return -1;
  return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// A name .BASE.kfpbm-XXXXXX in `dir` for the unnamed file `fd`, listed for the signal
// watcher; the caller holds gTempMutex. "" with errno when none could be given.
std::string NameUnnamed(int fd, const std::string& dir, const std::string& base) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 random{std::random_device{}()};  // used under gTempMutex only
  std::string from = fmt::format("/proc/self/fd/{}", fd);
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = fmt::format("{}/.{}.kfpbm-", dir, base);
    for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      Temporaries().insert(name);
      return name;
    }
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

}  // namespace

OutputFile::OutputFile(std::string finalPath, bool sync)
    : final_(std::move(finalPath)), sync_(sync) {
  if (final_ == "-") {
    // Standard output is written as the picture is made; there is nothing to rename.
    fp_ = stdout;
    final_ = "standard output";
    direct_ = toStdout_ = true;
    return;
  }
  std::string shown = ShownName(final_);
  if (WrittenDirectly(final_)) {
    // Appended to, not cut: /dev/stdout may be a file the shell opened with >>.
    int fd = open(final_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || (fp_ = fdopen(fd, "wb")) == nullptr) {
      int e = errno;
      if (fd >= 0) close(fd);
      throw std::runtime_error(fmt::format("cannot write {}: {}", shown, SystemText(e)));
    }
    direct_ = true;
    return;
  }
  target_ = FollowLinks(final_);
  RefuseReadOnly(target_, shown);
  std::string dir = FolderOf(target_);
  int fd = OpenUnnamed(dir);
  if (fd < 0) {
    // Made and listed under one lock, so that a signal's clean-up never finds the file
    // made but not yet listed.
    temp_ = fmt::format("{}/.{}.kfpbm-XXXXXX", dir, BaseOf(target_));
    std::lock_guard<std::mutex> lock(gTempMutex);
    fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd >= 0) Temporaries().insert(temp_);
    else temp_.clear();
  }
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot write into {}: {}", ShownName(dir), SystemText(errno)));
  fp_ = fdopen(fd, "wb");
  if (fp_ == nullptr) {
    int e = errno;
    close(fd);
    if (!temp_.empty()) {
      std::lock_guard<std::mutex> lock(gTempMutex);
      unlink(temp_.c_str());
      Temporaries().erase(temp_);
    }
    throw std::runtime_error(fmt::format("cannot write into {}: {}", ShownName(dir), SystemText(e)));
  }
}

OutputFile::~OutputFile() {
  if (toStdout_) return;  // standard output stays open
  if (fp_ != nullptr) std::fclose(fp_);
  if (fd_ >= 0) close(fd_);  // an unnamed file is gone with its last descriptor
  if (temp_.empty()) return;
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (!published_) unlink(temp_.c_str());
  Temporaries().erase(temp_);
}

void OutputFile::Failed(int e) const {
  if (e == EPIPE && direct_) EndAsClosedPipe();
  if (toStdout_) throw std::runtime_error(StandardOutputFailure(e));
  throw std::runtime_error(fmt::format("cannot write {}: {}", ShownName(final_), SystemText(e)));
}

void OutputFile::Write(const void* bytes, size_t n) {
  if (n != 0 && std::fwrite(bytes, 1, n, fp_) != n) Failed(errno);
}

void OutputFile::Complete() {
  if (toStdout_) {
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) Failed(errno != 0 ? errno : EIO);
    return;
  }
  if (!direct_) {
    // The file was made private; the result gets the usual permissions.
    if (!gOutputModeKnown) throw std::logic_error("the file creation mask was never read");
    if (fchmod(fileno(fp_), gOutputMode) != 0) Failed(errno);
  }
  bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && (!sync_ || direct_ || SyncToDisk(fileno(fp_)));
  int e = errno;
  // An unnamed file lives on in a descriptor of its own until it is named.
  if (ok && temp_.empty() && !direct_ && (fd_ = dup(fileno(fp_))) < 0) {
    ok = false;
    e = errno;
  }
  if (std::fclose(fp_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fp_ = nullptr;
  if (!ok) Failed(e);
  if (direct_) return;
  // Its id once closed, when nothing more can change it (a network file system may set
  // the time only as the close sends the data).
  struct stat st {};
  if ((fd_ >= 0 ? fstat(fd_, &st) : stat(temp_.c_str(), &st)) != 0) Failed(errno);
  id_ = FileIdText(st);
  size_ = static_cast<uint64_t>(st.st_size);
}

std::string OutputFile::IdUnderFinalName() const {
  struct stat st {};
  if (direct_ || stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return FileIdText(st);
}

void OutputFile::Park() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(gTempMutex);
  temp_ = NameUnnamed(fd_, FolderOf(target_), BaseOf(target_));
  if (temp_.empty()) Failed(errno);
  close(fd_);
  fd_ = -1;
}

void OutputFile::Publish() {
  if (direct_) return;
  Name();
  SyncFolder();
}

void OutputFile::SyncFolder() {
  if (sync_ && !direct_) SyncFolderOf(target_);
}

void OutputFile::Name() {
  SharedNaming naming;
  NameLocked();
}

void OutputFile::NameLocked() {
  if (direct_) return;
  if (fd_ >= 0) {
    // An unnamed file takes its name in one step when nothing has it yet; else it gets a
    // temporary name first and is renamed over the old file, which rename does at once.
    std::string from = fmt::format("/proc/self/fd/{}", fd_);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      published_ = true;
      close(fd_);
      fd_ = -1;
      return;
    }
    if (errno != EEXIST) Failed(errno);
    int e = 0;
    {
      std::lock_guard<std::mutex> lock(gTempMutex);
      temp_ = NameUnnamed(fd_, FolderOf(target_), BaseOf(target_));
      e = errno;
    }
    if (temp_.empty()) Failed(e);
    close(fd_);
    fd_ = -1;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) Failed(errno);
  published_ = true;
  std::lock_guard<std::mutex> lock(gTempMutex);
  Temporaries().erase(temp_);
}

std::string OutputFile::ReadablePath() const {
  if (direct_) return "";
  if (!temp_.empty()) return temp_;
  if (fp_ != nullptr) return fmt::format("/proc/self/fd/{}", fileno(fp_));
  if (fd_ >= 0) return fmt::format("/proc/self/fd/{}", fd_);
  return "";
}

std::string OutputSet::LastReadablePath() const {
  return files_.empty() ? "" : files_.back()->ReadablePath();
}

void OutputSet::Hold(std::unique_ptr<OutputFile> file) {
  for (std::unique_ptr<OutputFile>& held : files_) held->Park();
  files_.push_back(std::move(file));
}

// Last to first, so that the first image's output, which a rerun (--skip-existing)
// looks at, takes its name only once every other one has.
void OutputSet::Publish(const std::function<void()>& announce) {
  if (announce) announce();
  {
    SharedNaming naming;
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) (*file)->NameLocked();
  }
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) (*file)->SyncFolder();
}

std::string OutputSet::FirstId() const { return files_.empty() ? "" : files_.front()->id(); }

std::string OutputSet::FirstIdUnderFinalName() const {
  return files_.empty() ? "" : files_.front()->IdUnderFinalName();
}

uint64_t OutputSet::Bytes() const {
  uint64_t total = 0;
  for (const std::unique_ptr<OutputFile>& file : files_) total += file->size_;
  return total;
}

}  // namespace kfpbm

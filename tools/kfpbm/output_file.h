// kfpbm's output files: a file is written unnamed (or under a temporary name) in its
// destination folder and takes its final name only once complete, so that a failed
// conversion leaves no partial file behind; the outputs of one input are published
// together; a signal removes the temporaries still being written. Also what standard
// output and the process-wide settings of writing (file creation mask, SIGPIPE) need.
#ifndef KFPBM_OUTPUT_FILE_H
#define KFPBM_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kfpbm {

// What a rerun sees of a file without reading it: "INODE:SIZE:SECONDS.NANOSECONDS", its
// inode number, size and modification time. A complete output keeps all three through
// its naming (a link or a rename changes none of them), so the id its report line gives
// before the naming is the one a later stat of the final name finds.
std::string FileIdText(const struct stat& st);
// The same text appended to `out`.
void AppendFileIdText(const struct stat& st, std::string& out);

// A file that appears under its final name only when it is published, complete; "-" is
// standard output, written as it comes, and so is a path naming a descriptor
// (/dev/stdout, /dev/fd/N, /proc/...) or an existing file that is not a regular one (a
// device, a named pipe). An output whose path is a
// symbolic link is written to the file the link names (the link stays). An existing
// output that is read-only is refused. Where the folder's file system allows it, the
// file is made unnamed (O_TMPFILE) and given its name only when published, so that a
// kill at any moment leaves nothing; elsewhere it is made as .NAME.kfpbm-XXXXXX in the
// same folder and renamed. With `sync`, the file is synced to disk before it is named and
// its folder after, so that a crash never leaves a partial file under the final name.
class OutputFile {
 public:
  // Throws std::runtime_error when the file cannot be made or may not be replaced.
  explicit OutputFile(std::string finalPath, bool sync = true);
  ~OutputFile();  // removes the file unless published
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  FILE* fp() { return fp_; }
  void Write(const void* bytes, size_t n);
  // Says why writing failed (errno `e`), as an exception; when the reader of standard
  // output has gone (EPIPE), ends kfpbm quietly as a closed pipe does.
  [[noreturn]] void Failed(int e) const;
  // Everything is written: flushes and closes the stream; the file stays unpublished.
  void Complete();
  // Gives an unnamed file a temporary name, so that it holds no descriptor while it
  // waits to be published.
  void Park();
  // Gives the complete file its final name, replacing what had it.
  void Publish();
  void Commit() {
    Complete();
    Publish();
  }
  // True when the output is written as it comes (standard output, a device, a pipe).
  bool direct() const { return direct_; }
  // The complete file's FileIdText; "" for a direct output or before Complete.
  const std::string& id() const { return id_; }
  // The FileIdText of the file the final name holds now, "" when it holds none.
  std::string IdUnderFinalName() const;
  // Where the unpublished file can be read (--verify), while it is written or once
  // complete: a /proc/self/fd path of its descriptor while unnamed, else its temporary
  // name; "" for a direct output.
  std::string ReadablePath() const;

 private:
  friend class OutputSet;
  // Publish's naming step, with a share of the lock the signal watcher takes alone (job
  // threads name their outputs at once, none after an interrupt).
  void Name();
  void NameLocked();  // the same, the caller holding that share
  void SyncFolder();

  std::string final_;   // as given, for messages
  std::string target_;  // where it goes: final_ with its symbolic links followed
  std::string temp_;    // the temporary name, "" while unnamed
  std::string id_;      // FileIdText of the complete file
  uint64_t size_ = 0;   // its size
  bool sync_;
  FILE* fp_ = nullptr;
  int fd_ = -1;         // an unnamed file, kept open from Complete until it is named
  bool direct_ = false;
  bool toStdout_ = false;
  bool published_ = false;
};

// The outputs of one input, published together: each completed file is held until
// Publish names them all, and if Publish is never called none appears. At most one held
// file keeps a descriptor; those before it are parked.
class OutputSet {
 public:
  void Hold(std::unique_ptr<OutputFile> file);
  // Calls `announce` (when given) once every file is complete and before any has its
  // name, then names them all, last to first, under one hold of a share of the lock the
  // signal watcher takes alone, so that an interrupt names all or none; then syncs their
  // folders.
  // When `announce` throws, nothing is named. The report writes its line in `announce`,
  // so no output ever has its name without its line.
  void Publish(const std::function<void()>& announce = {});
  // The first file's id, and that of what its final name holds now ("" for none, or
  // when nothing is held).
  std::string FirstId() const;
  std::string FirstIdUnderFinalName() const;
  uint64_t Bytes() const;  // the sizes of the complete files, summed
  // Where the file held last can be read before it is published; "" for none.
  std::string LastReadablePath() const;

 private:
  std::vector<std::unique_ptr<OutputFile>> files_;
};

// Ends kfpbm as a write to a closed pipe does when SIGPIPE is not ignored: at once,
// quietly, with the status of SIGPIPE.
[[noreturn]] void EndAsClosedPipe();

// While it lives, an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and SIGALRM, SIGUSR1,
// SIGUSR2, SIGVTALRM, SIGPROF, which also end a process by default) removes every temporary
// output file still being written, then ends the program with status 128 + the signal
// number; a signal that was ignored when kfpbm started stays ignored. Make it before any
// other thread starts, so that they all leave these signals to its one watcher.
// `atInterrupt`, when given, is called by the watcher after the temporaries are removed
// and before the end (the report writes the lines it gathered there), with the lock held
// that every naming takes, so that no output takes its name after it.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> atInterrupt = {});
  ~SignalWatch();  // stops the watcher; the signals stay blocked to the end of the run
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void StartWatcher();
  int signalFd_ = -1, stopFd_ = -1;
  std::function<void()> atInterrupt_;
  std::thread thread_;
};
// Reads the process's file creation mask, from which every finished output takes its
// permissions (0666 less the mask). Call it from main before any other thread starts: it
// is the one place that touches the mask.
void ReadFileCreationMask();
// Lets a write to a closed pipe (SIGPIPE) or beyond the file size limit (SIGXFSZ) fail
// like any other write, so that it is reported and its temporary file removed.
void TakeWriteFailuresAsErrors();
// Flushes standard output; "" when everything written to it arrived, else why not. When
// its reader has gone (a closed pipe), ends kfpbm quietly instead (EndAsClosedPipe).
std::string StandardOutputError();

// One sentence for every failed write to standard output (errno `e`), whichever command
// made it.
std::string StandardOutputFailure(int e);

}  // namespace kfpbm

#endif

// Where decoded lines go: PNG through libpng, raw PNM, hexadecimal text, or nowhere.
// Files are written under a temporary name in the destination folder and renamed to the
// final name only once complete, so a failed conversion leaves no partial file behind.
#ifndef KFPBM_OUTPUT_H
#define KFPBM_OUTPUT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kfpbm/decode.h"

namespace kfpbm {

enum class OutputKind { kPng, kPnm };

// "png" or "pnm" for a path's extension (.png, or .pbm .pgm .ppm .pnm); throws
// std::invalid_argument for any other.
OutputKind KindOfPath(const std::string& path);
// The extension a PNM of this image takes: ".pbm", ".pgm" or ".ppm".
std::string PnmExtension(const ImageFacts& facts);

// A file that appears under its final name only when Commit succeeds; "-" is standard
// output, written as it comes. With `sync`, Commit syncs the file to disk before the
// rename and its folder after it, so that a crash never leaves a partial file under the
// final name.
class OutputFile {
 public:
  explicit OutputFile(std::string finalPath, bool sync = true);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  FILE* fp() { return fp_; }
  void Write(const void* bytes, size_t n);
  void Commit();

 private:
  std::string final_, temp_;
  bool sync_;
  FILE* fp_ = nullptr;
  bool committed_ = false;
};

// While it lives, an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and SIGALRM, SIGUSR1,
// SIGUSR2, SIGVTALRM, SIGPROF, which also end a process by default) removes every temporary
// output file still being written, then ends the program with status 128 + the signal
// number; a signal that was ignored when kfpbm started stays ignored. Make it before any
// other thread starts, so that they all leave these signals to its one watcher.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();  // stops the watcher; the signals stay blocked to the end of the run
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int signalFd_ = -1, stopFd_ = -1;
  std::thread thread_;
};
// Reads the process's file creation mask, from which every finished output takes its
// permissions (0666 less the mask). Call it from main before any other thread starts: it
// is the one place that touches the mask.
void ReadFileCreationMask();
// Lets a write to a closed pipe (SIGPIPE) or beyond the file size limit (SIGXFSZ) fail
// like any other write, so that it is reported and its temporary file removed.
void TakeWriteFailuresAsErrors();
// Flushes standard output; "" when everything written to it arrived, else why not.
std::string StandardOutputError();

// Writes the image as PNG or PNM, chosen by the extension of the path that `pathOf`
// names once the image is known (so a name can follow the image's type), or "-" for
// standard output in `stdoutKind`. PNG data is compressed at zlib level `pngLevel`
// (0 none, 1 fastest .. 9 smallest), on `pngThreads` threads (1: by libpng alone, on the
// calling thread). Files are synced to disk as OutputFile says unless `sync` is false.
std::unique_ptr<LineSink> MakeFileSink(std::function<std::string(const ImageFacts&)> pathOf,
                                       int pngLevel = 6, unsigned pngThreads = 1,
                                       OutputKind stdoutKind = OutputKind::kPng,
                                       bool sync = true);
// Prints every line as hexadecimal bytes, one text line per raster line.
std::unique_ptr<LineSink> MakeHexSink(FILE* out);
// Takes the lines and keeps nothing (for checking files).
std::unique_ptr<LineSink> MakeNullSink();

}  // namespace kfpbm

#endif

// Where decoded lines go: PNG through libpng, raw PNM, hexadecimal text, or nowhere.
// Files are written under a temporary name in the destination folder and renamed to the
// final name only once complete, so a failed conversion leaves no partial file behind.
#ifndef KFPBM_OUTPUT_H
#define KFPBM_OUTPUT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kfpbm/decode.h"

namespace kfpbm {

enum class OutputKind { kPng, kPnm };

// "png" or "pnm" for a path's extension (.png, or .pbm .pgm .ppm .pnm); throws
// std::invalid_argument for any other.
OutputKind KindOfPath(const std::string& path);
// The extension a PNM of this image takes: ".pbm", ".pgm" or ".ppm".
std::string PnmExtension(const ImageFacts& facts);

// A file that appears under its final name only when Commit succeeds.
class OutputFile {
 public:
  explicit OutputFile(std::string finalPath);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  FILE* fp() { return fp_; }
  void Write(const void* bytes, size_t n);
  void Commit();

 private:
  std::string final_, temp_;
  FILE* fp_ = nullptr;
  bool committed_ = false;
};

// From now on, an interrupt (SIGINT, SIGTERM, SIGHUP) removes every temporary output file
// still being written, then ends the program with status 128 + the signal number. Call it
// before any other thread starts, so that they all leave these signals to one watcher.
void RemoveTemporariesOnSignals();

// Writes the image as PNG or PNM, chosen by the extension of the path that `pathOf`
// names once the image is known (so a name can follow the image's type). PNG data is
// compressed at zlib level `pngLevel` (0 none, 1 fastest .. 9 smallest), on `pngThreads`
// threads (1: by libpng alone, on the calling thread).
std::unique_ptr<LineSink> MakeFileSink(std::function<std::string(const ImageFacts&)> pathOf,
                                       int pngLevel = 6, unsigned pngThreads = 1);
// Prints every line as hexadecimal bytes, one text line per raster line.
std::unique_ptr<LineSink> MakeHexSink(FILE* out);
// Takes the lines and keeps nothing (for checking files).
std::unique_ptr<LineSink> MakeNullSink();

}  // namespace kfpbm

#endif

// Where decoded lines go: PNG through libpng, raw PNM, hexadecimal text, or nowhere; the
// kinds of output file in one table. The files themselves, published only once complete,
// are output_file.h's.
#ifndef KFPBM_OUTPUT_H
#define KFPBM_OUTPUT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kfpbm/decode.h"
#include "kfpbm/output_file.h"

namespace kfpbm {

enum class OutputKind { kPng, kPnm };

// How a file sink writes: the PNG settings, where the finished file is held (null: it is
// published at once) and whether it is synced (see MakeFileSink).
struct FileSinkSettings {
  int pngLevel = 6;
  unsigned pngThreads = 1;
  bool pngFast = false;
  OutputSet* set = nullptr;
  bool sync = true;
};

// The kinds of file kfpbm writes, each described once: what --to calls it, the extensions
// that name it, the one an image of given facts takes by default, and its sink.
struct OutputKindInfo {
  OutputKind kind;
  const char* to;                    // its --to name
  const char* title;                 // in "kfpbm writes ...": "PNG", "raw PNM"
  const char* fileTitle;             // in "names a ... file": "PNG", "PNM"
  std::vector<std::string> extensions;         // that name a file of the kind, lower case
  std::vector<std::string> naturalExtensions;  // that its default outputs get
  bool imagesInOneStream;            // several images may follow each other in one file
  std::string (*naturalExtension)(const ImageFacts& facts);
  // The sink for `path`; `extension` is the path's own extension when it names the kind.
  std::unique_ptr<LineSink> (*make)(const std::string& path, const std::string& extension,
                                    const FileSinkSettings& settings);
};
const std::vector<OutputKindInfo>& OutputKinds();
const OutputKindInfo& InfoOf(OutputKind kind);
// The kind of a --to name, in any case; nothing for another name.
std::optional<OutputKind> KindNamed(const std::string& to);

// The kind a path's extension names (.png, or .pbm .pgm .ppm .pnm); throws
// std::invalid_argument for any other.
OutputKind KindOfPath(const std::string& path);
// The same, without throwing: nothing for a path without one of these extensions.
std::optional<OutputKind> KindOfExtension(const std::string& path);
// "a", "a or b", "a, b or c".
std::string JoinedWithOr(const std::vector<std::string>& words);
// The extension a PNM of this image takes: ".pbm", ".pgm" or ".ppm".
std::string PnmExtension(const ImageFacts& facts);

// Writes the image as PNG or PNM to the path that `pathOf` names once the image is known
// (so a name can follow the image's type), or "-" for standard output. The kind is
// `kind` when given, else chosen by the path's extension. PNG data is compressed at zlib
// level `pngLevel` (0 none, 1 fastest .. 9 smallest), on `pngThreads` threads (1: by
// libpng alone, on the calling thread); with `pngFast`, by ISA-L instead, band by band on
// `pngThreads` threads however many there are. With `set`, the finished file is held there to
// be published with the input's other outputs; without, it is published at once. Files
// are synced to disk as OutputFile says unless `sync` is false.
std::unique_ptr<LineSink> MakeFileSink(std::function<std::string(const ImageFacts&)> pathOf,
                                       int pngLevel = 6, unsigned pngThreads = 1,
                                       std::optional<OutputKind> kind = std::nullopt,
                                       OutputSet* set = nullptr, bool sync = true,
                                       bool pngFast = false);
// Prints every line as hexadecimal bytes, one text line per raster line.
std::unique_ptr<LineSink> MakeHexSink(FILE* out);
// Takes the lines and keeps nothing (for checking files).
std::unique_ptr<LineSink> MakeNullSink();

}  // namespace kfpbm

#endif

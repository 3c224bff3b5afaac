// What kfpbm does with one input: its first image, or every image it holds, each opened,
// decoded into a sink and accepted; the warnings a file deserves, and --strict, which
// turns each of them into a failure.
#ifndef KFPBM_IMAGES_H
#define KFPBM_IMAGES_H

#include <functional>
#include <memory>
#include <string>

#include "kfpbm/decode.h"

namespace kfpbm {

// A warning or a failure of one image (0: the input as a whole, or its only image read).
struct Notice {
  int image = 0;
  bool failure = false;
  std::string text;
};

struct FilePlan {
  bool allImages = false;  // every image of the input, not only the first
  bool decode = true;      // false: open and describe the first image only
  bool warn = true;        // say what deserves a warning
  bool strict = false;     // and fail the file for it
  std::string moreImages = "converts";  // "--all-images converts them all"
  // The sink for an image: its number (1, 2, ... with allImages; 0 for the only image
  // read otherwise). Null: the lines go nowhere.
  std::function<std::unique_ptr<LineSink>(int image)> sinkFor;
  // Each warning and failure as it arises. Null: they are only counted.
  std::function<void(const Notice&)> notice;
  // Each image opened or tried, numbered as for sinkFor, once it is known how it went.
  std::function<void(int image, const DecodeResult&)> described;
};

// What became of a file. Only counts are kept, whatever the number of images: what is said
// of each image goes out through the plan's notice and described as it happens.
struct FileOutcome {
  uint64_t images = 0;        // opened or tried
  uint64_t failedImages = 0;
  uint64_t warnings = 0;
  bool failed = false;
};

FileOutcome RunFile(const Module& module, Input& input, const DecodeOptions& options,
                    const FilePlan& plan);

}  // namespace kfpbm

#endif

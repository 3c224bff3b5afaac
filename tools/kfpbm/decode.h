// One document driven through the module: a Proc of its own, the host routines that
// receive what the module reports, and the calling sequence open, section, read until
// the end, close. Lines go to a LineSink as the module delivers them, one at a time.
#ifndef KFPBM_DECODE_H
#define KFPBM_DECODE_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/host.h"
#include "kfpbm/header.h"

namespace kfpbm {

class Input;
class Module;

// What is known of an image once the module has opened it and declared its section.
struct ImageFacts {
  int type = 0;                // Netpbm magic digit 1..6
  std::string formatName;      // the name the module wrote into the FileInfo: Pbm, Pgm, Ppm
  uint32_t width = 0, height = 0;
  uint32_t maxval = 0;         // as the header gives it
  uint32_t bitsPerPixel = 0;   // 1, 4, 8 or 24
  uint32_t flags = 0;          // raster flags of the RasterHeader
  uint64_t bytesPerLine = 0;
  bool bilevel() const { return flags == 0x44; }  // PBM: 1 is black
  bool rgb() const { return bitsPerPixel == 24; }
};

// Receives the lines of one image. Any method may throw std::exception to give up; the
// message then becomes the document's error.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Begin(const ImageFacts& facts) = 0;
  virtual void Line(const uint8_t* bytes) = 0;  // facts.bytesPerLine bytes
  virtual void Finish() = 0;                    // every line was delivered
};

struct DecodeOptions {
  int16_t identifier = 0;     // 0: from the magic number
  uint32_t yieldEvery = 0;    // answer 1 to SoNotify 8 after every N-th line (0: never)
  bool verifyResume = false;  // at each yield, save, decode on, restore and compare
  uint32_t verifyLines = 2;   // lines decoded ahead at each check
};

struct DecodeResult {
  bool ok = false;
  std::string error;  // the user's message, without the file name
  ImageFacts facts;
  bool opened = false;
  uint32_t linesDelivered = 0;
  uint32_t resumeChecks = 0;  // yields at which the resume check ran
};

// Opens and describes the document; with a sink, decodes every line into it as well.
DecodeResult Decode(const Module& module, Input& input, const DecodeOptions& options,
                    LineSink* sink);

}  // namespace kfpbm

#endif

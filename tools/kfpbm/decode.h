// One document driven through the module: a Proc of its own, the host routines that
// receive what the module reports, and the calling sequence open, section, read until
// the end, close. Lines go to a LineSink as the module delivers them, one at a time.
// What went wrong is reported as a Fault with its facts; messages.h puts it in words.
#ifndef KFPBM_DECODE_H
#define KFPBM_DECODE_H

#include <cstdint>
#include <memory>
#include <new>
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
  bool bilevel() const { return flags == kRasterFlagsBilevel; }  // PBM: 1 is black
  bool rgb() const { return bitsPerPixel == 24; }
};

// Receives the lines of one image. Any method may throw std::exception to give up; the
// message then becomes the document's error.
// What an exception says, in kfpbm's words: "out of memory" for std::bad_alloc, whose own
// text ("std::bad_alloc") is no sentence.
inline std::string ExceptionText(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Begin(const ImageFacts& facts) = 0;
  virtual void Line(const uint8_t* bytes) = 0;  // facts.bytesPerLine bytes
  virtual void Finish() = 0;                    // every line was delivered
  // What the user should know of how the output was made, such as fewer threads than
  // asked for; "" for nothing. Never a failure.
  virtual std::string Note() const { return ""; }
  // Where the file being written can be read while it is written (--verify follows a
  // large picture as it is written); "" when it cannot.
  virtual std::string WritingPath() const { return ""; }
};

struct DecodeOptions {
  int16_t identifier = 0;     // 0: from the magic number
  uint32_t yieldEvery = 0;    // answer 1 to SoNotify 8 after every N-th line (0: never)
  bool verifyResume = false;  // at each yield, save, decode on, restore and compare
  uint32_t verifyLines = 2;   // lines decoded ahead at each check
  uint64_t maxMemory = 0;     // cap of every host allocation; 0: the input's size rule
};

// Why a document or one of its images did not decode.
enum class Fault {
  kNone,
  kNoProc,             // VwAllocProc made no Proc
  kNoReader,           // VwLocalUp made no Reader
  kRefused,            // VwStreamOpen answered -1
  kMemoryRefused,      // kfpbm refused the module a block of `refusedBytes`
  kHeaderTooLong,      // a stream's header went on past Input::kStreamHeaderBytes
  kReadFailed,         // a read of the input, or the copy of a stream, failed (`readError`)
  kNoDescription,      // the section sent no RasterHeader
  kUnusable,           // code 9 at the section, or a width or height of 0
  kDataEnded,          // code 31 at `line`
  kFilterFailed,       // VwStreamRead answered -1 at `line` without code 31
  kStalled,            // a VwStreamRead call returned with no line and no end
  kShortImage,         // the end of the image came after `line` lines
  kResumeDiffers,      // resuming from a saved position gave line `line` other bytes
  kLookAheadDiffers,   // decoding line `line` twice from one saved position differed
  kSeekBackFailed,     // VwStreamSeek failed going back to line `line`
  kSaveChanged,        // the saved position did not come back unchanged
  kOther,              // the sink or the input gave up; `detail` says why
};

struct DecodeResult {
  Fault fault = Fault::kNone;
  uint32_t line = 0;       // the 1-based line a fault names (kShortImage: lines delivered)
  int readError = 0;       // errno of the input's last failed read, 0 if none failed
  bool readErrorKeeping = false;  // ...failed keeping a stream's copy, not reading it
  uint64_t refusedBytes = 0;      // kMemoryRefused: the block asked for (the module's
  bool refusedRecord = false;     // own record, or else the line buffer),
  uint64_t memoryCap = 0;         // the --max-memory cap (0: the input's size rule),
  uint64_t inputBytes = 0;        // the input's size (of a stream: all it held),
  uint64_t dataBytes = 0;         // and the data it held from the raster's start on,
  bool holes = false;             // less than its bytes there (a sparse file)
  bool streamed = false;
  bool afterImage = false;        // kHeaderTooLong: counted from the end of an earlier image
  bool code9 = false;      // the module reported code 9 at open
  int16_t identifier = 0;  // the identifier the open was tried under
  HeaderLook look;         // kfpbm's own reading of the header
  std::string detail;      // kOther: the message
  ImageFacts facts;
  bool opened = false;
  bool ok() const { return fault == Fault::kNone; }
  void Fail(std::string why) {
    fault = Fault::kOther;
    detail = std::move(why);
  }
};

struct DocState;
class MemoryBound;

// One document over one input: a Proc and a Reader of its own, and the images of the
// input opened one after another. After an image has been read to its end and closed,
// the next open makes the filter read on from where that image ended, as a host's second
// open on the same stream does; a file may hold several images one after another.
class Document {
 public:
  Document(const Module& module, Input& input, const DecodeOptions& options);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Opens the next image (the first at the start of the input) and declares its section:
  // result.facts describes it, result.look is kfpbm's own reading of its header.
  DecodeResult Open();
  // Decodes every line of the open image into the sink: Begin, then Line for each line.
  // The caller calls Finish once it accepts the image.
  void Read(LineSink& sink, DecodeResult& result);
  // Where the last image read to its end stops in the input; 0 before.
  uint64_t end() const { return end_; }

 private:
  bool Prepare(DecodeResult& result);
  bool Refused(DecodeResult& result, bool forRecord);
  void Close();
  bool ResumeCheck(bool& failed);
  bool KeepLookAhead();
  void ReportRead(bool failed, DecodeResult& result);
  void ReadFailed(DecodeResult& result);
  uint64_t Tell();

  const Module& m_;
  Input& input_;
  const DecodeOptions& options_;
  // Judges every host allocation the module makes for this document.
  std::unique_ptr<MemoryBound> bound_;
  std::unique_ptr<DocState> d_;
  Proc* proc_ = nullptr;
  Reader* reader_ = nullptr;
  bool open_ = false;
  uint64_t end_ = 0;
};

// Opens and describes the document's first image; with a sink, decodes every line into
// it as well, and finishes the sink.
DecodeResult Decode(const Module& module, Input& input, const DecodeOptions& options,
                    LineSink* sink);

}  // namespace kfpbm

#endif

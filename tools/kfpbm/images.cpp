#include "kfpbm/images.h"

#include <exception>

#include "kfpbm/departures.h"
#include "kfpbm/header.h"
#include "kfpbm/input.h"
#include "kfpbm/messages.h"
#include "kfpbm/output.h"

namespace kfpbm {
namespace {

enum class Follows { kNothing, kImage, kOther, kTooMuch, kUnread };

// What the input holds after an image: nothing but whitespace and comments, the start of
// another image (P and a magic number of 1 to 6), other bytes, more whitespace and comments
// than a stream is read for (Input::kStreamHeaderBytes), or what could not be read.
Follows WhatFollows(const HeaderLook& next) {
  if (next.readError != 0) return Follows::kUnread;
  if (next.type != 0) return Follows::kImage;
  if (next.cut) return Follows::kTooMuch;
  if (next.blank) return Follows::kNothing;
  return Follows::kOther;
}

class FileRun {
 public:
  FileRun(const Module& module, Input& input, const DecodeOptions& options, const FilePlan& plan)
      : input_(input), plan_(plan), doc_(module, input, options) {}
  FileOutcome Run();

 private:
  bool Image(int label, DecodeResult& r);
  bool Take(int label, bool write, DecodeResult& r, std::unique_ptr<LineSink>& sink);
  bool Warn(int image, std::string text);
  void Say(Notice notice) {
    if (notice.failure) out_.failed = true;
    else out_.warnings++;
    if (plan_.notice) plan_.notice(notice);
  }
  void Fail(int image, std::string text) { Say({image, true, std::move(text)}); }

  Input& input_;
  const FilePlan& plan_;
  Document doc_;
  FileOutcome out_;
  bool more_ = false;  // another image follows the last one read
};

// A warning, or under --strict a failure; false when it failed the image.
bool FileRun::Warn(int image, std::string text) {
  if (!plan_.strict) {
    Say({image, false, std::move(text)});
    return true;
  }
  Fail(image, text + " (--strict)");
  return false;
}

// Opens, decodes and judges the next image into `r`, its lines into a sink of the plan's
// when `write` is set (else nowhere); false when it failed. `sink` is left to be finished
// once the image is accepted; it stays null when the plan does not decode.
bool FileRun::Take(int label, bool write, DecodeResult& r, std::unique_ptr<LineSink>& sink) {
  uint64_t start = doc_.end();
  r = doc_.Open();
  if (!r.ok()) {
    Fail(label, FailureText(r));
    return false;
  }
  bool clean = true;
  HeaderCheck header;
  if (plan_.warn) {
    header = CheckHeader(input_, start);
    for (std::string& text : header.warnings) clean = Warn(label, std::move(text)) && clean;
    // Only a command that writes the picture has a reduction to speak of.
    if (std::string text = ReductionWarning(r); write && plan_.sinkFor && !text.empty())
      clean = Warn(label, std::move(text)) && clean;
  }
  if (!clean || !plan_.decode) return clean;
  sink = write && plan_.sinkFor ? plan_.sinkFor(label) : MakeNullSink();
  std::unique_ptr<RasterWatch> watch = plan_.warn ? WatchRaster(input_, header) : nullptr;
  doc_.Read(*sink, r);
  if (!r.ok()) {
    Fail(label, FailureText(r));
    return false;
  }
  HeaderLook look = LookAtHeader(input_, doc_.end());
  Follows next = WhatFollows(look);
  more_ = next == Follows::kImage;
  if (next == Follows::kUnread) {
    r.Fail(FollowingUnreadText(look, doc_.end()));
    Fail(label, r.detail);
    return false;
  }
  if (plan_.warn) {
    RasterCheck raster = CheckRaster(input_, header, doc_.end(), look.empty, watch.get());
    for (std::string& text : raster.warnings) clean = Warn(label, std::move(text)) && clean;
    // A P2 read one character a sample ends before the file's samples do: what follows is
    // the rest of them, which the warning above names.
    bool trailing = (next == Follows::kOther && !raster.readShort) ||
                    (next == Follows::kNothing && CommentFollows(input_, doc_.end()));
    if (trailing) clean = Warn(label, TrailingBytesWarning(doc_.end())) && clean;
    if (next == Follows::kTooMuch) clean = Warn(label, FollowingTooLongWarning()) && clean;
  }
  return clean;
}

// Opens, decodes and accepts one image into `r`; false when it failed.
bool FileRun::Image(int label, DecodeResult& r) {
  std::unique_ptr<LineSink> sink;
  if (!Take(label, true, r, sink)) return false;
  if (sink == nullptr) return true;
  // Under --strict a file is judged whole: the images after the first, which only
  // --all-images converts, are decoded (and written nowhere) before the first is kept,
  // and one that fails fails the file.
  if (plan_.strict && !plan_.allImages && more_) {
    for (int later = 2; more_; ++later) {
      DecodeResult next;
      std::unique_ptr<LineSink> none;
      bool ok = Take(later, false, next, none);
      out_.images++;
      if (!ok) {
        out_.failedImages++;
        return false;
      }
      if (none != nullptr) none->Finish();
    }
    more_ = true;  // more images did follow the first
  }
  try {
    sink->Finish();
  } catch (const std::exception& e) {
    r.Fail(ExceptionText(e));
    Fail(label, ExceptionText(e));
  }
  if (std::string note = sink->Note(); !note.empty() && plan_.warn) Say({label, false, std::move(note)});
  return r.ok();
}

FileOutcome FileRun::Run() {
  for (int number = 1;; ++number) {
    int label = plan_.allImages ? number : 0;
    DecodeResult r;
    bool ok = Image(label, r);
    out_.images++;
    if (!ok) out_.failedImages++;
    if (plan_.described) plan_.described(label, r);
    if (!ok || !more_) break;
    if (!plan_.allImages) {
      if (plan_.warn) Say({0, false, MoreImagesWarning(plan_.moreImages)});
      break;
    }
  }
  return out_;
}

}  // namespace

FileOutcome RunFile(const Module& module, Input& input, const DecodeOptions& options,
                    const FilePlan& plan) {
  return FileRun(module, input, options, plan).Run();
}

}  // namespace kfpbm

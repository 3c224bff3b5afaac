#include "kfpbm/images.h"

#include <exception>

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

// Opens, decodes and accepts one image into `r`; false when it failed.
bool FileRun::Image(int label, DecodeResult& r) {
  r = doc_.Open();
  if (!r.ok()) {
    Fail(label, FailureText(r));
    return false;
  }
  bool clean = true;
  if (plan_.warn)
    for (std::string& text : HeaderWarnings(r)) clean = Warn(label, std::move(text)) && clean;
  if (!clean || !plan_.decode) return clean;
  std::unique_ptr<LineSink> sink = plan_.sinkFor ? plan_.sinkFor(label) : MakeNullSink();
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
  if ((next == Follows::kOther || next == Follows::kTooMuch) && plan_.warn &&
      !Warn(label, next == Follows::kOther ? TrailingBytesWarning(doc_.end())
                                           : FollowingTooLongWarning()))
    return false;
  try {
    sink->Finish();
  } catch (const std::exception& e) {
    r.Fail(e.what());
    Fail(label, e.what());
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

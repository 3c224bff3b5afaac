/*
 * Turns the recorded facts of a decode into the phrases a user reads. FailureText picks the
 * wording by fault, and passes refusals, memory refusals and unusable images on to helpers that
 * look closer at the header or the image facts. Errno values go through SystemText, so a system
 * error reads the same wherever it turns up. The functions keep no state. FailureText and
 * ReductionWarning return an empty string when there is nothing to report.
 */
#include "kfpbm/messages.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/input.h"
#include "pbm/netpbm.h"

namespace kfpbm {

// Five common errors get fixed wording; the rest take strerror's text with its capital lowered,
// because the result is usually placed after a colon in a longer sentence.
std::string SystemText(int e) {
  switch (e) {
    case EACCES: return "permission denied";
    case ENOENT: return "there is no such file or folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "it is a folder";
    case EBADF: return "it is closed";  // a standard stream kfpbm was started without
    default: break;
  }
  std::string text = std::strerror(e);
  // The second character decides whether the first is lowered: "No space left on device" becomes
  // "no space left on device", while a text opening with an acronym or with "I/O" keeps its
  // capital, since neither a capital letter nor '/' sorts after 'Z'. Adding 32 is the ASCII step
  // from upper to lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] + 32);
  return text;
}

namespace {

// A stream is kept in a temporary file as it is read; either can fail.
const char* WhatFailed(const DecodeResult& r) {
  return r.readErrorKeeping ? "cannot keep a copy of it" : "cannot read it";
}

// Serves both the code9 refusal and a bad magic number. Statuses other than kBadMagic and kOk get
// only the general sentence at the end.
std::string UsableImageReason(const HeaderLook& look) {
  if (look.status == HeaderLook::Status::kBadMagic) {
    if (!look.magicIsDigits) return "not a Netpbm file";
    if (look.magicToken == "7") return "P7 (PAM) is not supported; pamtopnm converts it";
    return fmt::format("not a usable image: P{} is not a Netpbm magic number (P1 to P6)",
                       look.magicToken);
  }
  if (look.status == HeaderLook::Status::kOk) {
    // Height is tested before width, so an image too large both ways is reported for its height.
    // 65535 lines pass this test and 65536 do not.
    if (look.height > 65535)
      return fmt::format("not a usable image: its height of {} lines is more than the 65535 "
                         "the filter can decode", look.height);
    // Width is blamed only for RGB types; other types fall through to the general sentence.
    if (pbm::IsRgb(static_cast<uint32_t>(look.type)))
      return fmt::format("not a usable image: its width of {} pixels is too large", look.width);
  }
  return "not a usable image";
}

// Why VwStreamOpen refused the file, from what kfpbm's own look at the header found.
std::string RefusalText(const DecodeResult& r) {
  using S = HeaderLook::Status;
  const HeaderLook& look = r.look;
  if (r.code9) return UsableImageReason(look);
  // A read error outranks the header status: if reading broke off inside the header, the user
  // hears of the error and not that the data ended.
  if (r.readError != 0) return fmt::format("{}: {}", WhatFailed(r), SystemText(r.readError));
  switch (look.status) {
    case S::kNoMagic:
      return look.empty ? "not a Netpbm file: it is empty" : "not a Netpbm file";
    case S::kBadMagic:
      return UsableImageReason(look);
    case S::kEnded:
      return "the data ended inside the header";
    case S::kOk:
      break;
  }
  // Reached only when kfpbm's own look found a sound header, so the next thing to compare is the
  // type it saw with the identifier the file was opened under.
  if (IdentifierOfType(look.type) != r.identifier) {
    const char* opened = r.identifier == kFileIdPbm   ? "PBM"
                         : r.identifier == kFileIdPgm ? "PGM"
                         : r.identifier == kFileIdPpm ? "PPM"
                                                      : "?";
    return fmt::format("a {} file opened as {}", FormatOfType(look.type), opened);
  }
  // Nothing known explains the refusal by now, so the cause is offered as a question.
  return "the filter could not open it (out of memory?)";
}


// Why kfpbm would not lend the module the memory it asked for.
std::string MemoryRefusalText(const DecodeResult& r) {
  const HeaderLook& look = r.look;
  // This clause says what was asked for, and each of the three sentences below embeds it after
  // "refused: ".
  std::string asked =
      r.refusedRecord
          ? fmt::format("the filter asks for {} for its own record", ShowBytes(r.refusedBytes))
          : fmt::format("its header asks for a line buffer of {} for a width of {} pixels",
                        ShowBytes(r.refusedBytes), look.width);
  // A nonzero memoryCap is the user's own limit. With zero, the bound explained below comes from
  // the size of the input, and --max-memory is suggested as the way to change it.
  if (r.memoryCap != 0)
    return fmt::format("refused: {}, more than --max-memory allows ({})", asked,
                       ShowBytes(r.memoryCap));
  if (r.holes)
    return fmt::format("refused: {}, and no line can need more bytes than the input holds "
                       "from the start of its raster: {} of data, the rest of its {} being holes "
                       "that read as zeros; --max-memory sets another bound",
                       asked, ShowBytes(r.dataBytes), ShowBytes(r.inputBytes));
  return fmt::format("refused: {}, and no line can need more bytes than the whole input holds "
                     "({}{}); --max-memory sets another bound",
                     asked, ShowBytes(r.inputBytes), r.streamed ? " in all" : "");
}

std::string UnusableText(const ImageFacts& f) {
  // Width is tested first, so a 0 by 0 image is reported for its width.
  if (f.width == 0) return "not a usable image: its width is 0";
  if (f.height == 0) return "not a usable image: its height is 0";
  return "not a usable image";
}

}  // namespace

std::string FailureText(const DecodeResult& r) {
  // This height comes from the image facts, whereas UsableImageReason quotes the one from the
  // header look.
  uint32_t height = r.facts.height;
  switch (r.fault) {
    case Fault::kNone: return "";
    case Fault::kNoProc: return "out of memory";
    case Fault::kNoReader: return "out of memory for the input buffer (try a smaller --buffer-kib)";
    case Fault::kRefused: return RefusalText(r);
    case Fault::kMemoryRefused: return MemoryRefusalText(r);
    case Fault::kHeaderTooLong:
      // The same limit applies to a first header and to what follows an earlier image; afterImage
      // selects the wording. Shifting right by 20 turns bytes into whole MiB, rounding down:
      // 3145728 would print as 3.
      if (r.afterImage)
        return fmt::format("more than {} MiB follow the image before this one's header ends, "
                           "and kfpbm reads a stream no further", Input::kStreamHeaderBytes >> 20);
      return fmt::format("its header goes on past the first {} MiB, and kfpbm reads a stream "
                         "no further before the header ends",
                         Input::kStreamHeaderBytes >> 20);
    case Fault::kReadFailed: return fmt::format("{}: {}", WhatFailed(r), SystemText(r.readError));
    case Fault::kNoDescription: return "the filter described no image";
    case Fault::kUnusable: return UnusableText(r.facts);
    case Fault::kDataEnded:
      // This fault covers both input that simply ran out and input that failed while being read; a
      // nonzero readError tells them apart.
      if (r.readError != 0)
        return fmt::format("{} at line {} of {}: {}", WhatFailed(r), r.line, height,
                           SystemText(r.readError));
      return fmt::format("the data ended early at line {} of {}", r.line, height);
    case Fault::kFilterFailed: return fmt::format("the filter failed at line {} of {}", r.line, height);
    case Fault::kStalled: return "the filter stopped without delivering a line";
    case Fault::kShortImage:
      // Here r.line is worded as a count of lines, not as the line where something went wrong.
      return fmt::format("the filter ended the image after {} of {} lines", r.line, height);
    case Fault::kResumeDiffers:
      return fmt::format("resuming from a saved position gave line {} of {} different bytes "
                         "than decoding straight on did", r.line, height);
    case Fault::kLookAheadDiffers:
      return fmt::format("decoding line {} of {} twice from the same saved position gave "
                         "different bytes", r.line, height);
    case Fault::kSeekBackFailed:
      return fmt::format("could not go back to the saved position at line {}", r.line);
    case Fault::kSaveChanged: return "the saved position did not come back unchanged";
    case Fault::kOther: return r.detail;
  }
  // The switch has no default, so a fault value without a case ends up here.
  return "an unknown failure";
}

std::string ReductionWarning(const DecodeResult& r) {
  const HeaderLook& look = r.look;
  // Bilevel images are left out whatever their maxval holds. For the others 255 gives no warning,
  // 256 and 65535 do, and 65536 again gives none.
  if (pbm::IsBilevel(static_cast<uint32_t>(look.type)) || look.maxval <= 255 || look.maxval > 65535) return "";
  return fmt::format("its samples (maximum value {}) are reduced to 8 bits in the picture written",
                     look.maxval);
}

std::string TrailingBytesWarning(uint64_t offset) {
  return fmt::format("the bytes after the image, from offset {} on, are not another image",
                     offset);
}

std::string FollowingTooLongWarning() {
  return fmt::format("more than {} MiB follow the image; stopped", Input::kStreamHeaderBytes >> 20);
}

std::string FollowingUnreadText(const HeaderLook& look, uint64_t offset) {
  // keepFailed separates a failed temporary copy from a failed read, as WhatFailed does for a
  // DecodeResult; here only the header look is at hand.
  return fmt::format("{} the image (from offset {} on): {}",
                     look.keepFailed ? "cannot keep a copy of what follows" : "cannot read what follows",
                     offset, SystemText(look.readError));
}

std::string MoreImagesWarning(const std::string& verb) {
  // The verb must be in the third person to fit: "decodes" gives "--all-images decodes them all".
  return fmt::format("more images follow the first; --all-images {} them all", verb);
}

}  // namespace kfpbm

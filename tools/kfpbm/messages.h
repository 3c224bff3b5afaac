// What kfpbm tells its user about a document, in words: why it failed to decode. The
// driver (decode.h) reports faults as facts; this is the one place that words them.
#ifndef KFPBM_MESSAGES_H
#define KFPBM_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "kfpbm/decode.h"

namespace kfpbm {

// What the system said, errno `e`, in the words every message of kfpbm uses for it:
// "permission denied", "there is no such file or folder", "no space left on device" ...
std::string SystemText(int e);

// The failure of `result` without the file name, as in "the data ended early at line 3
// of 36". Empty when the result is good.
std::string FailureText(const DecodeResult& result);

// The picture written of an opened image is not the file's exact content: its samples
// (a maximum value of 256 to 65535) are reduced to 8 bits. Empty when they are not. (What
// departs in the file itself is found by departures.h.)
std::string ReductionWarning(const DecodeResult& result);
// Bytes after an image, from `offset` on, that are not another image.
std::string TrailingBytesWarning(uint64_t offset);
// A stream of more than Input::kStreamHeaderBytes of whitespace and comments after an
// image: kfpbm stops reading it there.
std::string FollowingTooLongWarning();
// What follows an image, from `offset` on, could not be read: `look` says why.
std::string FollowingUnreadText(const HeaderLook& look, uint64_t offset);
// More images follow the first; `verb` says what --all-images does with them.
std::string MoreImagesWarning(const std::string& verb);

}  // namespace kfpbm

#endif

// What kfpbm tells its user about a document, in words: why it failed to decode. The
// driver (decode.h) reports faults as facts; this is the one place that words them.
#ifndef KFPBM_MESSAGES_H
#define KFPBM_MESSAGES_H

#include <string>

#include "kfpbm/decode.h"

namespace kfpbm {

// The failure of `result` without the file name, as in "the data ended early at line 3
// of 36". Empty when the result is good.
std::string FailureText(const DecodeResult& result);

}  // namespace kfpbm

#endif

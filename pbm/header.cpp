// Header reading: the magic number, width, height and maximum value, and from them the
// depth of the output samples. The lexer's token rules are in lexer.h.
#include "pbm/lexer.h"
#include "pbm/netpbm.h"
#include "pbm/pbm.h"

KF_EXPORT int16_t iGetFirstNonWS(Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return -1;
  return pbm::FirstNonWS(proc->data.pReader);
}

KF_EXPORT uint32_t dwGetInt(Proc* proc) {
  if (proc == nullptr || proc->data.pReader == nullptr) return 0;
  return pbm::GetInt(&proc->data, pbm::DataEnd::kError);
}

KF_EXPORT void GetPbmHeader(Proc* proc) {
  if (proc == nullptr) return;
  ProcData* data = &proc->data;
  if (data->pReader == nullptr) {
    data->nError = 1;
    return;
  }
  int16_t letter = pbm::FirstNonWS(data->pReader);
  if ((letter & ~0x20) != 'P') {  // 'P' or 'p'; -1 never matches
    data->nError = 1;
    return;
  }
  int16_t magic = static_cast<int16_t>(pbm::GetInt(data, pbm::DataEnd::kError));
  if (!pbm::IsNetpbmType(static_cast<uint32_t>(magic))) {
    data->nError = 1;
    CallSoFail(proc, kFailNotAnImage);
    return;
  }
  data->dwType = static_cast<uint32_t>(magic);
  data->dwWidth = pbm::GetInt(data, pbm::DataEnd::kError);
  data->dwHeight = pbm::GetInt(data, pbm::DataEnd::kError);
  bool bilevel = pbm::IsBilevel(data->dwType);
  data->dwMaxVal = bilevel ? 1 : pbm::GetInt(data, pbm::DataEnd::kError);
  if (bilevel) {
    data->dwOutMax = 1;
    data->wBits = 1;
  } else if (pbm::IsRgb(data->dwType) || data->dwMaxVal > 15) {
    data->dwOutMax = 255;
    data->wBits = 8;
  } else if (data->dwMaxVal >= 2) {
    data->dwOutMax = 15;
    data->wBits = 4;
  } else {
    data->dwOutMax = 1;
    data->wBits = 1;
  }
}

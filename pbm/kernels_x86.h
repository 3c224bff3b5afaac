// The x86-64 kernels, each built for its own instruction set with a target attribute, so
// that the module as a whole stays baseline x86-64. Only kernels.cpp calls them, and only
// after CPUID has shown the set. Internal to pbm/.
#ifndef KF_PBM_KERNELS_X86_H
#define KF_PBM_KERNELS_X86_H

#include "pbm/kernels.h"

#if defined(__x86_64__)
namespace pbm::x86 {

void ScaleNarrowSse2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
void ScaleWideSse2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
DigitRun BilevelDigitsSse2(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels);

void ScaleWideSsse3(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
DigitRun BilevelDigitsSsse3(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels);
TokenRun PlainTokensSsse3(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group);

void ScaleNarrowAvx2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
void ScaleWideAvx2(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
DigitRun BilevelDigitsAvx2(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels);
TokenRun PlainTokensAvx2(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group);

}  // namespace pbm::x86
#endif

#endif

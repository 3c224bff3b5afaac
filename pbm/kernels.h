// Vector kernels of the bulk paths, one table per instruction set, chosen once per process
// from the CPU's features. Every table gives byte-for-byte the results of the portable one;
// a wider table only does the same work in fewer instructions. Each set is one file
// (pbm/kernels_<set>.cpp) that defines its Kernels record, and one row of the table in
// pbm/kernels.cpp. Internal to pbm/.
#ifndef KF_PBM_KERNELS_H
#define KF_PBM_KERNELS_H

#include <stdint.h>

namespace pbm {

// Scaling of raw samples (below 2^16): floor(s * outMax / maxVal) = (s * magic) >> shift,
// magic below 2^25 and shift at least 16 (see MakeScale). A result above 255 (a sample
// above the maximum value) is stored as 255.
struct RawScale {
  uint32_t magic;
  uint32_t shift;
};

// Where a run of bilevel digits stopped: the digits taken, and the first byte not taken.
struct DigitRun {
  uint32_t pixels;
  const uint8_t* at;
};

// Where a run of plain tokens stopped: the tokens taken, and the byte after the separator
// that ends the last of them.
struct TokenRun {
  uint32_t samples;
  const uint8_t* at;
};

// What a kernel set may need of the CPU beyond the architecture's baseline, as bits.
enum CpuFeature : uint32_t {
  kFeatureSsse3 = 1u << 0,
  kFeatureAvx2 = 1u << 1,  // with POPCNT and BMI1, and the operating system saving the upper vector halves
  kFeatureNeon = 1u << 2,
  // AVX-512 F, BW, VBMI and VBMI2, with BMI2, and the operating system saving the mask
  // registers and all 512 bits of the 32 vector registers
  kFeatureAvx512 = 1u << 3,
};

struct Kernels {
  const char* name;
  uint32_t needs;  // CpuFeature bits; the set runs where the CPU has all of them
  // count 8-bit samples scaled into count bytes.
  void (*scaleNarrow)(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
  // count 16-bit samples, most significant byte first, scaled into count bytes.
  void (*scaleWide)(uint8_t* out, const uint8_t* from, uint32_t count, RawScale scale);
  // Plain bilevel digits (pixels at least 1): takes '0' and '1' characters from `at` on, skipping the separators
  // between them, until `pixels` digits are taken, a byte of another kind comes or `end`
  // is reached, and packs them from bit 7 of out[0] on (the bits after the last digit are
  // 0; no byte after them is written). When all `pixels` are taken the run ends right
  // after the last digit; otherwise it may have taken separators after its last digit,
  // which the lexer would skip anyway.
  DigitRun (*bilevelDigits)(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels);
  // Plain samples (samples at least 1) in the form the usual writers use, each token one to three decimal
  // digits followed by a separator: skips separators, takes tokens until `samples` are
  // taken or a token of another form (a comment, another byte, four or more digits, one
  // not followed by a separator before `end`) comes, and writes each value to out[], 255
  // for a value above 255. Takes whole groups of `group` tokens only (1, or 3 for RGB; `samples` is a
  // multiple of it); out[] may be written beyond the tokens taken, within `samples`.
  TokenRun (*plainTokens)(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group);
};

// The kernel sets of this build, in priority order: the first whose needs the CPU has is
// the one used. The last is the portable set, which needs nothing.
struct KernelSets {
  const Kernels* const* sets;
  uint32_t count;
};
KernelSets AllKernelSets();

// The CPU's features (CpuFeature bits), read once.
uint32_t CpuFeatures();

// The first set of the table whose needs `features` has.
const Kernels& FirstSetFor(uint32_t features);

// The set this process uses: FirstSetFor(CpuFeatures()), chosen at the first call.
const Kernels& ActiveKernels();

// The set of that name, or null.
const Kernels* KernelsNamed(const char* name);

// What CPUID (leaves 1 and 7) and XGETBV said of this CPU and its operating system: ECX of
// leaf 1, XCR0's low word (0 where XSAVE is off), the highest leaf, EBX and ECX of leaf 7
// (0 where there is no leaf 7). All 0 where CPUID could not be read.
struct CpuWords {
  uint32_t ecx1;
  uint32_t xcr0;
  uint32_t maxLeaf;
  uint32_t ebx7;
  uint32_t ecx7;
};

#if defined(__x86_64__)
// The features these words show: SSSE3; AVX2 where POPCNT and BMI1 are there too and the
// operating system saves the upper vector halves; AVX-512 where AVX2 is, and the
// operating system saves the mask and upper vector registers.
uint32_t FeaturesFor(const CpuWords& words);
#endif

}  // namespace pbm

#endif

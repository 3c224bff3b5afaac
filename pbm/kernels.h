// Vector kernels of the bulk paths, one table per instruction set, chosen once per process
// from the CPU. Every table gives byte-for-byte the results of the portable one; a wider
// table only does the same work in fewer instructions. Internal to pbm/.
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

struct Kernels {
  const char* name;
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
  // Plain samples in the form the usual writers use, each token one to three decimal
  // digits followed by a separator: skips separators, takes tokens until `samples` are
  // taken or a token of another form (a comment, another byte, four or more digits, one
  // not followed by a separator before `end`) comes, and writes each value to out[], 255
  // for a value above 255. Takes whole groups of `group` tokens only (1, or 3 for RGB; `samples` is a
  // multiple of it); out[] may be written beyond the tokens taken, within `samples`.
  TokenRun (*plainTokens)(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group);
};

// Instruction sets, from the portable table up; each table uses only its own set and
// those below it.
enum class KernelSet : uint8_t { kPortable, kSse2, kSsse3, kAvx2, kCount };

// The widest table that this CPU runs, chosen at the first call.
const Kernels& ActiveKernels();

// The table of one set, or null when this CPU (or this build's architecture) lacks it.
const Kernels* KernelsFor(KernelSet set);

// What CPUID (leaves 1 and 7) and XGETBV said of this CPU and its operating system: ECX of
// leaf 1, XCR0's low word (0 where XSAVE is off), the highest leaf, EBX of leaf 7 (0 where
// there is no leaf 7). All 0 where CPUID could not be read.
struct CpuWords {
  uint32_t ecx1;
  uint32_t xcr0;
  uint32_t maxLeaf;
  uint32_t ebx7;
};

#if defined(__x86_64__)
// The widest set these words allow: AVX2 (with POPCNT and BMI1, and the operating system
// saving the upper vector halves), else SSSE3, else SSE2, which every x86-64 CPU has.
KernelSet WidestSetFor(const CpuWords& words);
#endif

}  // namespace pbm

#endif

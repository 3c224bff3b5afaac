// What the x86-64 kernel files share: how their helpers are declared for each instruction
// set (inlined into the kernel of that set), and the shuffle table of the separators.
// Included only by kernels_x86.cpp and kernels_tokens_x86.cpp.
#ifndef KF_PBM_KERNELS_X86_INLINE_H
#define KF_PBM_KERNELS_X86_INLINE_H

#define KF_SSE2 static inline __attribute__((always_inline))
#define KF_SSSE3 static inline __attribute__((always_inline, target("ssse3")))
#define KF_AVX2 static inline __attribute__((always_inline, target("avx2,popcnt,bmi")))

// The separator that has a byte's low four bits, looked up with a shuffle: only the four
// separators equal their entry (a byte from 0x80 up looks up 0).
#define KF_SEPARATOR_TABLE 0x20, -1, -1, -1, -1, -1, -1, -1, -1, 0x09, 0x0A, -1, -1, 0x0D, -1, -1

#endif

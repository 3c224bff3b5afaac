// How a kernel set's file compiles its code for the set's instruction set: everything
// between KF_TARGET_BEGIN("features") and KF_TARGET_END, the shared steps of
// kernels_core.h included there too, is built for those features, while the module as a
// whole stays at the architecture's baseline. System headers go before the region.
// Included only by the kernel set files.
#ifndef KF_PBM_KERNELS_TARGET_H
#define KF_PBM_KERNELS_TARGET_H

#define KF_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KF_TARGET_BEGIN(features) \
  KF_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define KF_TARGET_END KF_PRAGMA(clang attribute pop)
#else
#define KF_TARGET_BEGIN(features) KF_PRAGMA(GCC push_options) KF_PRAGMA(GCC target(features))
#define KF_TARGET_END KF_PRAGMA(GCC pop_options)
#endif

#endif

// Whether the processor has the 32-byte vector registers of AVX2, for the few searches that
// use them. Where the C library has already asked the processor (glibc, at the start of every
// process), its answer is read: the compiler's own check asks again in a constructor of every
// process, and each question traps to the hypervisor on a virtual machine, some 40 µs a run.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
// The header is C's (it names _Bool), which only GCC takes in C++; clang asks the processor.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

namespace varnok {

inline bool haveWideVectors() {
#if defined(CPU_FEATURE_ACTIVE)
  static const bool wide = CPU_FEATURE_ACTIVE(AVX2);
#else
  static const bool wide = __builtin_cpu_supports("avx2");
#endif
  return wide;
}

}  // namespace varnok
#endif

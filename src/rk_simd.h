// The x86 vector intrinsics of the kernels that are chosen at run time (rk_cpu.h): included
// here, so that every kernel file sees them the same way.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && !defined(RAVIK_NO_VECTOR)
#define RK_SIMD_X86 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns about the undefined start value of its own AVX-512 intrinsics once they are
// inlined; the warning is about the header, not the kernels.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
// Kernel targets, per function: nothing of a higher level reaches code that runs without it.
#define RK_TARGET_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl")))
#endif

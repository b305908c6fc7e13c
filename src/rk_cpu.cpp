#include "rk_cpu.h"

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// RAVIK_NO_VECTOR=1 in the environment runs the per-pixel code, as on a processor without
// AVX2: for telling a kernel's fault from the data's, and for testing that code on any machine.
bool vectorRefusedByEnvironment() {
    const char *v = std::getenv("RAVIK_NO_VECTOR");
    return v && *v && std::strcmp(v, "0") != 0;
}

bool detectAvx2Fma() {
    if (vectorRefusedByEnvironment()) return false;
#if (defined(__x86_64__) || defined(__i386__)) && !defined(RAVIK_NO_VECTOR)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

std::atomic<bool> g_vectorOff{false};

}  // namespace

bool rk_cpu_avx2() {
    static const bool has = detectAvx2Fma();
    return has && !g_vectorOff.load(std::memory_order_relaxed);
}

void rk_cpu_vector_disable(bool off) {
    g_vectorOff.store(off, std::memory_order_relaxed);
}

bool rk_cpu_rounds_to_nearest() {
#if defined(__x86_64__) || defined(__i386__)
    // The vector units round by MXCSR (which fesetround also sets).
    return (_mm_getcsr() & 0x6000u) == 0;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

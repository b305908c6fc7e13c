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
// RAVIK_VECTOR=avx2 keeps an AVX-512 processor to the AVX2 kernels, so that both are tested
// there (RAVIK_VECTOR=scalar is RAVIK_NO_VECTOR=1); other values change nothing.
rk_isa environmentCap() {
    const char *off = std::getenv("RAVIK_NO_VECTOR");
    if (off && *off && std::strcmp(off, "0") != 0) return rk_isa::scalar;
    const char *v = std::getenv("RAVIK_VECTOR");
    if (v && std::strcmp(v, "scalar") == 0) return rk_isa::scalar;
    if (v && std::strcmp(v, "avx2") == 0) return rk_isa::avx2;
    return rk_isa::avx512;
}

rk_isa processorLevel() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(RAVIK_NO_VECTOR)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return rk_isa::scalar;
    // libgcc's check includes the operating system's support of the 512-bit state.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return avx512 ? rk_isa::avx512 : rk_isa::avx2;
#else
    return rk_isa::scalar;
#endif
}

rk_isa lower(rk_isa a, rk_isa b) {
    return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

std::atomic<int> g_cap{static_cast<int>(rk_isa::avx512)};

}  // namespace

rk_isa rk_cpu_detected() {
    static const rk_isa level = lower(processorLevel(), environmentCap());
    return level;
}

rk_isa rk_cpu_isa() {
    return lower(rk_cpu_detected(), static_cast<rk_isa>(g_cap.load(std::memory_order_relaxed)));
}

bool rk_cpu_avx2() {
    return rk_cpu_isa() >= rk_isa::avx2;
}

bool rk_cpu_avx512() {
    return rk_cpu_isa() >= rk_isa::avx512;
}

void rk_cpu_vector_disable(bool off) {
    rk_cpu_limit(off ? rk_isa::scalar : rk_isa::avx512);
}

void rk_cpu_limit(rk_isa level) {
    g_cap.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool rk_cpu_rounds_to_nearest() {
#if defined(__x86_64__) || defined(__i386__)
    // The vector units round by MXCSR (which fesetround also sets).
    return (_mm_getcsr() & 0x6000u) == 0;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

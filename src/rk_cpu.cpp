#include "rk_cpu.h"

#include <atomic>

namespace {

bool detectAvx2Fma() {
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

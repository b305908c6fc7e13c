// The kernel levels this processor runs (scalar first), and a cap on the level for a scope: a
// test runs its case at each level and compares it with the scalar one.
#pragma once

#include <vector>

#include "rk_cpu.h"

inline std::vector<rk_isa> isaLevels() {
    std::vector<rk_isa> levels;
    for (rk_isa l : {rk_isa::scalar, rk_isa::avx2, rk_isa::avx512})
        if (l <= rk_cpu_detected()) levels.push_back(l);
    return levels;
}

inline const char *isaName(rk_isa l) {
    return l == rk_isa::scalar ? "scalar" : l == rk_isa::avx2 ? "AVX2" : "AVX-512";
}

class IsaCap {
  public:
    explicit IsaCap(rk_isa level) { rk_cpu_limit(level); }
    ~IsaCap() { rk_cpu_limit(rk_isa::avx512); }
    IsaCap(const IsaCap &) = delete;
    IsaCap &operator=(const IsaCap &) = delete;
};

// Processor features for the vector kernels, chosen at run time. Tests can cap the kernels at a
// level to compare each level with the scalar code it stands for.
#pragma once

// Kernel levels, in order: each one's processor has the features of those below it.
enum class rk_isa : int {
    scalar = 0,  // the per-pixel code
    avx2 = 1,    // AVX2 and FMA
    avx512 = 2,  // AVX-512 F, BW, DQ and VL
};

// The highest level this processor and the environment allow: RAVIK_NO_VECTOR=1 keeps to the
// per-pixel code, RAVIK_VECTOR=avx2 (or scalar) caps the kernels at that level.
rk_isa rk_cpu_detected();
// The level the kernels run at now: the detected one, or lower while a test caps it.
rk_isa rk_cpu_isa();
// True when the kernels of that level run (the processor has its features and nothing caps it).
bool rk_cpu_avx2();
bool rk_cpu_avx512();
// True when the calling thread rounds to nearest (the C and C++ default), which some vector
// kernels' exactness rests on.
bool rk_cpu_rounds_to_nearest();
// Switches the vector kernels off (true) or back on to the detected level; for tests.
void rk_cpu_vector_disable(bool off);
// Caps the kernels at `level` (never above the detected one); for tests.
void rk_cpu_limit(rk_isa level);

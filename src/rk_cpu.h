// Processor features for the vector kernels, chosen at run time. Tests can switch the vector
// kernels off to compare them with the scalar code they stand for.
#pragma once

// True when the processor has AVX2 and FMA and the vector kernels are not switched off.
bool rk_cpu_avx2();
// True when the calling thread rounds to nearest (the C and C++ default), which some vector
// kernels' exactness rests on.
bool rk_cpu_rounds_to_nearest();
// Switches the vector kernels off (true) or back on; for tests.
void rk_cpu_vector_disable(bool off);

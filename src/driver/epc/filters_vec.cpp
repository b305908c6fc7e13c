#include "driver/epc/filters_vec.h"

#include "driver/epc/calculator.h"
#include "rk_cpu.h"
#include "rk_simd.h"
#include "rk_vec_ops.h"

#ifdef RK_SIMD_X86
#define EPC_FILTERS_X86 1
#endif

namespace epc {

#if EPC_FILTERS_X86

namespace {

// The loops, built once per width (filters_kernel_body.h): sixteen 16-bit lanes with AVX2,
// thirty-two with AVX-512.
namespace avx2k {
using O = rk_vec::OpsAvx2;
#define EPC_K __attribute__((target("avx2,fma")))
#include "driver/epc/filters_kernel_body.h"
#undef EPC_K
}  // namespace avx2k

namespace avx512k {
using O = rk_vec::OpsAvx512;
#define EPC_K RK_TARGET_AVX512
#include "driver/epc/filters_kernel_body.h"
#undef EPC_K
}  // namespace avx512k

}  // namespace

bool filtersVectorUsable() {
    return rk_cpu_avx2();
}

void spatialRowVector(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1, int mode) {
    const bool wide = rk_cpu_avx512() && c1 - c0 >= avx512k::O::kLanes16;
    if (mode == 1) {
        (wide ? avx512k::spatialRow<1> : avx2k::spatialRow<1>)(image, a, w, r, c0, c1);
    } else {
        (wide ? avx512k::spatialRow<2> : avx2k::spatialRow<2>)(image, a, w, r, c0, c1);
    }
}

int averageRangeVector(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    if (rk_cpu_avx512()) i0 = avx512k::averageRange(image, last, i0, i1, n);
    return avx2k::averageRange(image, last, i0, i1, n);
}

int differenceRangeVector(uint16_t *image, const uint16_t *stored, int i0, int i1, int threshold) {
    if (rk_cpu_avx512()) i0 = avx512k::differenceRange(image, stored, i0, i1, threshold);
    return avx2k::differenceRange(image, stored, i0, i1, threshold);
}

#else

bool filtersVectorUsable() {
    return false;
}
void spatialRowVector(uint16_t *, const uint16_t *, int, int, int, int, int) {}
int averageRangeVector(uint16_t *, uint16_t *, int i0, int, uint32_t) {
    return i0;
}
int differenceRangeVector(uint16_t *, const uint16_t *, int i0, int, int) {
    return i0;
}

#endif

}  // namespace epc

// The float conversion of the colour map over a whole image: per pixel, and eight pixels at a
// time with AVX2 or sixteen with AVX-512 (the same rule: millimetres truncated and saturated,
// markers, range, palette index, one palette read).
#include <cstring>

#include "imgproc/rk_cmap.h"
#include "rk_cpu.h"
#include "rk_simd.h"
#include "rk_vec_ops.h"

#ifdef RK_SIMD_X86
#define RK_CMAP_X86 1
#endif

namespace {

inline void put_pixel(uint8_t *dst, int i, uint32_t w, int layout) {
    if (layout == RK_CMAP_RGB32) {
        std::memcpy(dst + 4 * i, &w, sizeof w);  // little-endian: red, green, blue, 0
        return;
    }
    const int first = layout == RK_CMAP_RGB ? 0 : 16;
    uint8_t *p = dst + 3 * i;
    p[0] = static_cast<uint8_t>(w >> first);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> (16 - first));
}

#if RK_CMAP_X86

// The conversion, built once per width (rk_cmap_convert_body.h): eight pixels a step with AVX2,
// sixteen with AVX-512.
namespace avx2k {
using O = rk_vec::OpsAvx2;
#define RK_K __attribute__((target("avx2,fma")))
#include "imgproc/rk_cmap_convert_body.h"
#undef RK_K
}  // namespace avx2k

namespace avx512k {
using O = rk_vec::OpsAvx512;
#define RK_K RK_TARGET_AVX512
#include "imgproc/rk_cmap_convert_body.h"
#undef RK_K
}  // namespace avx512k

#endif

}  // namespace

void rk_cmap_convert_scalar(const rk_cmap_view_t &view, const float *src, int begin, int n,
                            uint8_t *dst, int layout) {
    for (int i = begin; i < n; ++i) put_pixel(dst, i, view.colour_of(src[i]), layout);
}

void rk_cmap_convert(const rk_cmap_view_t &view, const float *src, int n, uint8_t *dst,
                     int layout) {
    int done = 0;
#if RK_CMAP_X86
    if (rk_cpu_avx512()) {
        done = avx512k::convert(view, src, n, dst, layout);
    } else if (rk_cpu_avx2()) {
        done = avx2k::convert(view, src, n, dst, layout);
    }
#endif
    rk_cmap_convert_scalar(view, src, done, n, dst, layout);
}

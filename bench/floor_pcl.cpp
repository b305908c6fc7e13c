#include "floor_pcl.h"

#include <immintrin.h>

#include <cmath>

#include "imgproc/rk_lens_model.h"

namespace floors {

PclRays pclRays(const ravik_lens_param_t &l, int w, int h) {
    PclRays r;
    r.w = w;
    r.h = h;
    const bool distorts = rk_lens_distorts(l);
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            rk_lens_point_t p = {(u - l.cx) / l.fx, (v - l.cy) / l.fy};
            if (distorts) p = rk_lens_undistort(l, p);
            const double n = std::sqrt(p.x * p.x + p.y * p.y + 1.0);
            r.xyz.push_back(p.x / n);
            r.xyz.push_back(p.y / n);
            r.xyz.push_back(1.0 / n);
        }
    }
    return r;
}

namespace {

// Four pixels' coordinates in order, x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3: each distance
// times its ray.
struct Four {
    __m128 a, b, c;
};

__attribute__((target("avx2"))) inline Four four(const double *ray, __m128 d) {
    const __m256d D = _mm256_cvtps_pd(d);
    const __m256d da = _mm256_permute4x64_pd(D, 0x40);
    const __m256d db = _mm256_permute4x64_pd(D, 0xA5);
    const __m256d dc = _mm256_permute4x64_pd(D, 0xFE);
    return {_mm256_cvtpd_ps(_mm256_mul_pd(da, _mm256_loadu_pd(ray))),
            _mm256_cvtpd_ps(_mm256_mul_pd(db, _mm256_loadu_pd(ray + 4))),
            _mm256_cvtpd_ps(_mm256_mul_pd(dc, _mm256_loadu_pd(ray + 8)))};
}

__attribute__((target("avx2"))) int pclAvx2Kernel(const PclRays &r, const float *dist, float *out) {
    const int pixels = r.w * r.h;
    const double *xyz = r.xyz.data();
    const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(60.0f);
    int n = 0, i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128 d = _mm_loadu_ps(dist + i);
        const int valid = _mm_movemask_ps(
            _mm_and_ps(_mm_cmp_ps(d, lo, _CMP_GT_OQ), _mm_cmp_ps(d, hi, _CMP_LT_OQ)));
        if (!valid) continue;
        const Four f = four(xyz + 3 * i, d);
        float *o = out + 3 * n;
        if (valid == 0xF) {
            _mm_storeu_ps(o, f.a);
            _mm_storeu_ps(o + 4, f.b);
            _mm_storeu_ps(o + 8, f.c);
            n += 4;
            continue;
        }
        // Each point as x y z _ at the next free place; a pixel without one is overwritten.
        const __m128 p[4] = {f.a, _mm_shuffle_ps(_mm_shuffle_ps(f.a, f.b, 0x4F), f.b, 0x98),
                             _mm_shuffle_ps(f.b, f.c, 0x0E), _mm_shuffle_ps(f.c, f.c, 0x39)};
        for (int j = 0; j < 4; ++j) {
            _mm_storeu_ps(out + 3 * n, p[j]);
            n += valid >> j & 1;
        }
    }
    for (; i < pixels; ++i) {
        const float d = dist[i];
        if (!(d > 0.0f && d < 60.0f)) continue;
        const double D = d;
        for (int k = 0; k < 3; ++k) out[3 * n + k] = static_cast<float>(D * xyz[3 * i + k]);
        ++n;
    }
    return n;
}

}  // namespace

int pclAvx2(const PclRays &r, const float *dist, float *out) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return -1;
    return pclAvx2Kernel(r, dist, out);
}

}  // namespace floors

#include "imgproc/rk_pcl_kernel.h"

#include "rk_cpu.h"
#include "rk_simd.h"

#ifdef RK_SIMD_X86
#define RK_PCL_VECTOR 1
#endif

#ifdef RK_PCL_VECTOR

namespace {

#define RK_AVX2 __attribute__((target("avx2")))
#define RK_AVX512 RK_TARGET_AVX512

// The zero-masking forms with every lane on: the plain ones leave GCC 12 warning about their
// undefined start value.
constexpr __mmask8 kAll8 = 0xFF;

static_assert(sizeof(rk_ray) == 3 * sizeof(double), "rays are packed x, y, z");

// Valid distances as lane bits: 0 < d < 60, NaN not.
RK_AVX2 inline unsigned validLanes(__m128 d) {
    const __m128 ok = _mm_and_ps(_mm_cmp_ps(d, _mm_setzero_ps(), _CMP_GT_OQ),
                                 _mm_cmp_ps(d, _mm_set1_ps(60.0f), _CMP_LT_OQ));
    return static_cast<unsigned>(_mm_movemask_ps(ok));
}

// The twelve coordinates of four pixels, in order x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3: each
// distance times its own ray's three doubles, rounded to single precision.
struct Four {
    __m128 a, b, c;
};

RK_AVX2 inline Four fourPoints(__m256d D, const rk_ray *r) {
    const double *p = &r->x;
    const __m256d da = _mm256_permute4x64_pd(D, 0x40);  // D0 D0 D0 D1
    const __m256d db = _mm256_permute4x64_pd(D, 0xA5);  // D1 D1 D2 D2
    const __m256d dc = _mm256_permute4x64_pd(D, 0xFE);  // D2 D3 D3 D3
    return {_mm256_cvtpd_ps(_mm256_mul_pd(da, _mm256_loadu_pd(p))),
            _mm256_cvtpd_ps(_mm256_mul_pd(db, _mm256_loadu_pd(p + 4))),
            _mm256_cvtpd_ps(_mm256_mul_pd(dc, _mm256_loadu_pd(p + 8)))};
}

// Point j of the four as x y z and one lane more.
RK_AVX2 inline __m128 pointOf(const Four &f, int j) {
    switch (j) {
        case 0:
            return f.a;
        case 1:
            return _mm_castsi128_ps(
                _mm_alignr_epi8(_mm_castps_si128(f.b), _mm_castps_si128(f.a), 12));
        case 2:
            return _mm_castsi128_ps(
                _mm_alignr_epi8(_mm_castps_si128(f.c), _mm_castps_si128(f.b), 8));
        default:
            return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(f.c), 4));
    }
}

// Exactly three floats.
RK_AVX2 inline void putXyz(float *dst, __m128 p) {
    _mm_storel_pi(reinterpret_cast<__m64 *>(dst), p);
    _mm_store_ss(dst + 2, _mm_movehl_ps(p, p));
}

RK_AVX2 rk_pcl_progress scanAvx2(const rk_pcl_scan &scan, const float *dist, const rk_ray *rays,
                                 int64_t pixels) {
    // A copy that the vector stores (which may alias anything) cannot touch: the pointer and
    // the room stay in registers.
    const rk_pcl_scan s = scan;
    const __m256d scale = _mm256_set1_pd(s.scale);
    int64_t i = 0, n = 0;
    if (s.stride == 3) {
        for (; i + 4 <= pixels && n + 4 <= s.room; i += 4) {
            const __m128 d = _mm_loadu_ps(dist + i);
            const unsigned valid = validLanes(d);
            if (!valid) continue;
            const Four f = fourPoints(_mm256_mul_pd(_mm256_cvtps_pd(d), scale), rays + i);
            float *out = s.pcl + 3 * n;
            if (valid == 0xF) {
                _mm_storeu_ps(out, f.a);
                _mm_storeu_ps(out + 4, f.b);
                _mm_storeu_ps(out + 8, f.c);
                n += 4;
                continue;
            }
            // Four floats a point, the next point overwriting the fourth; the last one exactly
            // three, so that nothing lies past it.
            const int last = 31 - __builtin_clz(valid);
            for (int j = 0; j < last; ++j) {
                if (!(valid >> j & 1)) continue;
                _mm_storeu_ps(s.pcl + 3 * n++, pointOf(f, j));
            }
            putXyz(s.pcl + 3 * n++, pointOf(f, last));
        }
        return {i, n};
    }
    for (; i + 4 <= pixels && n + 4 <= s.room; i += 4) {
        const __m128 d = _mm_loadu_ps(dist + i);
        const unsigned valid = validLanes(d);
        if (!valid) continue;
        const __m256d D = _mm256_mul_pd(_mm256_cvtps_pd(d), scale);
        const Four f = fourPoints(D, rays + i);
        const __m128 df = _mm256_cvtpd_ps(D);
        const __m128 dj[4] = {_mm_shuffle_ps(df, df, 0x00), _mm_shuffle_ps(df, df, 0x55),
                              _mm_shuffle_ps(df, df, 0xAA), _mm_shuffle_ps(df, df, 0xFF)};
        for (int j = 0; j < 4; ++j) {
            if (!(valid >> j & 1)) continue;
            _mm_storeu_ps(s.pcl + 4 * n++, _mm_blend_ps(pointOf(f, j), dj[j], 0x8));
        }
    }
    return {i, n};
}

// Three mask bits per point of eight.
struct Triples {
    uint32_t bits[256];
    constexpr Triples() : bits{} {
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned j = 0; j < 8; ++j)
                if (v >> j & 1) bits[v] |= 7u << (3 * j);
    }
};
constexpr Triples kTriples;

// Eight pixels' points, coordinates in order: 16 in lo, 8 in hi.
struct Eight {
    __m512 lo;
    __m256 hi;
};

RK_AVX512 inline Eight eightPoints(__m512d D, const rk_ray *r) {
    const double *p = &r->x;
    const __m512d da =
        _mm512_maskz_permutexvar_pd(kAll8, _mm512_set_epi64(2, 2, 1, 1, 1, 0, 0, 0), D);
    const __m512d db =
        _mm512_maskz_permutexvar_pd(kAll8, _mm512_set_epi64(5, 4, 4, 4, 3, 3, 3, 2), D);
    const __m512d dc =
        _mm512_maskz_permutexvar_pd(kAll8, _mm512_set_epi64(7, 7, 7, 6, 6, 6, 5, 5), D);
    const __m256 a = _mm512_maskz_cvtpd_ps(kAll8, _mm512_mul_pd(da, _mm512_loadu_pd(p)));
    const __m256 b = _mm512_maskz_cvtpd_ps(kAll8, _mm512_mul_pd(db, _mm512_loadu_pd(p + 8)));
    const __m256 c = _mm512_maskz_cvtpd_ps(kAll8, _mm512_mul_pd(dc, _mm512_loadu_pd(p + 16)));
    return {_mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1), c};
}

RK_AVX512 rk_pcl_progress scanAvx512(const rk_pcl_scan &scan, const float *dist, const rk_ray *rays,
                                     int64_t pixels) {
    const rk_pcl_scan s = scan;  // as scanAvx2
    const __m512d scale = _mm512_set1_pd(s.scale);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 sixty = _mm256_set1_ps(60.0f);
    int64_t i = 0, n = 0;
    for (; i + 8 <= pixels && n + 8 <= s.room; i += 8) {
        const __m256 d = _mm256_loadu_ps(dist + i);
        const unsigned valid = _cvtmask8_u32(_mm256_cmp_ps_mask(d, zero, _CMP_GT_OQ) &
                                             _mm256_cmp_ps_mask(d, sixty, _CMP_LT_OQ));
        if (!valid) continue;
        const Eight e =
            eightPoints(_mm512_mul_pd(_mm512_maskz_cvtps_pd(kAll8, d), scale), rays + i);
        float *out = s.pcl + 3 * n;
        if (valid == 0xFF) {
            _mm512_storeu_ps(out, e.lo);
            _mm256_storeu_ps(out + 16, e.hi);
            n += 8;
            continue;
        }
        // The valid points' coordinates packed to the front, stored exactly.
        const uint32_t bits = kTriples.bits[valid];
        const __mmask16 mlo = static_cast<__mmask16>(bits);
        const __mmask8 mhi = static_cast<__mmask8>(bits >> 16);
        const int clo = __builtin_popcount(bits & 0xFFFFu);
        const int chi = __builtin_popcount(bits >> 16);
        _mm512_mask_storeu_ps(out, static_cast<__mmask16>((1u << clo) - 1),
                              _mm512_maskz_compress_ps(mlo, e.lo));
        _mm256_mask_storeu_ps(out + clo, static_cast<__mmask8>((1u << chi) - 1),
                              _mm256_maskz_compress_ps(mhi, e.hi));
        n += (clo + chi) / 3;
    }
    return {i, n};
}

}  // namespace

rk_pcl_progress rk_pcl_scan_vector(const rk_pcl_scan &s, const float *dist, const rk_ray *rays,
                                   int64_t pixels) {
    if (s.stride == 3 && rk_cpu_avx512()) return scanAvx512(s, dist, rays, pixels);
    if (rk_cpu_avx2()) return scanAvx2(s, dist, rays, pixels);
    return {0, 0};
}

#else

rk_pcl_progress rk_pcl_scan_vector(const rk_pcl_scan &, const float *, const rk_ray *, int64_t) {
    return {0, 0};
}

#endif

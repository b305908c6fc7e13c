// The float conversion of the colour map over a whole image: per pixel, and eight pixels at a
// time with AVX2 or sixteen with AVX-512 (the same rule: millimetres truncated and saturated,
// markers, range, palette index, one palette read).
#include <cstring>

#include "imgproc/rk_cmap.h"
#include "rk_cpu.h"
#include "rk_simd.h"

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

#define RK_AVX2 __attribute__((target("avx2")))
#define RK_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct cmap_consts_t {
    __m256i lo, hi, num, last, low_amp, sat, ovf, sat_colour, ovf_colour;
    __m256 thousand, two31, scale, num_f;
    bool hi_negative;
};

RK_AVX2 cmap_consts_t cmap_consts(const rk_cmap_view_t &v) {
    cmap_consts_t c;
    c.lo = _mm256_set1_epi32(v.range_lo);
    c.hi = _mm256_set1_epi32(v.range_hi);
    c.num = _mm256_set1_epi32(v.color_num);
    c.last = _mm256_set1_epi32(v.color_num - 1);
    c.low_amp = _mm256_set1_epi32(RK_CMAP_MARK_LOW_AMP);
    c.sat = _mm256_set1_epi32(RK_CMAP_MARK_SATURATED);
    c.ovf = _mm256_set1_epi32(RK_CMAP_MARK_ADC_OVERFLOW);
    c.sat_colour = _mm256_set1_epi32(static_cast<int>(RK_CMAP_COLOR_SATURATED));
    c.ovf_colour = _mm256_set1_epi32(static_cast<int>(RK_CMAP_COLOR_ADC_OVERFLOW));
    c.thousand = _mm256_set1_ps(1000.0f);
    c.two31 = _mm256_set1_ps(2147483648.0f);
    c.scale = _mm256_set1_ps(v.color_scale);
    c.num_f = _mm256_set1_ps(v.num_f);
    c.hi_negative = v.range_hi < 0;
    return c;
}

// Colour words of eight distances.
RK_AVX2_INLINE __m256i colours8(const cmap_consts_t &c, const uint32_t *map, const float *src) {
    const __m256 mm = _mm256_mul_ps(_mm256_loadu_ps(src), c.thousand);
    // Truncation gives INT32_MIN for NaN and for values out of range; those at or above 2^31
    // become INT32_MAX (all bits flipped).
    const __m256i v = _mm256_xor_si256(_mm256_cvttps_epi32(mm),
                                       _mm256_castps_si256(_mm256_cmp_ps(mm, c.two31, _CMP_GE_OQ)));
    // In range: v >= range_lo and v - range_lo <= range_hi, the difference taken unsigned (it
    // lies in 0 ... 2^32 - 1 once v >= range_lo).
    const __m256i diff = _mm256_sub_epi32(v, c.lo);
    __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi32(c.lo, v),
                                     _mm256_cmpeq_epi32(_mm256_min_epu32(diff, c.hi), diff));
    if (c.hi_negative) in = _mm256_setzero_si256();
    // In range the difference is at most range_hi < 2^31: it converts as the int64 would.
    const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(diff), c.scale);
    const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(t, c.num_f, _CMP_LT_OQ));
    // As colour_of: color_num - trunc(t), at most the last entry (and at least 1; the bounds
    // keep every read inside the palette whatever the lanes not in range hold).
    const __m256i index = _mm256_and_si256(
        _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(c.num, _mm256_cvttps_epi32(t)),
                                          _mm256_setzero_si256()),
                         c.last),
        _mm256_and_si256(below, in));
    // Every lane reads an entry of the palette (0 where the pixel is not in range).
    const __m256i word =
        _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(map), index, 4), in);
    const __m256i sat = _mm256_cmpeq_epi32(v, c.sat);
    const __m256i ovf = _mm256_cmpeq_epi32(v, c.ovf);
    const __m256i marker =
        _mm256_or_si256(_mm256_cmpeq_epi32(v, c.low_amp), _mm256_or_si256(sat, ovf));
    return _mm256_or_si256(
        _mm256_andnot_si256(marker, word),
        _mm256_or_si256(_mm256_and_si256(sat, c.sat_colour), _mm256_and_si256(ovf, c.ovf_colour)));
}

// Sixteen colour words as 48 bytes of three-byte pixels: each 128-bit lane drops its fourth
// bytes (and swaps red and blue for BGR), then the lanes' twelve bytes are joined.
RK_AVX2_INLINE void store_3byte16(uint8_t *p, __m256i a, __m256i b, __m256i shuffle) {
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i pa = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(a, shuffle), join);
    const __m256i pb = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(b, shuffle), join);
    // pa: 24 bytes of pixels 0-7; pb: 24 bytes of pixels 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                        _mm256_blend_epi32(pa, _mm256_permute4x64_epi64(pb, 0x00), 0xC0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32),
                     _mm256_extracti128_si256(_mm256_permute4x64_epi64(pb, 0x09), 0));
}

RK_AVX2 int convert_avx2(const rk_cmap_view_t &view, const float *src, int n, uint8_t *dst,
                         int layout) {
    const cmap_consts_t c = cmap_consts(view);
    const uint32_t *map = view.rgb_map;
    int i = 0;
    if (layout == RK_CMAP_RGB32) {
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 4 * i),
                                colours8(c, map, src + i));
        }
        return i;
    }
    const __m256i shuffle =
        layout == RK_CMAP_RGB
            ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                               5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
            : _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                               5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    for (; i + 16 <= n; i += 16) {
        store_3byte16(dst + 3 * i, colours8(c, map, src + i), colours8(c, map, src + i + 8),
                      shuffle);
    }
    return i;
}

#define RK_AVX512 RK_TARGET_AVX512
#define RK_AVX512_INLINE RK_TARGET_AVX512 __attribute__((always_inline)) inline

struct cmap_consts16_t {
    __m512i lo, hi, num, last, low_amp, sat, ovf, sat_colour, ovf_colour;
    __m512 thousand, two31, scale, num_f;
    bool hi_negative;
};

RK_AVX512 cmap_consts16_t cmap_consts16(const rk_cmap_view_t &v) {
    cmap_consts16_t c;
    c.lo = _mm512_set1_epi32(v.range_lo);
    c.hi = _mm512_set1_epi32(v.range_hi);
    c.num = _mm512_set1_epi32(v.color_num);
    c.last = _mm512_set1_epi32(v.color_num - 1);
    c.low_amp = _mm512_set1_epi32(RK_CMAP_MARK_LOW_AMP);
    c.sat = _mm512_set1_epi32(RK_CMAP_MARK_SATURATED);
    c.ovf = _mm512_set1_epi32(RK_CMAP_MARK_ADC_OVERFLOW);
    c.sat_colour = _mm512_set1_epi32(static_cast<int>(RK_CMAP_COLOR_SATURATED));
    c.ovf_colour = _mm512_set1_epi32(static_cast<int>(RK_CMAP_COLOR_ADC_OVERFLOW));
    c.thousand = _mm512_set1_ps(1000.0f);
    c.two31 = _mm512_set1_ps(2147483648.0f);
    c.scale = _mm512_set1_ps(v.color_scale);
    c.num_f = _mm512_set1_ps(v.num_f);
    c.hi_negative = v.range_hi < 0;
    return c;
}

// Colour words of sixteen distances, as colours8 computes them.
RK_AVX512_INLINE __m512i colours16(const cmap_consts16_t &c, const uint32_t *map,
                                   const float *src) {
    const __m512 mm = _mm512_mul_ps(_mm512_loadu_ps(src), c.thousand);
    __m512i v = _mm512_cvttps_epi32(mm);  // INT32_MIN for NaN and out of range
    v = _mm512_mask_xor_epi32(v, _mm512_cmp_ps_mask(mm, c.two31, _CMP_GE_OQ), v,
                              _mm512_set1_epi32(-1));
    const __m512i diff = _mm512_sub_epi32(v, c.lo);
    __mmask16 in = _mm512_cmpge_epi32_mask(v, c.lo) & _mm512_cmple_epu32_mask(diff, c.hi);
    if (c.hi_negative) in = 0;
    const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(diff), c.scale);
    const __mmask16 below = _mm512_cmp_ps_mask(t, c.num_f, _CMP_LT_OQ);
    const __m512i index = _mm512_maskz_mov_epi32(
        below & in,
        _mm512_min_epi32(_mm512_max_epi32(_mm512_sub_epi32(c.num, _mm512_cvttps_epi32(t)),
                                          _mm512_setzero_si512()),
                         c.last));
    // Every lane reads an entry of the palette (0 where the pixel is not in range).
    const __m512i word = _mm512_maskz_mov_epi32(
        in, _mm512_i32gather_epi32(index, static_cast<const void *>(map), 4));
    const __mmask16 sat = _mm512_cmpeq_epi32_mask(v, c.sat);
    const __mmask16 ovf = _mm512_cmpeq_epi32_mask(v, c.ovf);
    const __mmask16 low = _mm512_cmpeq_epi32_mask(v, c.low_amp);
    __m512i r = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~(sat | ovf | low)), word);
    r = _mm512_mask_mov_epi32(r, sat, c.sat_colour);
    return _mm512_mask_mov_epi32(r, ovf, c.ovf_colour);
}

RK_AVX512 int convert_avx512(const rk_cmap_view_t &view, const float *src, int n, uint8_t *dst,
                             int layout) {
    const cmap_consts16_t c = cmap_consts16(view);
    const uint32_t *map = view.rgb_map;
    int i = 0;
    if (layout == RK_CMAP_RGB32) {
        for (; i + 16 <= n; i += 16) _mm512_storeu_si512(dst + 4 * i, colours16(c, map, src + i));
        return i;
    }
    // Each 128-bit lane drops its fourth bytes (and swaps red and blue for BGR); the lanes'
    // twelve bytes are then joined and stored as 48.
    const __m512i shuffle = _mm512_broadcast_i32x4(
        layout == RK_CMAP_RGB
            ? _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
            : _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m512i join = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
    for (; i + 16 <= n; i += 16) {
        const __m512i bytes = _mm512_shuffle_epi8(colours16(c, map, src + i), shuffle);
        _mm512_mask_storeu_epi32(dst + 3 * i, 0x0FFF, _mm512_permutexvar_epi32(join, bytes));
    }
    return i;
}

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
        done = convert_avx512(view, src, n, dst, layout);
    } else if (rk_cpu_avx2()) {
        done = convert_avx2(view, src, n, dst, layout);
    }
#endif
    rk_cmap_convert_scalar(view, src, done, n, dst, layout);
}

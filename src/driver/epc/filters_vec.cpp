#include "driver/epc/filters_vec.h"

#include "driver/epc/calculator.h"
#include "rk_cpu.h"
#include "rk_simd.h"

#ifdef RK_SIMD_X86
#define EPC_FILTERS_X86 1
#endif

namespace epc {

#if EPC_FILTERS_X86

namespace {

#define EPC_AVX2 __attribute__((target("avx2")))
#define EPC_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

EPC_AVX2_INLINE __m256i load16(const uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

EPC_AVX2_INLINE void store16(uint16_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// Sums and count of the valid values (not 65300) among those added.
struct ValidSum {
    __m256i lo, hi;  // 32-bit sums of pixels 0-3 and 8-11, 4-7 and 12-15 of each lane
    __m256i count;   // 16-bit
};

EPC_AVX2_INLINE void addValid(ValidSum &s, __m256i v) {
    const __m256i invalid =
        _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude)));
    const __m256i kept = _mm256_andnot_si256(invalid, v);
    const __m256i zero = _mm256_setzero_si256();
    s.lo = _mm256_add_epi32(s.lo, _mm256_unpacklo_epi16(kept, zero));
    s.hi = _mm256_add_epi32(s.hi, _mm256_unpackhi_epi16(kept, zero));
    s.count = _mm256_sub_epi16(s.count, _mm256_andnot_si256(invalid, _mm256_set1_epi16(-1)));
}

// floor(sum / count) for sums below 2^20 and counts 1 ... 9: both convert exactly, and a
// quotient that is not whole lies at least 1/9 from the next integer, far more than half a unit
// in the last place of values below 2^16.
EPC_AVX2_INLINE __m256i mean32(__m256i sum, __m256i count) {
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), _mm256_cvtepi32_ps(count)));
}

// Integer mean of the valid values, or 65300 with `minValid` or fewer of them.
EPC_AVX2_INLINE __m256i meanOrLow(const ValidSum &s, int minValid) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i c = _mm256_max_epi16(s.count, one);  // no division by zero in rejected lanes
    const __m256i mean = _mm256_packus_epi32(mean32(s.lo, _mm256_unpacklo_epi16(c, zero)),
                                             mean32(s.hi, _mm256_unpackhi_epi16(c, zero)));
    const __m256i few =
        _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(minValid + 1)), s.count);
    return _mm256_blendv_epi8(mean, _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude)),
                              few);
}

template <int MODE>
EPC_AVX2_INLINE __m256i spatial16(const uint16_t *a, int i, int w) {
    ValidSum s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    addValid(s, load16(a + i));
    addValid(s, load16(a + i - 1));
    addValid(s, load16(a + i + 1));
    if (MODE == 1) {
        addValid(s, load16(a + i - 2 * w));
        addValid(s, load16(a + i + 2 * w));
        return meanOrLow(s, 2);
    }
    const uint16_t *above = a + i - 2 * w;
    const uint16_t *below = a + i + 2 * w;
    addValid(s, load16(above - 1));
    addValid(s, load16(above));
    addValid(s, load16(above + 1));
    addValid(s, load16(below - 1));
    addValid(s, load16(below));
    addValid(s, load16(below + 1));
    return meanOrLow(s, 5);
}

template <int MODE>
EPC_AVX2 void spatialRow(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1) {
    const int base = r * w;
    int c = c0;
    for (; c + 16 <= c1; c += 16) store16(image + base + c, spatial16<MODE>(a, base + c, w));
    // The last step again over the last sixteen columns: it reads the copy, so repeating is exact.
    if (c < c1) store16(image + base + c1 - 16, spatial16<MODE>(a, base + c1 - 16, w));
}

EPC_AVX2 int averageAvx2(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    const __m256i maxValid = _mm256_set1_epi32(kCodeLowAmplitude - 1);
    const __m256 depth = _mm256_set1_ps(static_cast<float>(n));
    int i = i0;
    for (; i + 8 <= i1; i += 8) {
        const __m256i v =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(image + i)));
        __m256i l =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(last + i)));
        l = _mm256_blendv_epi8(l, v, _mm256_cmpgt_epi32(l, maxValid));  // the average restarts
        // (v + (n - 1) l) / n = l + floor((v - l) / n). The difference converts exactly, and a
        // quotient that is not whole lies at least 1/n from an integer, more than half a unit in
        // the last place of values below 2^15 for n < 1024.
        const __m256 q =
            _mm256_floor_ps(_mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, l)), depth));
        const __m256i avg = _mm256_add_epi32(l, _mm256_cvttps_epi32(q));
        const __m256i r = _mm256_blendv_epi8(avg, v, _mm256_cmpgt_epi32(v, maxValid));
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(image + i), packed);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(last + i), packed);
    }
    return i;
}

EPC_AVX2 int differenceAvx2(uint16_t *image, const uint16_t *stored, int i0, int i1,
                            int threshold) {
    // diff < threshold <=> diff <= threshold - 1, with diff 0 ... 65535.
    const int below = threshold <= 0 ? -1 : (threshold > 65536 ? 65535 : threshold - 1);
    const __m256i limit = _mm256_set1_epi16(static_cast<int16_t>(below < 0 ? 0 : below));
    const __m256i none = _mm256_set1_epi16(below < 0 ? 0 : -1);
    const __m256i low = _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude));
    int i = i0;
    for (; i + 16 <= i1; i += 16) {
        const __m256i a = load16(image + i);
        const __m256i b = load16(stored + i);
        const __m256i diff = _mm256_sub_epi16(_mm256_max_epu16(a, b), _mm256_min_epu16(a, b));
        const __m256i unchanged =
            _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_min_epu16(diff, limit), diff), none);
        store16(image + i, _mm256_blendv_epi8(a, low, unchanged));
    }
    return i;
}

// ---- the same with AVX-512: thirty-two 16-bit lanes, sixteen 32-bit ones ---------------------

#define EPC_AVX512 RK_TARGET_AVX512
#define EPC_AVX512_INLINE RK_TARGET_AVX512 __attribute__((always_inline)) inline

struct ValidSum32 {
    __m512i lo, hi;  // 32-bit sums in the order of the unpacks, as ValidSum
    __m512i count;   // 16-bit
};

EPC_AVX512_INLINE void addValid32(ValidSum32 &s, __m512i v) {
    const __mmask32 valid =
        _mm512_cmpneq_epi16_mask(v, _mm512_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude)));
    const __m512i kept = _mm512_maskz_mov_epi16(valid, v);
    const __m512i zero = _mm512_setzero_si512();
    s.lo = _mm512_add_epi32(s.lo, _mm512_unpacklo_epi16(kept, zero));
    s.hi = _mm512_add_epi32(s.hi, _mm512_unpackhi_epi16(kept, zero));
    s.count = _mm512_mask_add_epi16(s.count, valid, s.count, _mm512_set1_epi16(1));
}

// As mean32: exact for sums below 2^20 and counts 1 ... 9.
EPC_AVX512_INLINE __m512i mean16(__m512i sum, __m512i count) {
    return _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(sum), _mm512_cvtepi32_ps(count)));
}

EPC_AVX512_INLINE __m512i meanOrLow32(const ValidSum32 &s, int minValid) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i c = _mm512_max_epi16(s.count, _mm512_set1_epi16(1));
    const __m512i mean = _mm512_packus_epi32(mean16(s.lo, _mm512_unpacklo_epi16(c, zero)),
                                             mean16(s.hi, _mm512_unpackhi_epi16(c, zero)));
    const __mmask32 few =
        _mm512_cmpgt_epi16_mask(_mm512_set1_epi16(static_cast<int16_t>(minValid + 1)), s.count);
    return _mm512_mask_mov_epi16(mean, few,
                                 _mm512_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude)));
}

EPC_AVX512_INLINE __m512i load32(const uint16_t *p) {
    return _mm512_loadu_si512(p);
}

template <int MODE>
EPC_AVX512_INLINE __m512i spatial32(const uint16_t *a, int i, int w) {
    const __m512i zero = _mm512_setzero_si512();
    ValidSum32 s{zero, zero, zero};
    addValid32(s, load32(a + i));
    addValid32(s, load32(a + i - 1));
    addValid32(s, load32(a + i + 1));
    if (MODE == 1) {
        addValid32(s, load32(a + i - 2 * w));
        addValid32(s, load32(a + i + 2 * w));
        return meanOrLow32(s, 2);
    }
    const uint16_t *above = a + i - 2 * w;
    const uint16_t *below = a + i + 2 * w;
    addValid32(s, load32(above - 1));
    addValid32(s, load32(above));
    addValid32(s, load32(above + 1));
    addValid32(s, load32(below - 1));
    addValid32(s, load32(below));
    addValid32(s, load32(below + 1));
    return meanOrLow32(s, 5);
}

template <int MODE>
EPC_AVX512 void spatialRow512(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1) {
    const int base = r * w;
    int c = c0;
    for (; c + 32 <= c1; c += 32) {
        _mm512_storeu_si512(image + base + c, spatial32<MODE>(a, base + c, w));
    }
    // As spatialRow: the last step again over the last thirty-two columns.
    if (c < c1) _mm512_storeu_si512(image + base + c1 - 32, spatial32<MODE>(a, base + c1 - 32, w));
}

EPC_AVX512 int average512(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    const __m512i maxValid = _mm512_set1_epi32(kCodeLowAmplitude - 1);
    const __m512 depth = _mm512_set1_ps(static_cast<float>(n));
    int i = i0;
    for (; i + 16 <= i1; i += 16) {
        const __m512i v =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(image + i)));
        __m512i l =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(last + i)));
        l = _mm512_mask_mov_epi32(l, _mm512_cmpgt_epi32_mask(l, maxValid), v);  // restarts
        // As averageAvx2: l + floor((v - l) / n).
        const __m512 q =
            _mm512_roundscale_ps(_mm512_div_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(v, l)), depth),
                                 _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512i avg = _mm512_add_epi32(l, _mm512_cvttps_epi32(q));
        const __m512i r = _mm512_mask_mov_epi32(avg, _mm512_cmpgt_epi32_mask(v, maxValid), v);
        // Every lane holds 0 ... 65535: the narrowing keeps it.
        const __m256i packed = _mm512_cvtepi32_epi16(r);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(image + i), packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(last + i), packed);
    }
    return i;
}

EPC_AVX512 int difference512(uint16_t *image, const uint16_t *stored, int i0, int i1,
                             int threshold) {
    // As differenceAvx2: diff < threshold <=> diff <= threshold - 1.
    const int below = threshold <= 0 ? -1 : (threshold > 65536 ? 65535 : threshold - 1);
    const __m512i limit = _mm512_set1_epi16(static_cast<int16_t>(below < 0 ? 0 : below));
    const __m512i low = _mm512_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude));
    int i = i0;
    for (; i + 32 <= i1; i += 32) {
        const __m512i a = load32(image + i);
        const __m512i b = load32(stored + i);
        const __m512i diff = _mm512_sub_epi16(_mm512_max_epu16(a, b), _mm512_min_epu16(a, b));
        const __mmask32 unchanged = below < 0 ? 0 : _mm512_cmple_epu16_mask(diff, limit);
        _mm512_storeu_si512(image + i, _mm512_mask_mov_epi16(a, unchanged, low));
    }
    return i;
}

}  // namespace

bool filtersVectorUsable() {
    return rk_cpu_avx2();
}

void spatialRowVector(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1, int mode) {
    const bool wide = rk_cpu_avx512() && c1 - c0 >= 32;
    if (mode == 1) {
        (wide ? spatialRow512<1> : spatialRow<1>)(image, a, w, r, c0, c1);
    } else {
        (wide ? spatialRow512<2> : spatialRow<2>)(image, a, w, r, c0, c1);
    }
}

int averageRangeVector(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    if (rk_cpu_avx512()) i0 = average512(image, last, i0, i1, n);
    return averageAvx2(image, last, i0, i1, n);
}

int differenceRangeVector(uint16_t *image, const uint16_t *stored, int i0, int i1, int threshold) {
    if (rk_cpu_avx512()) i0 = difference512(image, stored, i0, i1, threshold);
    return differenceAvx2(image, stored, i0, i1, threshold);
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

#include "driver/epc/filters_vec.h"

#include "driver/epc/calculator.h"
#include "rk_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

}  // namespace

bool filtersVectorUsable() {
    return rk_cpu_avx2();
}

void spatialRowAvx2(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1, int mode) {
    if (mode == 1) {
        spatialRow<1>(image, a, w, r, c0, c1);
    } else {
        spatialRow<2>(image, a, w, r, c0, c1);
    }
}

int averageRangeAvx2(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    return averageAvx2(image, last, i0, i1, n);
}

int differenceRangeAvx2(uint16_t *image, const uint16_t *stored, int i0, int i1, int threshold) {
    return differenceAvx2(image, stored, i0, i1, threshold);
}

#else

bool filtersVectorUsable() {
    return false;
}
void spatialRowAvx2(uint16_t *, const uint16_t *, int, int, int, int, int) {}
int averageRangeAvx2(uint16_t *, uint16_t *, int i0, int, uint32_t) {
    return i0;
}
int differenceRangeAvx2(uint16_t *, const uint16_t *, int i0, int, int) {
    return i0;
}

#endif

}  // namespace epc

#include "floor_average_vec.h"

#include <immintrin.h>

#include <cstring>

namespace epc_floor {

namespace {

#define VEC_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2")))

VEC_INLINE __m256i load8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

VEC_INLINE void store8(uint16_t *p, __m256i v) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(packed));
}

// Eight pixels. Sums below 2^24 divided by N up to 255: the rounded quotient truncates to the
// whole one (a fraction is at least 1 / N from the next whole number).
VEC_INLINE void average8(int depth, uint16_t *image, uint16_t *last) {
    const __m256i v = load8(image), l0 = load8(last);
    const __m256i limit = _mm256_set1_epi32(65299);
    const __m256i l = _mm256_blendv_epi8(l0, v, _mm256_cmpgt_epi32(l0, limit));
    const __m256i sum = _mm256_add_epi32(v, _mm256_mullo_epi32(l, _mm256_set1_epi32(depth - 1)));
    const __m256i mean = _mm256_cvttps_epi32(
        _mm256_div_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(static_cast<float>(depth))));
    const __m256i r = _mm256_blendv_epi8(mean, v, _mm256_cmpgt_epi32(v, limit));
    store8(image, r);
    store8(last, r);
}

VEC_ENTRY void averageAll(int depth, uint16_t *image, uint16_t *last, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) average8(depth, image + i, last + i);
    if (i == n) return;
    uint16_t padImage[8] = {}, padLast[8] = {};
    std::memcpy(padImage, image + i, (n - i) * sizeof(uint16_t));
    std::memcpy(padLast, last + i, (n - i) * sizeof(uint16_t));
    average8(depth, padImage, padLast);
    std::memcpy(image + i, padImage, (n - i) * sizeof(uint16_t));
    std::memcpy(last + i, padLast, (n - i) * sizeof(uint16_t));
}

}  // namespace

bool temporalAverageVec(AverageState &s, uint16_t *image, int n) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (!avx2 || s.depth > 255) return false;
    if (s.depth < 2) return true;
    if (s.last.size() < static_cast<size_t>(n)) s.last.resize(static_cast<size_t>(n), 0xFFFF);
    averageAll(s.depth, image, s.last.data(), n);
    return true;
}

}  // namespace epc_floor

#include "floor_change_vec.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace epc_floor {

namespace {

#define VEC_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2")))

// Sixteen pixels: |v - ref| < t, as t - |v - ref| saturating above 0. t in 1 ... 65535.
VEC_INLINE void masked16(__m256i t, uint16_t *image, const uint16_t *reference) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(image));
    const __m256i ref = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(reference));
    const __m256i diff = _mm256_sub_epi16(_mm256_max_epu16(v, ref), _mm256_min_epu16(v, ref));
    const __m256i same = _mm256_cmpeq_epi16(_mm256_subs_epu16(t, diff), _mm256_setzero_si256());
    const __m256i r = _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<int16_t>(65300)), v, same);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(image), r);
}

VEC_ENTRY void maskAll(int threshold, uint16_t *image, const uint16_t *reference, int n) {
    const __m256i t = _mm256_set1_epi16(static_cast<int16_t>(threshold));
    int i = 0;
    for (; i + 16 <= n; i += 16) masked16(t, image + i, reference + i);
    if (i == n) return;
    uint16_t padImage[16] = {}, padRef[16] = {};
    std::memcpy(padImage, image + i, (n - i) * sizeof(uint16_t));
    std::memcpy(padRef, reference + i, (n - i) * sizeof(uint16_t));
    masked16(t, padImage, padRef);
    std::memcpy(image + i, padImage, (n - i) * sizeof(uint16_t));
}

}  // namespace

bool changeMaskVec(ChangeState &s, uint16_t *image, int n) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (!avx2) return false;
    if (s.threshold == 0) return true;
    if (s.reference.empty()) {
        s.reference.assign(image, image + n);
        return true;
    }
    if (s.threshold < 0) return true;  // no difference is below it
    if (s.threshold > 65535) {
        std::fill_n(image, n, static_cast<uint16_t>(65300));  // every difference is below it
        return true;
    }
    maskAll(s.threshold, image, s.reference.data(), n);
    return true;
}

}  // namespace epc_floor

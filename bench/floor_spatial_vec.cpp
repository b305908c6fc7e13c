#include "floor_spatial_vec.h"

#include <immintrin.h>

namespace epc_floor {

namespace {

#define VEC_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2")))

constexpr int kDark = 65300;

VEC_INLINE __m256i load8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Eight interior pixels from p on: the valid values' sum and count over the offsets.
template <int N>
VEC_INLINE void filtered8(const uint16_t *p, const int (&offsets)[N], int fewest, uint16_t *out) {
    const __m256i dark = _mm256_set1_epi32(kDark);
    __m256i sum = _mm256_setzero_si256(), count = _mm256_setzero_si256();
    for (int d : offsets) {
        const __m256i v = load8(p + d);
        const __m256i invalid = _mm256_cmpeq_epi32(v, dark);
        sum = _mm256_add_epi32(sum, _mm256_andnot_si256(invalid, v));
        count = _mm256_sub_epi32(count, _mm256_andnot_si256(invalid, _mm256_set1_epi32(-1)));
    }
    // Whole sums below 2^20 divided by at most 9: the rounded quotient truncates to the whole one.
    const __m256i mean =
        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), _mm256_cvtepi32_ps(count)));
    const __m256i tooFew = _mm256_cmpgt_epi32(_mm256_set1_epi32(fewest + 1), count);
    const __m256i r = _mm256_blendv_epi8(mean, dark, tooFew);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
}

// The interior of a row from column 1 to w - 2, the last step overlapping the one before it.
template <int N>
VEC_INLINE void interiorRow(const uint16_t *row, uint16_t *out, int w, const int (&offsets)[N],
                            int fewest) {
    for (int j = 1; j < w - 1; j += 8) {
        const int at = j + 8 <= w - 1 ? j : w - 9;
        filtered8(row + at, offsets, fewest, out + at);
    }
}

// A border pixel with four neighbours: the mean of the valid ones among it and its neighbours
// in the image.
uint16_t border4(const uint16_t *in, int w, int h, int r, int c) {
    const int i = r * w + c;
    int sum = 0, count = 0;
    auto take = [&](bool inside, int at) {
        if (!inside || in[at] == kDark) return;
        sum += in[at];
        ++count;
    };
    take(true, i);
    take(c > 0, i - 1);
    take(c < w - 1, i + 1);
    take(r >= 2, i - 2 * w);
    take(r < h - 2, i + 2 * w);
    return static_cast<uint16_t>(count ? sum / count : kDark);
}

VEC_ENTRY void filterAll(const uint16_t *in, uint16_t *out, int w, int h, int neighbours) {
    const int up = -2 * w, down = 2 * w;
    const int four[] = {0, -1, 1, up, down};
    const int eight[] = {0, -1, 1, up - 1, up, up + 1, down - 1, down, down + 1};
    if (w >= 10) {
        for (int r = 2; r < h - 2; ++r) {
            const size_t i = static_cast<size_t>(r) * w;
            if (neighbours == 4)
                interiorRow(in + i, out + i, w, four, 2);
            else
                interiorRow(in + i, out + i, w, eight, 5);
        }
    }
    for (int r = 0; r < h; ++r) {
        const bool borderRow = r < 2 || r >= h - 2;
        for (int c = 0; c < w; c += borderRow || c == w - 1 ? 1 : w - 1)
            out[r * w + c] = neighbours == 4 ? border4(in, w, h, r, c) : in[r * w + c];
    }
}

}  // namespace

bool spatialFilterVec(const uint16_t *in, uint16_t *out, int w, int h, int neighbours) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (!avx2 || w < 10) return false;
    filterAll(in, out, w, h, neighbours);
    return true;
}

}  // namespace epc_floor

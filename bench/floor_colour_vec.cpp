#include "floor_colour_vec.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace floors {

namespace {

#define VEC_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2")))

constexpr uint32_t kTooDark = 0x000000, kSaturated = 0x8000FF, kOverflow = 0xFF0EA9;
constexpr int kChunk = 2048;  // pixels a pass

// The map's constants; `top` the largest value inside the range (lo + hi, as the rule compares
// the difference from lo with hi), kept to 32 bits, `none` where no value can be inside it.
struct Lanes {
    __m256i lo, top, none, colours, last;
    __m256 scale;
};

VEC_INLINE Lanes lanesOf(const ColourMap &m) {
    const int64_t top = int64_t{m.lo} + m.hi;
    const int colours = static_cast<int>(m.palette.size());
    return {_mm256_set1_epi32(m.lo),
            _mm256_set1_epi32(static_cast<int>(std::min<int64_t>(top, INT32_MAX))),
            _mm256_set1_epi32(top < INT32_MIN ? -1 : 0),
            _mm256_set1_epi32(colours),
            _mm256_set1_epi32(colours - 1),
            _mm256_set1_ps(m.scale)};
}

// Millimetres truncated; NaN 0, the 32-bit range's ends kept.
VEC_INLINE __m256i millimetres(__m256 metres) {
    __m256 mm = _mm256_mul_ps(metres, _mm256_set1_ps(1000.0f));
    mm = _mm256_and_ps(mm, _mm256_cmp_ps(mm, mm, _CMP_ORD_Q));
    mm = _mm256_min_ps(_mm256_max_ps(mm, _mm256_set1_ps(-2147483648.0f)),
                       _mm256_set1_ps(2147483520.0f));
    return _mm256_cvttps_epi32(mm);
}

// Eight pixels' places in the extended palette.
VEC_INLINE __m256i placesOf(const Lanes &l, __m256 metres) {
    const __m256i v = millimetres(metres);
    // Inside the range the difference fits in 32 bits; elsewhere the place is clamped anyway.
    const __m256i diff = _mm256_sub_epi32(v, l.lo);
    const __m256 t =
        _mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(diff), l.scale), _mm256_set1_ps(1e9f));
    __m256i place = _mm256_sub_epi32(l.colours, _mm256_cvttps_epi32(t));
    place = _mm256_min_epi32(_mm256_max_epi32(place, _mm256_setzero_si256()), l.last);
    const __m256i outside = _mm256_or_si256(
        l.none, _mm256_or_si256(_mm256_cmpgt_epi32(l.lo, v), _mm256_cmpgt_epi32(v, l.top)));
    place = _mm256_blendv_epi8(place, l.colours, outside);
    for (int k = 1; k <= 3; ++k) {
        const __m256i marker = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(65200 + 100 * k));
        place =
            _mm256_blendv_epi8(place, _mm256_add_epi32(l.colours, _mm256_set1_epi32(k)), marker);
    }
    return place;
}

VEC_INLINE void placesAll(const Lanes &l, const float *src, int n, int32_t *places) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(places + i),
                            placesOf(l, _mm256_loadu_ps(src + i)));
    if (i == n) return;
    float pad[8] = {};
    std::memcpy(pad, src + i, (n - i) * sizeof(float));
    int32_t out[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), placesOf(l, _mm256_loadu_ps(pad)));
    std::memcpy(places + i, out, (n - i) * sizeof(int32_t));
}

// Built for the base instruction set, which has no gather to turn the loop into.
[[gnu::noinline]] void coloursAt(const uint32_t *palette, const int32_t *places, int n,
                                 uint32_t *out) {
    for (int i = 0; i < n; ++i) out[i] = palette[places[i]];
}

// Eight colours as 24 bytes, red first (or blue first with `bgr`), into p; p may take 32.
VEC_INLINE void packed8(const uint32_t *words, bool bgr, uint8_t *p) {
    const __m256i rgb = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                         1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i bgrOrder =
        _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i b = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words)), bgr ? bgrOrder : rgb);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 12), _mm256_extracti128_si256(b, 1));
}

VEC_INLINE void packAll(const uint32_t *words, int n, bool bgr, uint8_t *dst) {
    int i = 0;
    // Each group but the last has the next one's bytes to spill into.
    for (; i + 16 <= n; i += 8) packed8(words + i, bgr, dst + 3 * i);
    uint32_t rest[8] = {};
    uint8_t bytes[32];
    for (; i < n; i += 8) {
        const int k = std::min(8, n - i);
        std::memcpy(rest, words + i, k * sizeof(uint32_t));
        packed8(rest, bgr, bytes);
        std::memcpy(dst + 3 * i, bytes, 3 * k);
    }
}

VEC_ENTRY void mapAll(const ExtendedPalette &e, const float *src, int count, uint8_t *dst,
                      int format) {
    const Lanes l = lanesOf(e.map);
    int32_t places[kChunk];
    uint32_t words[kChunk];
    for (int at = 0; at < count; at += kChunk) {
        const int n = std::min(kChunk, count - at);
        placesAll(l, src + at, n, places);
        if (format == 1) {
            coloursAt(e.colours.data(), places, n, reinterpret_cast<uint32_t *>(dst) + at);
            continue;
        }
        coloursAt(e.colours.data(), places, n, words);
        packAll(words, n, format == 2, dst + 3 * static_cast<size_t>(at));
    }
}

}  // namespace

ExtendedPalette::ExtendedPalette(const ColourMap &m) : map(m), colours(m.palette) {
    colours.insert(colours.end(), {0u, kTooDark, kSaturated, kOverflow});
}

int colourFloorVec(const ExtendedPalette &p, const float *src, int n, uint8_t *dst, int dstBytes,
                   int format) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (!avx2) return -1;
    if (format < 0 || format > 2) return 0;
    const int bpp = format == 1 ? 4 : 3;
    const int count = dstBytes / bpp < n ? dstBytes / bpp : n;
    mapAll(p, src, count, dst, format);
    return count;
}

}  // namespace floors

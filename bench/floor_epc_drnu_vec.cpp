#include "floor_epc_drnu_vec.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace epc_floor {

namespace {

// No FMA: the interpolation must round as the rule's separate multiply and add do.
#define VEC_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2")))

constexpr int kPeriod = 30000;
constexpr int kTooDark = 65300, kSaturated = 65400, kOverflow = 65500;
constexpr int kWindow = 29;
constexpr int kStep = 16;

// The frame's constants.
struct Rule {
    double step, shift;
    int n, offset;  // offset in 0 ... kPeriod - 1
};

VEC_INLINE __m256i load16(const void *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VEC_INLINE __m256i set32(int v) {
    return _mm256_set1_epi32(v);
}

// Eight 32-bit lanes of pixels as unpacking orders them (0-3 and 8-11, or 4-7 and 12-15), and
// the two 32-bit halves of sixteen 16-bit lanes; packing the halves restores the pixel order.
struct Halves {
    __m256i lo, hi;
};

VEC_INLINE Halves widened(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return {_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)};
}

// a mod kPeriod for 0 <= a < 4 kPeriod.
VEC_INLINE __m256i modPeriod(__m256i a) {
    for (int t = 3; t >= 1; --t) {
        const __m256i over = _mm256_cmpgt_epi32(a, set32(t * kPeriod - 1));
        a = _mm256_sub_epi32(a, _mm256_and_si256(over, set32(t * kPeriod)));
    }
    return a;
}

// Four doubles of lanes 0-3 (q 0) or 4-7 (q 1), and four 64-bit masks as 32-bit lanes.
VEC_INLINE __m256d quarter(__m256i v, int q) {
    return _mm256_cvtepi32_pd(q ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
}

VEC_INLINE __m128i narrow(__m256d mask) {
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
        _mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

// Lanes 0-3 (q 0) or 4-7 (q 1) of a 32-bit mask as four 64-bit masks.
VEC_INLINE __m256d wideMask(__m256i mask, int q) {
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(q ? _mm256_extracti128_si256(mask, 1)
                                                       : _mm256_castsi256_si128(mask)));
}

// round() (halves away from zero) of four values well inside 32 bits.
VEC_INLINE __m128i rounded(__m256d x) {
    const __m128i t = _mm256_cvttpd_epi32(x);
    const __m256d frac = _mm256_sub_pd(x, _mm256_cvtepi32_pd(t));
    const __m128i up = narrow(_mm256_cmp_pd(frac, _mm256_set1_pd(0.5), _CMP_GE_OQ));
    const __m128i down = narrow(_mm256_cmp_pd(frac, _mm256_set1_pd(-0.5), _CMP_LE_OQ));
    return _mm_add_epi32(_mm_sub_epi32(t, up), down);
}

// Eight pixels' values after the temperature shift (four doubles each quarter), their images'
// minimum and maximum.
struct Eight {
    __m256d v[2];
    __m256i lo, hi;
};

// The walk's start, trunc((v - lo) n / (hi - lo)) kept to 0 ... n - 2, and floor(v) (v is
// positive where it counts).
VEC_INLINE __m256i startOf(const Rule &r, const Eight &e) {
    __m128i k[2];
    for (int q = 0; q < 2; ++q) {
        const __m256d lo = quarter(e.lo, q), hi = quarter(e.hi, q);
        k[q] = _mm256_cvttpd_epi32(_mm256_div_pd(
            _mm256_mul_pd(_mm256_sub_pd(e.v[q], lo), _mm256_set1_pd(r.n)), _mm256_sub_pd(hi, lo)));
    }
    const __m256i k0 = _mm256_set_m128i(k[1], k[0]);
    return _mm256_min_epi32(_mm256_max_epi32(k0, _mm256_setzero_si256()), set32(r.n - 2));
}

VEC_INLINE __m256i floorOf(const Eight &e) {
    return _mm256_set_m128i(_mm256_cvttpd_epi32(e.v[1]), _mm256_cvttpd_epi32(e.v[0]));
}

// Bit k of each pixel: image k above the value. f: floor(v) of sixteen pixels, biased; tile:
// their images, sixteen values an image.
VEC_INLINE Halves imagesAbove(int n, const int16_t *tile, __m256i f) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int k = n - 1; k >= 0; --k) {
        const __m256i above = _mm256_cmpgt_epi16(load16(tile + k * kStep), f);
        __m256i &bits = k >= 16 ? high : low;
        bits = _mm256_sub_epi16(_mm256_add_epi16(bits, bits), above);
    }
    return {_mm256_unpacklo_epi16(low, high), _mm256_unpackhi_epi16(low, high)};
}

// Images k and k + 1 of sixteen pixels (k in 16-bit lanes, pixel order), picked from the tile
// image by image (a gather of eight costs more here than sixteen blends).
struct Pair {
    __m256i m0, m1;
};

VEC_INLINE Pair pairImages(int n, const int16_t *tile, __m256i k) {
    __m256i m0 = _mm256_setzero_si256(), m1 = _mm256_setzero_si256();
    __m256i before = _mm256_setzero_si256();  // lanes whose k is the image before
    for (int i = 0; i < n; ++i) {
        const __m256i image = load16(tile + i * kStep);
        const __m256i at = _mm256_cmpeq_epi16(k, _mm256_set1_epi16(static_cast<int16_t>(i)));
        m0 = _mm256_blendv_epi8(m0, image, at);
        m1 = _mm256_blendv_epi8(m1, image, before);
        before = at;
    }
    const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    return {_mm256_xor_si256(m0, bias), _mm256_xor_si256(m1, bias)};
}

// Place of the highest set bit of each lane (below 2^31; negative for 0): exact in single
// precision once no two set bits are adjacent, as no rounding can then carry past the highest.
VEC_INLINE __m256i highestBit(__m256i x) {
    const __m256i spread = _mm256_andnot_si256(_mm256_srli_epi32(x, 1), x);
    const __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(spread));
    return _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), set32(127));
}

VEC_INLINE __m256i lowestBit(__m256i x) {
    return highestBit(_mm256_and_si256(x, _mm256_sub_epi32(_mm256_setzero_si256(), x)));
}

// The pair the walk from k0 reaches: down while v is below image k (to the last image at or
// below v), up while v is at or above image k + 1 (to the image before the first one above v);
// -1 where it leaves 0 ... n - 2 or the window first.
VEC_INLINE __m256i pairOf(const Rule &r, __m256i above, __m256i k0) {
    const __m256i one = set32(1);
    const __m256i down =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srlv_epi32(above, k0), one), one);
    const __m256i behind =
        _mm256_andnot_si256(above, _mm256_sub_epi32(_mm256_sllv_epi32(one, k0), one));
    const __m256i after = _mm256_sub_epi32(_mm256_sllv_epi32(set32(2), k0), one);
    const __m256i ahead = _mm256_andnot_si256(
        after, _mm256_and_si256(above, set32(static_cast<int>((1u << r.n) - 1))));
    const __m256i k =
        _mm256_blendv_epi8(_mm256_sub_epi32(lowestBit(ahead), one), highestBit(behind), down);
    const __m256i far =
        _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(k, k0)), set32(kWindow));
    return _mm256_or_si256(k, _mm256_or_si256(far, _mm256_cmpgt_epi32(_mm256_setzero_si256(), k)));
}

// The codes of eight pixels: without calibration round(v), at or below the minimum too dark,
// at or above the maximum overflow, else interpolated in the pair k (or round(v) without one).
// m0, m1: images k and k + 1.
VEC_INLINE __m256i codesOf(const Rule &r, const Eight &e, __m256i k, __m256i m0, __m256i m1) {
    const __m256i none = _mm256_cmpgt_epi32(_mm256_setzero_si256(), k);
    const __m256i noCalibration =
        _mm256_andnot_si256(_mm256_cmpgt_epi32(e.hi, e.lo), _mm256_set1_epi32(-1));
    const __m256d step = _mm256_set1_pd(r.step);
    __m128i code[2];
    for (int q = 0; q < 2; ++q) {
        const __m256d v = e.v[q], a = quarter(m0, q), b = quarter(m1, q);
        const __m256d x = _mm256_add_pd(
            _mm256_mul_pd(step, quarter(k, q)),
            _mm256_div_pd(_mm256_mul_pd(step, _mm256_sub_pd(v, a)), _mm256_sub_pd(b, a)));
        // The value before rounding, the markers as values that round to themselves.
        __m256d c = _mm256_blendv_pd(x, v, wideMask(none, q));
        c = _mm256_blendv_pd(c, _mm256_set1_pd(kOverflow),
                             _mm256_cmp_pd(v, quarter(e.hi, q), _CMP_GE_OQ));
        c = _mm256_blendv_pd(c, _mm256_set1_pd(kTooDark),
                             _mm256_cmp_pd(v, quarter(e.lo, q), _CMP_LE_OQ));
        code[q] = rounded(_mm256_blendv_pd(c, v, wideMask(noCalibration, q)));
    }
    return _mm256_and_si256(_mm256_set_m128i(code[1], code[0]), set32(0xFFFF));
}

// (v + offset) mod kPeriod for every code but the three markers.
VEC_INLINE __m256i withOffset(const Rule &r, __m256i v) {
    const __m256i marker =
        _mm256_or_si256(_mm256_cmpeq_epi32(v, set32(kTooDark)),
                        _mm256_or_si256(_mm256_cmpeq_epi32(v, set32(kSaturated)),
                                        _mm256_cmpeq_epi32(v, set32(kOverflow))));
    return _mm256_blendv_epi8(modPeriod(_mm256_add_epi32(v, set32(r.offset))), v, marker);
}

// Sixteen on-grid pixels from calibration pixel c on, in place.
VEC_INLINE void step16(const DrnuPlanes &cal, const Rule &r, int c, uint16_t *codes) {
    const __m256i raw = load16(codes);
    const Halves v = widened(raw), turn = widened(load16(&cal.turn[c]));
    const Halves lo = widened(load16(&cal.lo[c])), hi = widened(load16(&cal.hi[c]));
    Eight e[2];
    __m256i k0[2], f[2];
    for (int g = 0; g < 2; ++g) {
        const __m256i vg = g ? v.hi : v.lo, tg = g ? turn.hi : turn.lo;
        const __m256i turned = _mm256_blendv_epi8(modPeriod(_mm256_add_epi32(vg, tg)), vg,
                                                  _mm256_cmpeq_epi32(tg, _mm256_setzero_si256()));
        e[g].lo = g ? lo.hi : lo.lo;
        e[g].hi = g ? hi.hi : hi.lo;
        for (int q = 0; q < 2; ++q)
            e[g].v[q] = _mm256_sub_pd(quarter(turned, q), _mm256_set1_pd(r.shift));
        k0[g] = startOf(r, e[g]);
        f[g] = floorOf(e[g]);
    }
    const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    // Pixels c ... c + 15 fill a tile where c is a multiple of 16; elsewhere they are copied.
    alignas(32) int16_t copied[32 * kStep];
    const int16_t *tile = cal.biased.data() + static_cast<size_t>(c / kStep) * cal.n * kStep;
    if (c % kStep) {
        for (int k = 0; k < cal.n; ++k)
            for (int i = 0; i < kStep; ++i) copied[k * kStep + i] = cal.biasedAt(c + i, k);
        tile = copied;
    }
    const Halves above =
        imagesAbove(cal.n, tile, _mm256_xor_si256(_mm256_packus_epi32(f[0], f[1]), bias));
    const __m256i k[2] = {pairOf(r, above.lo, k0[0]), pairOf(r, above.hi, k0[1])};
    const Pair pair = pairImages(cal.n, tile, _mm256_packs_epi32(k[0], k[1]));
    const Halves m0 = widened(pair.m0), m1 = widened(pair.m1);
    __m256i out[2];
    for (int g = 0; g < 2; ++g) {
        const __m256i code = codesOf(r, e[g], k[g], g ? m0.hi : m0.lo, g ? m1.hi : m1.lo);
        const __m256i vg = g ? v.hi : v.lo;
        const __m256i kept = _mm256_cmpgt_epi32(vg, set32(kTooDark - 1));
        out[g] = withOffset(r, _mm256_blendv_epi8(code, vg, kept));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes), _mm256_packus_epi32(out[0], out[1]));
}

uint16_t offsetOnly(const Rule &r, uint16_t v) {
    if (v == kTooDark || v == kSaturated || v == kOverflow) return v;
    return static_cast<uint16_t>((v + r.offset) % kPeriod);
}

VEC_ENTRY void correctAll(const DrnuPlanes &cal, const DrnuSettings &s, const Rule &r,
                          uint16_t *codes, int w, int h) {
    for (int row = 0; row < h; ++row) {
        uint16_t *line = codes + static_cast<size_t>(row) * w;
        const int y = s.top - 6 + row;
        // On the grid: columns ja ... jb - 1.
        const int ja = std::clamp(4 - s.left, 0, w), jb = std::clamp(cal.width + 4 - s.left, ja, w);
        const bool rowOnGrid = y >= 0 && y < cal.height;
        if (!rowOnGrid) {
            for (int j = 0; j < w; ++j) line[j] = offsetOnly(r, line[j]);
            continue;
        }
        for (int j = 0; j < ja; ++j) line[j] = offsetOnly(r, line[j]);
        for (int j = jb; j < w; ++j) line[j] = offsetOnly(r, line[j]);
        for (int j = ja; j < jb; j += kStep) {
            const int c = y * cal.width + (s.left - 4 + j);
            if (j + kStep <= jb) {
                step16(cal, r, c, line + j);
                continue;
            }
            // The row's last pixels through a copy of sixteen (the rest markers).
            uint16_t pad[kStep];
            std::fill_n(pad, kStep, static_cast<uint16_t>(kTooDark));
            std::memcpy(pad, line + j, (jb - j) * sizeof(uint16_t));
            step16(cal, r, c, pad);
            std::memcpy(line + j, pad, (jb - j) * sizeof(uint16_t));
        }
    }
}

}  // namespace

DrnuPlanes DrnuPlanes::of(const DrnuImages &cal) {
    DrnuPlanes d;
    if (cal.n < 2 || cal.n > 31) return d;
    d.n = cal.n;
    d.width = cal.width;
    d.height = cal.height;
    d.pixels = cal.width * cal.height;
    const size_t plane = static_cast<size_t>(d.pixels) + kStep;
    d.biased.assign((plane / kStep + 1) * kStep * d.n, 0);
    for (int c = 0; c < d.pixels; ++c)
        for (int k = 0; k < d.n; ++k)
            d.biased[d.biasedIndex(c, k)] = static_cast<int16_t>(cal.byPixel[c * d.n + k] ^ 0x8000);
    for (auto *v : {&d.lo, &d.hi, &d.turn}) v->assign(plane, 0);
    std::copy(cal.lo.begin(), cal.lo.end(), d.lo.begin());
    std::copy(cal.hi.begin(), cal.hi.end(), d.hi.begin());
    std::copy(cal.turn.begin(), cal.turn.end(), d.turn.begin());
    return d;
}

bool drnuCorrectVec(const DrnuPlanes &cal, const DrnuSettings &s, int phaseOffset, uint16_t *codes,
                    int w, int h) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (!avx2 || cal.n == 0) return false;
    const int rangeMM = static_cast<int>(s.speedOfLightDiv2 / s.frequencyKHz);
    Rule r;
    r.step = s.stepMM * 30000.0 / rangeMM;
    const double slope = s.tempCoef * 30000.0 / rangeMM;
    r.shift = s.temperature ? s.temperatureDiff * slope : 0.0;
    r.n = cal.n;
    r.offset = (phaseOffset % kPeriod + kPeriod) % kPeriod;
    correctAll(cal, s, r, codes, w, h);
    return true;
}

}  // namespace epc_floor

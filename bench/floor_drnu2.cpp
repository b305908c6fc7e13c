#include "floor_drnu2.h"

#include <immintrin.h>

#include <cmath>

namespace floors {

namespace {

constexpr uint16_t kLow = 65300, kSaturated = 65400, kOverflow = 65500;
constexpr int kPeriod = 30000;

// round(): halves away from zero, wrapped into 16 bits as an integer conversion.
uint16_t rounded(double v) {
    if (!(v > -2147483648.0 && v < 2147483647.0)) return 0;
    return static_cast<uint16_t>(static_cast<int32_t>(std::round(v)));
}

uint16_t offset(uint16_t v, uint16_t add) {
    if (v == kLow || v == kSaturated || v == kOverflow) return v;
    return static_cast<uint16_t>((v + add) % kPeriod);
}

}  // namespace

void drnu2Rule(const Drnu2Frame &f, const uint16_t *raw, uint16_t *out, Drnu2Oracle *o) {
    o->m0.assign(f.pixels, 0);
    o->m1.assign(f.pixels, 0);
    o->slot.assign(f.pixels, kDirect);
    for (int c = 0; c < f.pixels; ++c) {
        uint16_t code = raw[c];
        const double v = raw[c] - f.tk;
        const auto image = [&](int k) { return f.images[static_cast<size_t>(k) * f.pixels + c]; };
        if (raw[c] >= kLow) {
        } else if (f.lo[c] >= f.hi[c]) {
            code = rounded(v);
        } else if (v <= f.lo[c]) {
            code = kLow;
        } else if (v >= f.hi[c]) {
            code = kOverflow;
        } else {
            code = rounded(v);  // no pair holds it
            for (int k = 0; k + 1 < f.n; ++k) {
                const double m0 = image(k), m1 = image(k + 1);
                if (!(m0 <= v && v < m1)) continue;
                code = rounded(m1 == m0 ? f.s * k : f.s * k + f.s * (v - m0) / (m1 - m0));
                if (m1 != m0) {
                    o->m0[c] = image(k);
                    o->m1[c] = image(k + 1);
                    o->slot[c] = static_cast<uint16_t>(k);
                }
                break;
            }
        }
        if (o->slot[c] == kDirect) o->m0[c] = code;
        out[c] = offset(code, f.add);
    }
}

namespace {

#define FLOOR_AVX2 __attribute__((target("avx2")))
#define FLOOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

FLOOR_AVX2_INLINE __m256i load(const uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// x - m where x >= m, else x (unsigned)
FLOOR_AVX2_INLINE __m256i fold(__m256i x, __m256i m) {
    return _mm256_sub_epi16(x, _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_max_epu16(x, m), x), m));
}

FLOOR_AVX2_INLINE __m256i offset16(__m256i v, uint16_t add) {
    const __m256i p = _mm256_set1_epi16(static_cast<int16_t>(kPeriod));
    const __m256i p2 = _mm256_set1_epi16(static_cast<int16_t>(2 * kPeriod));
    const __m256i r = fold(
        _mm256_add_epi16(fold(fold(v, p2), p), _mm256_set1_epi16(static_cast<int16_t>(add))), p);
    const __m256i keep = _mm256_or_si256(
        _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kLow))),
        _mm256_or_si256(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kSaturated))),
                        _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kOverflow)))));
    return _mm256_blendv_epi8(r, v, keep);
}

// Sixteen codes of 32-bit lanes (eight each) into 16 bits, in order.
FLOOR_AVX2_INLINE __m256i pack(__m256i a, __m256i b) {
    const __m256i mask = _mm256_set1_epi32(0xFFFF);
    return _mm256_permute4x64_epi64(
        _mm256_packus_epi32(_mm256_and_si256(a, mask), _mm256_and_si256(b, mask)), 0xD8);
}

// Eight pixels' values as 32-bit lanes.
struct Eight {
    __m256i raw, m0, m1, k;
};

FLOOR_AVX2_INLINE __m256i wide(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Codes of eight pixels in single precision; `bad` gets the lanes whose pair does not hold.
FLOOR_AVX2_INLINE __m256i codesSingle(const Eight &e, __m256 s, __m256 tk, __m256i &bad) {
    const __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(e.raw), tk);
    const __m256 m0 = _mm256_cvtepi32_ps(e.m0), m1 = _mm256_cvtepi32_ps(e.m1);
    bad = _mm256_castps_si256(
        _mm256_or_ps(_mm256_cmp_ps(v, m0, _CMP_LT_OQ), _mm256_cmp_ps(v, m1, _CMP_GE_OQ)));
    const __m256 part =
        _mm256_div_ps(_mm256_mul_ps(s, _mm256_sub_ps(v, m0)), _mm256_sub_ps(m1, m0));
    const __m256 code = _mm256_add_ps(_mm256_mul_ps(s, _mm256_cvtepi32_ps(e.k)), part);
    return _mm256_cvttps_epi32(_mm256_add_ps(code, _mm256_set1_ps(0.5f)));  // codes are positive
}

// Four of the eight as doubles.
FLOOR_AVX2_INLINE __m256d quarter(__m256i v, int q) {
    return _mm256_cvtepi32_pd(q ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
}

// Four 64-bit lane masks as 32-bit ones.
FLOOR_AVX2_INLINE __m128i narrow(__m256d mask) {
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
        _mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

// round() of four positive codes: truncation, one up where the fraction is a half or more.
FLOOR_AVX2_INLINE __m128i roundHalfUp(__m256d x) {
    const __m128i t = _mm256_cvttpd_epi32(x);
    const __m256d fr = _mm256_sub_pd(x, _mm256_cvtepi32_pd(t));
    return _mm_sub_epi32(t, narrow(_mm256_cmp_pd(fr, _mm256_set1_pd(0.5), _CMP_GE_OQ)));
}

// The same codes in double precision, in the rule's operations and order.
FLOOR_AVX2_INLINE __m256i codesDouble(const Eight &e, __m256d s, __m256d tk, __m256i &bad) {
    __m128i code[2];
    __m128i off[2];
    for (int q = 0; q < 2; ++q) {
        const __m256d v = _mm256_sub_pd(quarter(e.raw, q), tk);
        const __m256d m0 = quarter(e.m0, q), m1 = quarter(e.m1, q);
        off[q] = narrow(
            _mm256_or_pd(_mm256_cmp_pd(v, m0, _CMP_LT_OQ), _mm256_cmp_pd(v, m1, _CMP_GE_OQ)));
        const __m256d x = _mm256_add_pd(
            _mm256_mul_pd(s, quarter(e.k, q)),
            _mm256_div_pd(_mm256_mul_pd(s, _mm256_sub_pd(v, m0)), _mm256_sub_pd(m1, m0)));
        code[q] = roundHalfUp(x);
    }
    bad = _mm256_set_m128i(off[1], off[0]);
    return _mm256_set_m128i(code[1], code[0]);
}

template <bool Double>
FLOOR_AVX2_INLINE int sweep(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw,
                            uint16_t *out) {
    const __m256 sF = _mm256_set1_ps(static_cast<float>(f.s));
    const __m256 tkF = _mm256_set1_ps(static_cast<float>(f.tk));
    const __m256d sD = _mm256_set1_pd(f.s), tkD = _mm256_set1_pd(f.tk);
    int missed = 0;
    int c = 0;
    for (; c + 16 <= f.pixels; c += 16) {
        __m256i code[2];
        unsigned miss = 0;
        for (int h = 0; h < 2; ++h) {
            const int i = c + 8 * h;
            const Eight e{wide(raw + i), wide(&o.m0[i]), wide(&o.m1[i]), wide(&o.slot[i])};
            __m256i bad;
            code[h] = Double ? codesDouble(e, sD, tkD, bad) : codesSingle(e, sF, tkF, bad);
            const __m256i direct = _mm256_cmpeq_epi32(e.k, _mm256_set1_epi32(kDirect));
            miss |= static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(direct, bad))));
        }
        missed += miss != 0;
        const __m256i slot = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(&o.slot[c]));
        const __m256i direct = _mm256_cmpeq_epi16(slot, _mm256_set1_epi16(-1));
        const __m256i result = _mm256_blendv_epi8(
            pack(code[0], code[1]), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(&o.m0[c])),
            direct);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c), offset16(result, f.add));
    }
    for (; c < f.pixels; ++c) {
        // The few pixels past the last step: the oracle's pair, per pixel.
        if (o.slot[c] == kDirect) {
            out[c] = offset(o.m0[c], f.add);
            continue;
        }
        const double v = raw[c] - f.tk, m0 = o.m0[c], m1 = o.m1[c];
        missed += !(m0 <= v && v < m1);
        out[c] = offset(rounded(f.s * o.slot[c] + f.s * (v - m0) / (m1 - m0)), f.add);
    }
    return missed;
}

FLOOR_AVX2 int single(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw,
                      uint16_t *out) {
    return sweep<false>(f, o, raw, out);
}

FLOOR_AVX2 int twice(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw,
                     uint16_t *out) {
    return sweep<true>(f, o, raw, out);
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

int drnu2FloorSingle(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw,
                     uint16_t *out) {
    return hasAvx2() ? single(f, o, raw, out) : -1;
}

int drnu2FloorDouble(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw,
                     uint16_t *out) {
    return hasAvx2() ? twice(f, o, raw, out) : -1;
}

}  // namespace floors

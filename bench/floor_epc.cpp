// Written for the compiler to vectorise: one readout half-line (a span of consecutive pixels of
// one image row) at a time, every pixel through the same whole-number arithmetic, choices made
// by arithmetic instead of branches.
#include "floor_epc.h"

#include <cmath>
#include <type_traits>

namespace epc_floor {

namespace {

constexpr int kPeriod = 30000;
constexpr int kTooDark = 65300, kOverflow = 65500;

// atan2(i, 4095) in units of a period / 30000, for i = 0 ... 4095: one eighth of a turn.
struct AtanTable {
    int entry[4096];
    AtanTable() {
        for (int i = 0; i < 4096; ++i)
            entry[i] = static_cast<int>(std::lround(std::atan2(i, 4095.0) * 4774.648292756860428));
    }
};

const AtanTable &atanTable() {
    static const AtanTable t;
    return t;
}

// c ? a : b for c in {0, 1}.
[[gnu::always_inline]] inline int pick(int c, int a, int b) {
    return b + c * (a - b);
}

// The angle of (x, y) in units of a period / 30000: octant by signs and order, then the table
// at a / b (the integer quotient, exact through double precision for these magnitudes).
[[gnu::always_inline]] inline int angle(const int *table, int y, int x) {
    const int neg = y < 0;
    const int a0 = pick(neg, -y, y), b0 = pick(neg, -x, x);
    const int turn = b0 <= 0;
    const int a1 = pick(turn, -b0, a0), b1 = pick(turn, a0, b0);
    const int upper = a1 >= b1;
    const int a = pick(upper, a1 - b1, a1), b = pick(upper, a1 + b1, b1);
    const int o = 15000 * neg + 7500 * turn + 3750 * upper;
    const int q = static_cast<int>(double(a) * 4096.0 / double(b > 0 ? b : 1));
    const int r = o + table[q & 4095];
    const int onAxis = y == 0;
    return pick(onAxis, (x < 0) * (kPeriod / 2), r);
}

// The distance code of a phase angle: turned by half a period.
[[gnu::always_inline]] inline int turned(const int *table, int arg1, int arg2) {
    return (angle(table, arg1, arg2) + 10 * kPeriod + kPeriod / 2) % kPeriod;
}

struct Pixel {
    int arg1, arg2, amplitude, overflow;
};

// The largest k with k^2 <= n: a single-precision estimate, then corrected by one either way in
// whole numbers (n stays below 2^26, so the estimate is off by one at most).
[[gnu::always_inline]] inline int rootOf(int n) {
    int k = static_cast<int>(__builtin_sqrtf(static_cast<float>(n)));
    k += (k + 1) * (k + 1) <= n;
    k -= k * k > n;
    return k;
}

// One pixel of NS samples (planes d[0] ... d[NS - 1]); EPC635 takes the components / 16.
template <int NS, bool Epc635>
[[gnu::always_inline]] inline Pixel pixelOf(const Settings &s, const uint16_t *const *d, int i) {
    const int mask = s.mask, lo = s.adcMin, hi = s.adcMax;
    const int d0 = d[0][i] & mask, d1 = d[1][i] & mask;
    int outside = (d0 < lo) | (d1 < lo) | (d0 > hi) | (d1 > hi);
    int a1, a2, divider;
    if (NS == 4) {
        const int d2 = d[2][i] & mask, d3 = d[3][i] & mask;
        outside |= (d2 < lo) | (d3 < lo) | (d2 > hi) | (d3 > hi);
        a1 = d3 - d1;
        a2 = d2 - d0;
        if (Epc635) {
            a1 >>= 4;
            a2 >>= 4;
        }
        divider = 2;
    } else {
        // Two samples are taken relative to mid-scale (the second pair never trips the check).
        a2 = 2048 - (Epc635 ? d0 >> 4 : d0);
        a1 = 2048 - (Epc635 ? d1 >> 4 : d1);
        divider = 1;
    }
    // trunc(sqrt(n) / divider) is the whole root divided in whole numbers.
    const int amp = rootOf(a1 * a1 + a2 * a2) / divider;
    return {a1, a2, amp, outside & static_cast<int>(s.overflow)};
}

// Readout line y holds row h/2 - 1 - y, then row h/2 + y (two halves) or row h - 1 - y (one
// half); the planes follow each other.
template <class Line>
void eachSpan(const Frame &f, Line &&line) {
    const int w = f.w, h = f.h, p = w * h;
    const int lines = f.halves == 2 ? h / 2 : h;
    for (int y = 0; y < lines; ++y) {
        for (int half = 0; half < f.halves; ++half) {
            const int src = y * f.halves * w + half * w;
            const int row = f.halves == 1 ? h - 1 - y : half == 0 ? h / 2 - 1 - y : h / 2 + y;
            const uint16_t *d[4] = {f.samples + src, f.samples + p + src,
                                    f.samples + (f.ndcs > 2 ? 2 * p + src : src),
                                    f.samples + (f.ndcs > 3 ? 3 * p + src : src)};
            line(d, row * w, w);
        }
    }
}

// Calls kernel(NS, Epc635) with both as std::integral_constant for the frame's kind.
template <class K>
void dispatch(const Frame &f, K &&kernel) {
    using std::integral_constant;
    const bool epc635 = f.halves == 1;
    if (f.ndcs == 4) {
        if (epc635)
            kernel(integral_constant<int, 4>{}, integral_constant<bool, true>{});
        else
            kernel(integral_constant<int, 4>{}, integral_constant<bool, false>{});
    } else {
        if (epc635)
            kernel(integral_constant<int, 2>{}, integral_constant<bool, true>{});
        else
            kernel(integral_constant<int, 2>{}, integral_constant<bool, false>{});
    }
}

template <int NS, bool E>
[[gnu::target_clones("avx2", "default")]] void grayLine(const Settings &s, const uint16_t *const *d,
                                                        float *__restrict out, int n) {
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf<NS, E>(s, d, i);
        out[i] = static_cast<float>(pick(px.overflow, kOverflow, px.amplitude));
    }
}

template <int NS, bool E>
[[gnu::target_clones("avx2", "default")]] void distanceLine(const Settings &s, const int *table,
                                                            const uint16_t *const *d,
                                                            float *__restrict out, int n) {
    const float perCode = static_cast<float>(s.metresPerCode), perMarker = 0.001f;
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf<NS, E>(s, d, i);
        const int code =
            pick(px.overflow, kOverflow,
                 pick(px.amplitude < s.upper, kTooDark, turned(table, px.arg1, px.arg2)));
        const float scale = code >= kTooDark ? perMarker : perCode;
        out[i] = static_cast<float>(code) * scale;
    }
}

template <int NS, bool E>
[[gnu::target_clones("avx2", "default")]] void amplitudeLine(const Settings &s,
                                                             const uint16_t *const *d,
                                                             uint16_t *__restrict out, int n) {
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf<NS, E>(s, d, i);
        out[i] = static_cast<uint16_t>(pick(px.overflow, kOverflow, px.amplitude));
    }
}

// The hysteresis: at or above the upper threshold valid, below the lower one too dark, between
// them the last verdict; an overflowing pixel leaves its verdict alone.
template <int NS, bool E, bool Both>
[[gnu::target_clones("avx2", "default")]] void codesLine(const Settings &s, const int *table,
                                                         const uint16_t *const *d,
                                                         uint8_t *__restrict verdicts,
                                                         uint16_t *__restrict dist,
                                                         uint16_t *__restrict amp, int n) {
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf<NS, E>(s, d, i);
        const int a = px.amplitude;
        const int last = verdicts[i];
        const int verdict = pick(a >= s.upper, 1, pick(a >= s.lower, last, 0));
        verdicts[i] = static_cast<uint8_t>(pick(px.overflow, last, verdict));
        const int shifted =
            ((turned(table, px.arg1, px.arg2) + s.phaseOffset) % kPeriod + kPeriod) % kPeriod;
        const int marker = pick(px.overflow, kOverflow, kTooDark);
        const int bad = px.overflow | (1 - verdict);
        dist[i] = static_cast<uint16_t>(pick(bad, marker, shifted));
        if (Both) amp[i] = static_cast<uint16_t>(pick(bad, marker, a));
    }
}

}  // namespace

void gray(const Settings &s, const uint16_t *frame, int w, int h, float *out) {
    eachSpan(Frame{frame, w, h}, [&](const uint16_t *const *d, int at, int n) {
        grayLine<4, false>(s, d, out + at, n);
    });
}

void distanceMetres(const Settings &s, const uint16_t *frame, int w, int h, float *out) {
    const int *table = atanTable().entry;
    eachSpan(Frame{frame, w, h}, [&](const uint16_t *const *d, int at, int n) {
        distanceLine<4, false>(s, table, d, out + at, n);
    });
}

void amplitudeCodes(const Settings &s, const Frame &f, uint16_t *out) {
    dispatch(f, [&](auto ns, auto e) {
        eachSpan(f, [&](const uint16_t *const *d, int at, int n) {
            amplitudeLine<decltype(ns)::value, decltype(e)::value>(s, d, out + at, n);
        });
    });
}

void distanceCodes(const Settings &s, const Frame &f, uint8_t *verdicts, uint16_t *distance,
                   uint16_t *amplitude) {
    const int *table = atanTable().entry;
    dispatch(f, [&](auto ns, auto e) {
        eachSpan(f, [&](const uint16_t *const *d, int at, int n) {
            constexpr int kNS = decltype(ns)::value;
            constexpr bool kE = decltype(e)::value;
            if (amplitude)
                codesLine<kNS, kE, true>(s, table, d, verdicts + at, distance + at, amplitude + at,
                                         n);
            else
                codesLine<kNS, kE, false>(s, table, d, verdicts + at, distance + at, nullptr, n);
        });
    });
}

[[gnu::target_clones("avx2", "default")]] void codesToMetres(const Settings &s,
                                                             const uint16_t *codes, int n,
                                                             float *out) {
    const float perCode = static_cast<float>(s.metresPerCode), perMarker = 0.001f;
    for (int i = 0; i < n; ++i) {
        const int code = codes[i];
        out[i] = static_cast<float>(code) * (code >= kTooDark ? perMarker : perCode);
    }
}

}  // namespace epc_floor

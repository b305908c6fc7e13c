// Written for the compiler to vectorise: one readout half-line (a span of consecutive pixels of
// one image row) at a time, every pixel through the same whole-number arithmetic, choices made
// by arithmetic instead of branches.
#include "floor_epc.h"

#include <cmath>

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

struct Pixel {
    int arg1, arg2, amplitude, overflow;
};

[[gnu::always_inline]] inline Pixel pixelOf(const Settings &s, const uint16_t *const *d, int i) {
    const int mask = s.mask, lo = s.adcMin, hi = s.adcMax;
    const int d0 = d[0][i] & mask, d1 = d[1][i] & mask;
    const int d2 = d[2][i] & mask, d3 = d[3][i] & mask;
    const int outside = (d0 < lo) | (d1 < lo) | (d2 < lo) | (d3 < lo) | (d0 > hi) | (d1 > hi) |
                        (d2 > hi) | (d3 > hi);
    const int a1 = d3 - d1, a2 = d2 - d0;
    // trunc(sqrt(n) / 2) is the largest k with 4k^2 <= n: a single-precision estimate, then
    // corrected by one either way in whole numbers.
    const int n = a1 * a1 + a2 * a2;
    int amp = static_cast<int>(__builtin_sqrtf(static_cast<float>(n)) * 0.5f);
    amp += 4 * (amp + 1) * (amp + 1) <= n;
    amp -= 4 * amp * amp > n;
    return {a1, a2, amp, outside & static_cast<int>(s.overflow)};
}

// Readout line y holds row h/2 - 1 - y, then row h/2 + y; the four planes follow each other.
template <class Line>
void eachSpan(const uint16_t *frame, int w, int h, float *out, Line &&line) {
    const int p = w * h;
    for (int y = 0; y < h / 2; ++y) {
        for (int half = 0; half < 2; ++half) {
            const int src = y * 2 * w + half * w;
            const int row = half == 0 ? h / 2 - 1 - y : h / 2 + y;
            const uint16_t *d[4] = {frame + src, frame + p + src, frame + 2 * p + src,
                                    frame + 3 * p + src};
            line(d, out + row * w, w);
        }
    }
}

[[gnu::target_clones("avx2", "default")]] void grayLine(const Settings &s, const uint16_t *const *d,
                                                        float *__restrict out, int n) {
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf(s, d, i);
        out[i] = static_cast<float>(pick(px.overflow, kOverflow, px.amplitude));
    }
}

[[gnu::target_clones("avx2", "default")]] void distanceLine(const Settings &s, const int *table,
                                                            const uint16_t *const *d,
                                                            float *__restrict out, int n) {
    const float perCode = static_cast<float>(s.metresPerCode), perMarker = 0.001f;
    for (int i = 0; i < n; ++i) {
        const Pixel px = pixelOf(s, d, i);
        const int turned = (angle(table, px.arg1, px.arg2) + 10 * kPeriod + kPeriod / 2) % kPeriod;
        const int code =
            pick(px.overflow, kOverflow, pick(px.amplitude < s.upper, kTooDark, turned));
        const float scale = code >= kTooDark ? perMarker : perCode;
        out[i] = static_cast<float>(code) * scale;
    }
}

}  // namespace

void gray(const Settings &s, const uint16_t *frame, int w, int h, float *out) {
    eachSpan(frame, w, h, out,
             [&](const uint16_t *const *d, float *o, int n) { grayLine(s, d, o, n); });
}

void distanceMetres(const Settings &s, const uint16_t *frame, int w, int h, float *out) {
    const int *table = atanTable().entry;
    eachSpan(frame, w, h, out,
             [&](const uint16_t *const *d, float *o, int n) { distanceLine(s, table, d, o, n); });
}

}  // namespace epc_floor

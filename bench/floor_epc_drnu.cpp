// The search as the rule gives it, one pixel at a time; the images of a pixel lie side by side,
// so that a search reads one or two cache lines instead of one per image.
#include "floor_epc_drnu.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace epc_floor {

namespace {

constexpr int kPeriod = 30000;
constexpr int kTooDark = 65300, kSaturated = 65400, kOverflow = 65500;
constexpr int kWindow = 29;

// The turn that makes a pixel's images rise within one period: they fall once by more than
// half a period and the last stays short of the first one period on.
int turnOf(const uint16_t *v, int n) {
    int falls = 0;
    for (int k = 0; k < n; ++k) {
        if (v[k] >= kPeriod) return 0;
        if (k > 0 && v[k - 1] - v[k] > kPeriod / 2) ++falls;
    }
    if (falls != 1) return 0;
    const int last = v[n - 1] + kPeriod, firstNext = v[0] + kPeriod;
    if (last >= firstNext) return 0;
    return (kPeriod - (last + firstNext) / 2 % kPeriod) % kPeriod;
}

// round() (halves away from zero) as a 16-bit code, for values well inside 32 bits: the
// fraction that truncation leaves is exact.
uint16_t code(double v) {
    int32_t t = static_cast<int32_t>(v);
    const double frac = v - t;
    t += static_cast<int32_t>(frac >= 0.5) - static_cast<int32_t>(frac <= -0.5);
    return static_cast<uint16_t>(t);
}

uint16_t correct(const DrnuImages &cal, int c, double step, double v) {
    const int l = cal.lo[c], h = cal.hi[c], n = cal.n;
    if (l >= h) return code(v);
    if (v <= l) return kTooDark;
    if (v >= h) return kOverflow;
    const uint16_t *m = cal.byPixel.data() + static_cast<size_t>(c) * n;
    const int k0 = std::clamp(static_cast<int>((v - l) * n / (h - l)), 0, n - 2);
    for (int k = k0; k >= 0 && k <= n - 2 && std::abs(k - k0) <= kWindow;) {
        const double m0 = m[k], m1 = m[k + 1];
        if (m0 <= v && v < m1)
            return code(m1 == m0 ? step * k : step * k + step * (v - m0) / (m1 - m0));
        k += v < m0 ? -1 : 1;
    }
    return code(v);
}

}  // namespace

DrnuImages DrnuImages::of(const uint16_t *images, int width, int height, int n) {
    DrnuImages d;
    d.width = width;
    d.height = height;
    d.n = n;
    const size_t pixels = static_cast<size_t>(width) * height;
    d.byPixel.resize(pixels * n);
    d.lo.assign(pixels, 65535);
    d.hi.assign(pixels, 0);
    d.turn.assign(pixels, 0);
    for (size_t c = 0; c < pixels; ++c) {
        uint16_t *m = d.byPixel.data() + c * n;
        for (int k = 0; k < n; ++k) m[k] = images[static_cast<size_t>(k) * pixels + c];
        const int t = turnOf(m, n);
        d.turn[c] = static_cast<uint16_t>(t);
        for (int k = 0; k < n; ++k) {
            if (t) m[k] = static_cast<uint16_t>((m[k] + t) % kPeriod);
            d.lo[c] = std::min(d.lo[c], m[k]);
            d.hi[c] = std::max(d.hi[c], m[k]);
        }
    }
    return d;
}

int DrnuSettings::boxOffset() const {
    const int rangeCM = static_cast<int>(speedOfLightDiv2 / (10.0 * frequencyKHz));
    return static_cast<int>(885000.0 / rangeCM);
}

void drnuCorrect(const DrnuImages &cal, const DrnuSettings &s, int phaseOffset, uint16_t *codes,
                 int w, int h) {
    const int rangeMM = static_cast<int>(s.speedOfLightDiv2 / s.frequencyKHz);
    const double step = s.stepMM * 30000.0 / rangeMM;
    const double slope = s.tempCoef * 30000.0 / rangeMM;
    const double shift = s.temperature ? s.temperatureDiff * slope : 0.0;
    for (int r = 0; r < h; ++r) {
        const int y = s.top - 6 + r;
        for (int j = 0; j < w; ++j) {
            uint16_t &v = codes[r * w + j];
            const int x = s.left - 4 + j;
            const bool onGrid = y >= 0 && y < cal.height && x >= 0 && x < cal.width;
            if (onGrid && v < kTooDark) {
                const int c = y * cal.width + x;
                const int turned = cal.turn[c] ? (v + cal.turn[c]) % kPeriod : v;
                v = correct(cal, c, step, turned - shift);
            }
            if (v != kTooDark && v != kSaturated && v != kOverflow)
                v = static_cast<uint16_t>(((v + phaseOffset) % kPeriod + kPeriod) % kPeriod);
        }
    }
}

}  // namespace epc_floor

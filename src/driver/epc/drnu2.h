// DRNU mode 2 for one row span: the distance images of one frequency set, the step and the
// temperature shift of the frame. `correct` is the per-pixel rule (the reference); the vector
// kernel of drnu2_kernel.cpp gives the same codes sixteen pixels at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/corrections_util.h"
#include "rk_log.h"

namespace epc {

// The search of mode 2 stays within this many slots of where it started.
constexpr int kDrnuSearchWindow = 29;

struct Drnu2 {
    const uint16_t *images;
    const uint16_t *lo;
    const uint16_t *hi;
    size_t plane;  // values between two images
    int n;         // number of images
    double s;      // step in phase units
    double tk;     // temperature shift T x K (0 when compensation is off)

    // Distance between images k and k + 1 of pixel c.
    uint16_t interpolate(double v, int k, int c) const {
        const uint16_t *p = images + c;
        const double m0 = p[static_cast<size_t>(k) * plane];
        const double m1 = p[static_cast<size_t>(k + 1) * plane];
        return roundToU16(m1 == m0 ? s * k : s * k + s * (v - m0) / (m1 - m0));
    }

    uint16_t correct(uint16_t raw, int c) const {
        const double v = raw - tk;
        const int l = lo[c];
        const int h = hi[c];
        if (l >= h) return roundToU16(v);
        if (v <= l) return kCodeLowAmplitude;
        if (v >= h) return kCodeAdcOverflow;
        if (n < 2) return giveUp(v, l, h);
        // v lies inside (l, h), so the start is 0 ... n - 1; the last pair starts at n - 2.
        // Clamped before the conversion, so that no value can index outside the images.
        const double start = (v - l) * n / (h - l);
        const int k0 = start > 0.0 ? (start < n - 2 ? static_cast<int>(start) : n - 2) : 0;
        int k = k0;
        const uint16_t *p = images + c;
        for (;;) {
            const double m0 = p[static_cast<size_t>(k) * plane];
            const double m1 = p[static_cast<size_t>(k + 1) * plane];
            if (m0 <= v && v < m1) return interpolate(v, k, c);
            k += v < m0 ? -1 : 1;
            if (k < 0 || k > n - 2 || std::abs(k - k0) > kDrnuSearchWindow) {
                return giveUp(v, l, h);
            }
        }
    }

    static uint16_t giveUp(double v, int l, int h) {
        rk_log(RK_DBG, "[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n",
               "calculationCorrectDRNU2_opt", v, l, h);
        return roundToU16(v);
    }

    void span(const uint16_t *src, uint16_t *dst, int j0, int j1, int base) const {
        for (int j = j0; j < j1; ++j) {
            const uint16_t v = src[j];
            dst[j] = v >= kCodeLowAmplitude ? v : correct(v, base + j);
        }
    }
};

// Per pixel of a block of sixteen, the pair of images k, k + 1 found when the pixel was last
// counted (lo <= v < hi), its slot k, and images k - 1 and k + 2 where known, otherwise lo and
// hi again (a pair beyond them is not known). A forgotten record holds no value.
constexpr uint16_t kNoImageBelow = 65535;  // never at or below a value
constexpr uint16_t kNoImageAbove = 0;      // never above one
// The images of a record are held with this bit flipped (signed comparisons then order them).
constexpr uint16_t kPairBias = 0x8000;
// Pixels whose images fall somewhere (no slot guess) are marked by their slot: the frame's pass
// over the pairs then tells them without reading the guesses.
constexpr uint8_t kUnorderedSlot = 255;
struct alignas(32) Drnu2Pairs {
    uint16_t lo[16], hi[16], below[16], above[16];
    uint8_t slot[16];
};

constexpr int kDrnuPairBlocks = (kMaxPixels + kCalTileLanes - 1) / kCalTileLanes;
static_assert(sizeof(Drnu2Pairs::lo) / sizeof(uint16_t) == kCalTileLanes, "a record per tile");

// What the vector kernel keeps between frames: per set, the pairs found for each pixel when it
// was last counted, with the images just below and above them. A pixel whose value stays in
// that pair or moves to one beside it (most of them, frame to frame) is settled by four
// comparisons, and its record stays as it is; the pairs come from the current images (forgotten
// at each load, told by the load count they were found for), so they only save the count.
struct Drnu2Cache {
    Drnu2Pairs pairs[kCalSets][kDrnuPairBlocks];
    uint32_t pairsOfLoad[kCalSets] = {~0u, ~0u};
};

// The vector kernel's view of a set: images in tiles of sixteen pixels and the slot guesses
// (calibration.h), and the frame's temperature shift split for integer comparisons.
struct Drnu2Fast {
    const uint16_t *tiles;
    const uint16_t *guess;
    Drnu2Pairs *pairs;        // per block of sixteen pixels, from the last frame
    int tkInt;                // floor of the shift
    bool tkWhole;             // the shift is a whole number
    float tkFrac;             // 1 - its fraction (the value above floor(v)); 0 when whole
    float step;               // s in single precision
    float stepHigh, stepLow;  // s split for an exact sh x k (drnu2_kernel.cpp)
    float margin;             // bound on the single-precision error of an interpolated code
    bool floatOk;             // the single-precision interpolation may be used
    bool plainCodes;          // no interpolated code reaches the markers (0 <= s (n - 1) < 65298)
    bool addOffset = false;   // the phase offset `add` follows on every code of the span
    uint16_t add = 0;
};

// True when the vector kernel serves this frame (processor, image count, tables of this set,
// a shift whose fraction keeps every value off whole numbers); fills `fast`.
bool drnu2FastUsable(const Drnu2 &d, int set, Drnu2Fast &fast);

// Columns [j0, j1) of one row, grid index base + j; same codes as d.span, and with the phase
// offset after it where fast.addOffset says so.
void drnu2FastSpan(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, uint16_t *dst,
                   int j0, int j1, int base);

}  // namespace epc

// Small helpers shared by the corrections, the calibration store and the filters: the image
// geometry of the distance stage, the ranges of the modulation frequency and conversions of
// computed values into 16-bit codes that stay defined whatever the inputs were.
#pragma once

#include <cmath>
#include <cstdint>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calculation.h"
#include "driver/epc/config.h"

namespace epc {

// Pixels of one image of the distance stage. The dual-MGX readout folds each line pair into one
// image row, so its image has half the frame's rows; the amplitude image of a combined output
// follows right after, so nothing may be touched past cols x rows.
struct ImageGeometry {
    int cols;
    int rows;
    int pixels;  // cols * rows, never more than the full pixel array
};

inline ImageGeometry clampGeometry(int cols, int rows) {
    if (cols <= 0 || rows <= 0) return {0, 0, 0};
    if (cols > kMaxPixels) cols = kMaxPixels;
    if (rows > kMaxPixels / cols) rows = kMaxPixels / cols;
    return {cols, rows, cols * rows};
}

// The sorted distance (or amplitude) image.
inline ImageGeometry distanceImageGeometry() {
    int rows = pruGetNRowsPerHalf() * pruGetNumberOfHalves();
    if (calculationIsDualMGX()) rows /= 2;
    return clampGeometry(pruGetNCols(), rows);
}

// One plane of the sorted raw (gray) image.
inline ImageGeometry planeImageGeometry() {
    return clampGeometry(pruGetNCols(), pruGetNRowsPerHalf() * pruGetNumberOfHalves());
}

// Truncation toward zero held as unsigned 16 bits, as the ranges are kept; a value that is not
// a finite positive number gives 0.
inline uint16_t truncToU16(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return 0;
    if (v >= 4294967296.0) v = std::fmod(v, 4294967296.0);
    return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

// Unambiguous range in millimetres and centimetres at the current modulation frequency.
inline uint16_t rangeMM(double speedOfLightDiv2) {
    const int f = configModulationFrequencyKHz();
    return f > 0 ? truncToU16(speedOfLightDiv2 / f) : 0;
}
inline uint16_t rangeCM(double speedOfLightDiv2) {
    const int f = configModulationFrequencyKHz();
    return f > 0 ? truncToU16(speedOfLightDiv2 / (10.0 * f)) : 0;
}

// round() (halves away from zero) of a value inside the 32-bit range, without the library call:
// the fraction left by truncation is exact, so the result equals round().
inline int32_t roundInRange(double v) {
    int32_t t = static_cast<int32_t>(v);
    const double frac = v - t;
    t += static_cast<int32_t>(frac >= 0.5) - static_cast<int32_t>(frac <= -0.5);
    return t;
}

// round() stored as a 16-bit unsigned code: in-range results wrap like an integer conversion,
// NaN gives 0 and values beyond the 32-bit range saturate there first.
inline uint16_t roundToU16(double v) {
    if (v > -2147483648.0 && v < 2147483647.0) return static_cast<uint16_t>(roundInRange(v));
    if (!(v == v)) return 0;
    return static_cast<uint16_t>(v > 0 ? INT32_MAX : INT32_MIN);
}

// round() as a signed 16-bit value, saturating; NaN gives 0.
inline int16_t roundToI16(double v) {
    if (!(v > -32768.5 && v < 32767.5)) {
        if (!(v == v)) return 0;
        return v > 0 ? 32767 : -32768;
    }
    const int32_t r = roundInRange(v);
    return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

// Truncation as a signed 16-bit value, saturating; NaN gives 0.
inline int16_t truncToI16(double v) {
    if (!(v == v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace epc

// Arctangent by octant reduction and a 4096-entry table, in units of 2 pi / 30000.
#pragma once

#include <cstdint>

namespace epc {

constexpr int numLutValue = 4096;
extern uint16_t atanLUT[numLutValue];
// The same table widened to 32 bits, for vector gathers; filled with it.
extern int32_t atanLUT32[numLutValue];

// Builds the table (again: tests damage it on purpose). The table is the same for every camera.
void atan2lut_Init();
// Builds the table once for the whole library; cameras opened on several threads at once may
// all call it.
void atan2lutEnsure();
// Angle of the point (x, y), 0 ... 29999.
int atan2_lut(int y, int x);

// Same as atan2_lut for |x|, |y| below 2^19 (every pair of phase components), in 32-bit
// arithmetic and without branches: the quadrant picks the offset and whether the components
// swap, the diagonal fold follows, all as selects, so random phases cost no mispredictions.
inline int atan2LutFast(int32_t y, int32_t x) {
    const uint32_t ay = static_cast<uint32_t>(y < 0 ? -y : y);
    const uint32_t ax = static_cast<uint32_t>(x < 0 ? -x : x);
    // Quadrant 0: y > 0, x > 0; 1: y > 0, x <= 0; 2: y <= 0, x < 0; 3: y < 0, x >= 0. The
    // positive x axis (y = 0, x >= 0) counts as quadrant 0.
    const uint32_t q = y > 0 ? (x > 0 ? 0u : 1u) : (x < 0 ? 2u : (y < 0 ? 3u : 0u));
    const bool swap = q & 1u;
    uint32_t a = swap ? ax : ay;
    uint32_t b = swap ? ay : ax;
    const bool fold = a >= b && b != 0;
    uint32_t o = q * 7500u + (fold ? 3750u : 0u);
    const uint32_t na = fold ? a - b : a;
    const uint32_t nb = fold ? a + b : (b == 0 ? 1u : b);  // b = 0 only at the origin
    return static_cast<int>(o + atanLUT[na * 4096u / nb]);
}

}  // namespace epc

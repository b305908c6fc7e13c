// Arctangent by octant reduction and a 4096-entry table, in units of 2 pi / 30000.
#pragma once

#include <cstdint>

namespace epc {

constexpr int numLutValue = 4096;
extern uint16_t atanLUT[numLutValue];

void atan2lut_Init();
// Angle of the point (x, y), 0 ... 29999.
int atan2_lut(int y, int x);

// Same as atan2_lut for |x|, |y| below 2^19 (every pair of phase components), in 32-bit
// arithmetic for the per-pixel path.
inline int atan2LutFast(int32_t y, int32_t x) {
    if (y == 0) return x < 0 ? 15000 : 0;
    int32_t a, b, o;
    if (y < 0) {
        a = -y;
        b = -x;
        o = 15000;
        if (b <= 0) {
            int32_t t = a;
            a = -b;
            b = t;
            o = 22500;
        }
    } else if (x <= 0) {
        a = -x;
        b = y;
        o = 7500;
    } else {
        a = y;
        b = x;
        o = 0;
    }
    if (a >= b) {
        o += 3750;
        int32_t na = a - b;
        b = a + b;
        a = na;
    }
    return o + atanLUT[static_cast<uint32_t>(a) * 4096u / static_cast<uint32_t>(b)];
}

}  // namespace epc

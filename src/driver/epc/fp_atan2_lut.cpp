#include "driver/epc/fp_atan2_lut.h"

#include <cmath>
#include <mutex>

#include "driver/epc/calc_kernel.h"

namespace epc {

uint16_t atanLUT[numLutValue];
int32_t atanLUT32[numLutValue];

void atan2lut_Init() {
    for (int i = 0; i < numLutValue; ++i) {
        atanLUT[i] = static_cast<uint16_t>(
            std::lround(std::atan2(static_cast<double>(i), 4095.0) * 4774.648292756860428));
        atanLUT32[i] = atanLUT[i];
    }
    sineKernelTableChanged();
}

void atan2lutEnsure() {
    static std::once_flag once;
    std::call_once(once, atan2lut_Init);
}

int atan2_lut(int y, int x) {
    if (y == 0) return x < 0 ? 15000 : 0;
    // 64-bit so that any int pair reduces without overflow.
    int64_t a, b, o;
    if (y < 0) {
        a = -static_cast<int64_t>(y);
        b = -static_cast<int64_t>(x);
        o = 15000;
        if (b <= 0) {
            int64_t t = a;
            a = -b;
            b = t;
            o = 22500;
        }
    } else if (x <= 0) {
        a = -static_cast<int64_t>(x);
        b = y;
        o = 7500;
    } else {
        a = y;
        b = x;
        o = 0;
    }
    if (a >= b) {
        // Turning back by 45 degrees maps the ratio to (a - b) / (a + b), which keeps the index
        // below 4096; y = 3, x = 1 gives 3750 + atanLUT[2048].
        o += 3750;
        int64_t na = a - b;
        b = a + b;
        a = na;
    }
    return static_cast<int>(o + atanLUT[a * 4096 / b]);
}

}  // namespace epc

// Per-pixel saturation flag: a raw sample at the 12-bit full scale marks the pixel, when enabled.
#include "driver/epc/adapter/adapter.h"
#include "driver/epc/pipeline.h"

namespace epc {

void saturationSet1DCS(uint16_t d0) {
    saturationSet1DCS(pipe().saturation, d0);
}

void saturationSet2DCS(uint16_t d0, uint16_t d1) {
    pipe().saturation.saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue;
}

void saturationSet4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3) {
    pipe().saturation.saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue ||
                                        d2 == kSaturationValue || d3 == kSaturationValue;
}

void saturationEnable(bool on) {
    pipe().saturation.saturation_enable = on;
}

bool saturationCheck() {
    return saturationCheck(pipe().saturation);
}

void saturationSetSaturationBit(int) {}

}  // namespace epc

// Per-pixel saturation flag: a raw sample at the 12-bit full scale marks the pixel, when enabled.
#include "driver/epc/adapter/adapter.h"

namespace epc {

bool saturation_flag = false;
bool saturation_enable = false;

void saturationSet1DCS(uint16_t d0) {
    saturation_flag = d0 == kSaturationValue;
}

void saturationSet2DCS(uint16_t d0, uint16_t d1) {
    saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue;
}

void saturationSet4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3) {
    saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue || d2 == kSaturationValue ||
                      d3 == kSaturationValue;
}

void saturationEnable(bool on) {
    saturation_enable = on;
}

bool saturationCheck() {
    return saturation_enable && saturation_flag;
}

void saturationSetSaturationBit(int) {}

}  // namespace epc

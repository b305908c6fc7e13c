// ADC overflow detection: a sample outside the ADC limits marks the pixel when switched on.
#pragma once

#include <cstdint>

namespace epc {

struct AdcOverflowState {
    uint16_t adcMin = 1;
    uint16_t adcMax = 4094;
    bool adcOverflow = false;  // the check is on
};

void adcOverflowSetMin(uint16_t v);
uint16_t adcOverflowGetMin();
void adcOverflowSetMax(uint16_t v);
uint16_t adcOverflowGetMax();
int adcOverflowEnable(int on);
bool adcOverflowIsEnabled();
bool adcOverflowCheck1DCS(uint16_t d0);
bool adcOverflowCheck2DCS(uint16_t d0, uint16_t d1);
bool adcOverflowCheck4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3);

// The same on a state at hand, for loops over samples.
inline bool adcOverflowOutside(const AdcOverflowState &s, uint16_t d) {
    return d < s.adcMin || d > s.adcMax;
}
inline bool adcOverflowCheck1DCS(const AdcOverflowState &s, uint16_t d0) {
    return s.adcOverflow && adcOverflowOutside(s, d0);
}

}  // namespace epc

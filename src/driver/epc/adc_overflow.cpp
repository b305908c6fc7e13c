/*
 * Marks a pixel whose raw samples, one, two or four of them, include a value outside adjustable
 * limits, and answers false for all input while detection is switched off.
 */
#include "driver/epc/adc_overflow.h"

namespace epc {

uint16_t adcMin = 1;
uint16_t adcMax = 4094;
bool adcOverflow = false;

namespace {
// Both limits are themselves valid: at the initial settings 1 and 4094 pass, while 0 and 4095 are
// outside.
inline bool outside(uint16_t d) {
    return d < adcMin || d > adcMax;
}
}  // namespace

void adcOverflowSetMin(uint16_t v) {
    adcMin = v;
}
uint16_t adcOverflowGetMin() {
    return adcMin;
}
void adcOverflowSetMax(uint16_t v) {
    adcMax = v;
}
uint16_t adcOverflowGetMax() {
    return adcMax;
}

int adcOverflowEnable(int on) {
    adcOverflow = on != 0;
    return on;
}

bool adcOverflowIsEnabled() {
    return adcOverflow;
}

bool adcOverflowCheck1DCS(uint16_t d0) {
    return adcOverflow && outside(d0);
}

bool adcOverflowCheck2DCS(uint16_t d0, uint16_t d1) {
    return adcOverflow && (outside(d0) || outside(d1));
}

bool adcOverflowCheck4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3) {
    return adcOverflow && (outside(d0) || outside(d1) || outside(d2) || outside(d3));
}

}  // namespace epc

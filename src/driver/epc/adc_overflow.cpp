#include "driver/epc/adc_overflow.h"

#include "driver/epc/pipeline.h"

namespace epc {

void adcOverflowSetMin(uint16_t v) {
    pipe().adcOverflow.adcMin = v;
}
uint16_t adcOverflowGetMin() {
    return pipe().adcOverflow.adcMin;
}
void adcOverflowSetMax(uint16_t v) {
    pipe().adcOverflow.adcMax = v;
}
uint16_t adcOverflowGetMax() {
    return pipe().adcOverflow.adcMax;
}

int adcOverflowEnable(int on) {
    pipe().adcOverflow.adcOverflow = on != 0;
    return on;
}

bool adcOverflowIsEnabled() {
    return pipe().adcOverflow.adcOverflow;
}

bool adcOverflowCheck1DCS(uint16_t d0) {
    return adcOverflowCheck1DCS(pipe().adcOverflow, d0);
}

bool adcOverflowCheck2DCS(uint16_t d0, uint16_t d1) {
    const AdcOverflowState &s = pipe().adcOverflow;
    return s.adcOverflow && (adcOverflowOutside(s, d0) || adcOverflowOutside(s, d1));
}

bool adcOverflowCheck4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3) {
    const AdcOverflowState &s = pipe().adcOverflow;
    return s.adcOverflow && (adcOverflowOutside(s, d0) || adcOverflowOutside(s, d1) ||
                             adcOverflowOutside(s, d2) || adcOverflowOutside(s, d3));
}

}  // namespace epc

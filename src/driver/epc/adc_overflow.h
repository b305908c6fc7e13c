// ADC overflow detection: a sample outside the ADC limits marks the pixel when switched on.
#pragma once

#include <cstdint>

namespace epc {

struct AdcOverflowState {};  // TODO(pipeline): state of this module

extern uint16_t adcMin;
extern uint16_t adcMax;
extern bool adcOverflow;

void adcOverflowSetMin(uint16_t v);
uint16_t adcOverflowGetMin();
void adcOverflowSetMax(uint16_t v);
uint16_t adcOverflowGetMax();
int adcOverflowEnable(int on);
bool adcOverflowIsEnabled();
bool adcOverflowCheck1DCS(uint16_t d0);
bool adcOverflowCheck2DCS(uint16_t d0, uint16_t d1);
bool adcOverflowCheck4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3);

}  // namespace epc

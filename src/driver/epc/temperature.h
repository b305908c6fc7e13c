// Temperature readout: frame-header words, the temperature parameter, the illumination ADC
// channels and the chip's temperature pixels.
#pragma once

#include <cstdint>

namespace epc {

void temperatureInit();
// The eight temperature bytes of a frame header (four little-endian words).
void temperatureSetTemperatureByFrameHeader(const uint8_t *bytes);
int16_t temperatureGetTemperatureByFrameHeader();
int16_t temperatureGetTemperature(int deviceAddress);
int temperatureGetTemperatures(int deviceAddress, int16_t *out);
int temperatureGetTemperatureROI(int deviceAddress, int16_t *out);
double temperatureGetAveragedChipTemperature(int deviceAddress);
uint16_t temperatureGetGrayscalePixel(int index);

}  // namespace epc

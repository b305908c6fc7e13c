// Temperature readout: frame-header words, the temperature parameter, the illumination ADC
// channels and the chip's temperature pixels.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/epc/calc_sorted.h"

namespace epc {

struct TemperatureState {
    // Words of the newest frame header: written as a frame's information is read, read by a
    // later decode on another call path.
    std::atomic<int16_t> gtemps[4];
    int32_t tempIllumination = 0;  // tenths of a degree, mean of the last illumination readings
    int32_t tempChip = 0;          // tenths of a degree, mean of the last temperature pixels
    // Illumination ADC channels, opened at initialisation.
    int32_t fdAIN2 = -1;
    int32_t fdAIN4 = -1;
    // Grayscale image read by the ambient-light correction, one value per pixel of the full
    // sensor.
    uint16_t gTemperatureGrayscaleData[kMaxPixels];
};

void temperatureInit();
// The eight temperature bytes of a frame header (four little-endian words).
void temperatureSetTemperatureByFrameHeader(const uint8_t *bytes);
int16_t temperatureGetTemperatureByFrameHeader();
int16_t temperatureGetTemperature(int deviceAddress);
// Writes the sensor words and the two illumination channels into out (at least 6 entries).
int temperatureGetTemperatures(int deviceAddress, int16_t *out);
int temperatureGetTemperatureROI(int deviceAddress, int16_t *out);
double temperatureGetAveragedChipTemperature(int deviceAddress);
uint16_t temperatureGetGrayscalePixel(int index);

// Illumination channel temperature in tenths of a degree from an averaged ADC reading.
int16_t temperatureIlluminationFromAdc(int16_t reading);

}  // namespace epc

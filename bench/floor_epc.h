// Floor kernels of the EPC decode stages, written here from the rule of the calculation and
// independent of the library's code: the amplitude (gray) image and the uncorrected distance
// image of a four-DCS 320 x 240 EPC660 frame (two halves read out from the middle), in image
// order. They give the library's values for the settings they are given, so that a benchmark
// can time the library against the least work its stage needs.
#pragma once

#include <cstdint>

namespace epc_floor {

struct Settings {
    uint16_t mask = 0x0FFF;  // bits of a sample that carry the measurement
    int adcMin = 1, adcMax = 4094;
    bool overflow = true;  // ADC overflow check
    int upper = 0;         // minimum amplitude (the hysteresis' upper threshold)
    double metresPerCode = 149896229.0 / 12e6 / 30000.0;

    // An EPC660 after open: overflow check on, minimum amplitude 0, 12 MHz.
    static Settings ofCameraAfterOpen() { return {}; }
};

// Gray: the amplitude of every pixel as a float (65500 for an ADC overflow).
void gray(const Settings &s, const uint16_t *frame, int w, int h, float *out);
// Distance in metres without corrections: the phase of every pixel turned by half a period,
// markers (65500 overflow, 65300 too dark) as code / 1000.
void distanceMetres(const Settings &s, const uint16_t *frame, int w, int h, float *out);

}  // namespace epc_floor

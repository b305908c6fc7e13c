// Floor kernels of the EPC decode stages, written here from the rule of the calculation and
// independent of the library's code: the amplitude (gray) image and the distance image of a
// four- or two-DCS EPC frame (EPC660: two halves read out from the middle; EPC635: one half,
// flipped), in image order. They give the library's values for the settings they are given,
// so that a benchmark can time the library against the least work its stage needs.
#pragma once

#include <cstdint>

namespace epc_floor {

struct Settings {
    uint16_t mask = 0x0FFF;  // bits of a sample that carry the measurement
    int adcMin = 1, adcMax = 4094;
    bool overflow = true;  // ADC overflow check
    int upper = 0;         // minimum amplitude (the hysteresis' upper threshold)
    int lower = 0;         // the hysteresis' lower threshold (upper - width)
    int phaseOffset = 0;   // added to every distance code that is no marker
    double metresPerCode = 149896229.0 / 12e6 / 30000.0;

    // An EPC660 after open: overflow check on, minimum amplitude 0, 12 MHz.
    static Settings ofCameraAfterOpen() { return {}; }
    // An EPC635 (part types 4 and 5): every bit a measurement, wider ADC limits.
    static Settings ofEpc635() {
        Settings s;
        s.mask = 0xFFFF;
        s.adcMin = 16;
        s.adcMax = 65503;
        return s;
    }
};

// A raw frame: `ndcs` planes (4 or 2) of w x h samples in readout order.
struct Frame {
    const uint16_t *samples;
    int w, h;
    int halves = 2;  // 2: EPC660, 1: EPC635 (whose phase components are taken / 16)
    int ndcs = 4;
};

// Gray: the amplitude of every pixel as a float (65500 for an ADC overflow), four-DCS EPC660.
void gray(const Settings &s, const uint16_t *frame, int w, int h, float *out);
// Distance in metres without corrections, four-DCS EPC660: the phase of every pixel turned by
// half a period, a pixel darker than `upper` 65300, markers as code / 1000.
void distanceMetres(const Settings &s, const uint16_t *frame, int w, int h, float *out);

// The calculation's 16-bit codes, as the frame calculation hands them out before any filter.
// Amplitude codes (65500 for an ADC overflow).
void amplitudeCodes(const Settings &s, const Frame &f, uint16_t *out);
// Distance codes with the amplitude hysteresis: `verdicts` holds one byte per pixel (image
// order, 0 at the start), the last verdict, and is updated as the rule does. The phase offset
// is added. `amplitude` (may be null) receives the amplitude half of the combined output.
void distanceCodes(const Settings &s, const Frame &f, uint8_t *verdicts, uint16_t *distance,
                   uint16_t *amplitude);
// Codes of the distance image as metres: code x metresPerCode, markers (65300 up) x 0.001.
void codesToMetres(const Settings &s, const uint16_t *codes, int n, float *out);

}  // namespace epc_floor

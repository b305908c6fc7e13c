// Floor kernel of the calibrated EPC distance stage, written here from the rule and independent
// of the library's code: DRNU from the distance images (mode 2) with the temperature shift,
// then the phase offset, on an image of phase codes in place. With the calculation's floor
// (floor_epc.h) it gives the library's calibrated distance image.
#pragma once

#include <cstdint>
#include <vector>

namespace epc_floor {

// The distance images of one frequency set, laid out pixel by pixel (the n images of a
// calibration pixel side by side), with each pixel's minimum, maximum and its turn: the images
// of a pixel that cross the phase wrap are turned so that they rise within one period, the wrap
// falling in the middle of the span that no image covers, and a measured value is turned alike.
struct DrnuImages {
    int width = 0, height = 0, n = 0;
    std::vector<uint16_t> byPixel;  // [pixel * n + k]
    std::vector<uint16_t> lo, hi, turn;

    // From the file's layout: n images of width x height values, image by image.
    static DrnuImages of(const uint16_t *images, int width, int height, int n);
};

struct DrnuSettings {
    double stepMM = 298.2;    // calibration step
    double tempCoef = 1.7;    // mm per temperature unit (EPC660)
    int temperatureDiff = 0;  // frame temperature - calibration temperature (0: no shift)
    bool temperature = true;  // temperature compensation on
    int frequencyKHz = 12000;
    double speedOfLightDiv2 = 149896229.0;
    int left = 4, top = 6;  // readout window origin on the sensor

    // The phase offset of DRNU mode 2 with the default offset in force: the box distance.
    int boxOffset() const;
};

// Image of w x h phase codes (the calculation's output with no offset), corrected in place;
// `phaseOffset` is added last to every code that is no marker.
void drnuCorrect(const DrnuImages &cal, const DrnuSettings &s, int phaseOffset, uint16_t *codes,
                 int w, int h);

}  // namespace epc_floor

// Calibration tools of the evaluation kit: DRNU, grayscale and FLIM calibration and the
// bad-pixel search. They need the kit's measurement set-up (targets, illumination control),
// which the host library does not drive, so each reports that it is not available; without a
// FLIM calibration there is no FLIM correction to switch on.
#include "driver/epc/calibration.h"

namespace epc {

int calibrateGetBadPixels(int) {
    return -1;
}
int calibrateGrayscale(int, int) {
    return -1;
}
int calibrateDRNU(int) {
    return -1;
}
int calibrateFlim(int) {
    return -1;
}
int calibrationCorrectFlimOffset(int) {
    return -1;
}
int calibrationCorrectFlimGain(int) {
    return -1;
}
int calibrationIsFlimCorrectionAvailable() {
    return 0;
}
void calculationCorrectFlim(uint16_t *) {}

}  // namespace epc

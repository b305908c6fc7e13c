// Facade forwards to the correction, calibration, temperature and filter modules.
#include <cmath>
#include <cstdio>

#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/temperature.h"
#include "ravik/ravik_epc_api.h"

extern "C" {

// ---- corrections and calibration --------------------------------------------------------

int apiEnableDefaultOffset(int on) {
    return epc::calibrationEnableDefaultOffset(on);
}
int apiSetOffset(int centimetres, int deviceAddress) {
    return epc::calibrationSetOffset(centimetres, deviceAddress);
}
int apiGetOffset(int deviceAddress) {
    return epc::calibrationGetOffset(deviceAddress);
}
int apiGetBadPixels(int deviceAddress) {
    return epc::calibrateGetBadPixels(deviceAddress);
}
int apiCalibrateGrayscale(int mode, int deviceAddress) {
    return epc::calibrateGrayscale(mode, deviceAddress);
}
int apiCorrectGrayscaleOffset(int on) {
    return epc::setCorrectGrayscaleOffset(on);
}
int apiCorrectGrayscaleGain(int on) {
    return epc::setCorrectGrayscaleGain(on);
}
int apiCalibrateDRNU(int deviceAddress) {
    return epc::calibrateDRNU(deviceAddress);
}
int apiCorrectDRNU(int mode) {
    return epc::calculationSetEnableDRNU(mode);
}
int apiCorrectTemperature(int on) {
    return epc::calculationSetEnableTemperature(on);
}
int apiCorrectAmbientLight(int on) {
    return epc::calculationSetEnableAmbientLight(on);
}
int16_t *apiRenewDRNU(int stepTenthMM) {
    return epc::calibrateRenewDRNU(stepTenthMM);
}
int16_t *apiShowDRNU(void) {
    return epc::calibrateShowDRNU();
}
int16_t *apiLoadTemperatureDRNU(void) {
    return epc::calibrationLoadTemperatureDRNU();
}

int apiSetDRNUDelay(int delay) {
    epc::calibrateSetDRNUDelay(delay);
    epc::configSaveParameters();
    return delay;
}

int apiSetDRNUDiffTemp(double diffTemp) {
    const int tenths = epc::truncToInt(diffTemp * 10);
    epc::calibrateSetDRNUDiffTemp(tenths);
    epc::configSaveParameters();
    return tenths;
}

int apiSetDRNUAverage(int frames) {
    epc::calibrateSetDRNUAverage(frames);
    epc::configSaveParameters();
    return frames;
}

int apiSetAmbientLightFactor(double factor) {
    epc::calculationSetAmbientLightFactorOrg(factor);
    epc::calculationSetAmbientLightFactor(
        factor / std::sqrt(static_cast<double>(epc::configGetIntegrationTime3D())));
    epc::configSaveParameters();
    return 0;
}

// Unusable values are refused (-1) and never reach "./config.txt", where they would outlive
// the call.
int apiSetTempCoef(double coef) {
    if (!epc::calibrateTempCoefUsable(coef)) return -1;
    epc::calibrateSetTempCoef(coef, epc::configGetPartType());
    epc::configSaveParameters();
    return 0;
}

int apiSetSpeedOfLight(double metresPerSecond) {
    printf("apiSetSpeedOflight: %2.2f\n", metresPerSecond);
    const double half = metresPerSecond * 0.5;
    if (!epc::calibrateSpeedOfLightUsable(half)) return -1;
    epc::calibrateSetSpeedOfLightDiv2(half);
    epc::configSaveParameters();
    return 0;
}

double apiGetSpeedOfLightDev2(void) {
    return epc::calibrateGetSpeedOfLightDiv2();
}
int apiCorrectFlimOffset(int on) {
    return epc::calibrationCorrectFlimOffset(on);
}
int apiCorrectFlimGain(int on) {
    return epc::calibrationCorrectFlimGain(on);
}
int apiCalibrateFlim(int deviceAddress) {
    return epc::calibrateFlim(deviceAddress);
}
int apiIsFlimCorrectionAvailable(void) {
    return epc::calibrationIsFlimCorrectionAvailable();
}

// ---- temperature ------------------------------------------------------------------------

int apiGetTemperature(int deviceAddress, int16_t *temperatures) {
    return epc::temperatureGetTemperatures(deviceAddress, temperatures);
}

int16_t apiGetAveragedTemperature(int deviceAddress) {
    return static_cast<int16_t>(
        epc::truncToInt(epc::temperatureGetAveragedChipTemperature(deviceAddress) * 10));
}

// ---- image filters ----------------------------------------------------------------------

int apiEnableImageCorrection(int on) {
    return epc::imageCorrectionEnable(on);
}
int apiSetImageAveraging(int frames) {
    return epc::imageSetNumberOfPicture(frames);
}
int apiSetImageProcessing(int mode) {
    return epc::imageSetProcessing(mode);
}
int apiSetImageDifferenceThreshold(int threshold) {
    return epc::imageDifferenceSetThreshold(threshold);
}
int apiEnableKalman(int mode) {
    return epc::calculationEnableKalman(mode);
}
int apiSetKalmanKdiff(double kdiff) {
    return epc::calculationSetKalmanKdiff(kdiff) < 0 ? -1 : 0;
}
int apiSetKalmanK(double k) {
    return epc::calculationSetKalmanK(k) < 0 ? -1 : 0;
}
int apiSetKalmanQ(double q) {
    return epc::calculationSetKalmanQ(q) < 0 ? -1 : 0;
}
int apiSetKalmanThreshold(int threshold) {
    return epc::calculationSetKalmanThreshold(1, threshold);
}
int apiSetKalmanNumCheck(int n) {
    return epc::calculationSetKalmanNumCheck(n);
}
int apiSetKalmanThreshold2(int threshold) {
    return epc::calculationSetKalmanThreshold(2, threshold);
}

}  // extern "C"

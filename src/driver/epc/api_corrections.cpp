// Facade forwards to the correction, calibration, temperature and filter modules.
#include <cmath>
#include <cstdio>

#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "ravik/ravik_epc_api.h"

extern "C" {

// ---- corrections and calibration --------------------------------------------------------

int apiEnableDefaultOffset(int on) {
    epc::FacadeCall call;
    return epc::calibrationEnableDefaultOffset(on);
}
int apiSetOffset(int centimetres, int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrationSetOffset(centimetres, deviceAddress);
}
int apiGetOffset(int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrationGetOffset(deviceAddress);
}
int apiGetBadPixels(int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrateGetBadPixels(deviceAddress);
}
int apiCalibrateGrayscale(int mode, int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrateGrayscale(mode, deviceAddress);
}
int apiCorrectGrayscaleOffset(int on) {
    epc::FacadeCall call;
    return epc::setCorrectGrayscaleOffset(on);
}
int apiCorrectGrayscaleGain(int on) {
    epc::FacadeCall call;
    return epc::setCorrectGrayscaleGain(on);
}
int apiCalibrateDRNU(int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrateDRNU(deviceAddress);
}
int apiCorrectDRNU(int mode) {
    epc::FacadeCall call;
    return epc::calculationSetEnableDRNU(mode);
}
int apiCorrectTemperature(int on) {
    epc::FacadeCall call;
    return epc::calculationSetEnableTemperature(on);
}
int apiCorrectAmbientLight(int on) {
    epc::FacadeCall call;
    return epc::calculationSetEnableAmbientLight(on);
}
int16_t *apiRenewDRNU(int stepTenthMM) {
    epc::FacadeCall call;
    return epc::calibrateRenewDRNU(stepTenthMM);
}
int16_t *apiShowDRNU(void) {
    epc::FacadeCall call;
    return epc::calibrateShowDRNU();
}
int16_t *apiLoadTemperatureDRNU(void) {
    epc::FacadeCall call;
    return epc::calibrationLoadTemperatureDRNU();
}

int apiSetDRNUDelay(int delay) {
    epc::FacadeCall call;
    epc::calibrateSetDRNUDelay(delay);
    epc::configSaveParameters();
    return delay;
}

int apiSetDRNUDiffTemp(double diffTemp) {
    epc::FacadeCall call;
    const int tenths = epc::truncToInt(diffTemp * 10);
    epc::calibrateSetDRNUDiffTemp(tenths);
    epc::configSaveParameters();
    return tenths;
}

int apiSetDRNUAverage(int frames) {
    epc::FacadeCall call;
    epc::calibrateSetDRNUAverage(frames);
    epc::configSaveParameters();
    return frames;
}

int apiSetAmbientLightFactor(double factor) {
    epc::FacadeCall call;
    epc::calculationSetAmbientLightFactorOrg(factor);
    epc::calculationSetAmbientLightFactor(
        factor / std::sqrt(static_cast<double>(epc::configGetIntegrationTime3D())));
    epc::configSaveParameters();
    return 0;
}

// Unusable values are refused (-1) and never reach "./config.txt", where they would outlive
// the call.
int apiSetTempCoef(double coef) {
    epc::FacadeCall call;
    if (!epc::calibrateTempCoefUsable(coef)) return -1;
    epc::calibrateSetTempCoef(coef, epc::configGetPartType());
    epc::configSaveParameters();
    return 0;
}

int apiSetSpeedOfLight(double metresPerSecond) {
    epc::FacadeCall call;
    printf("apiSetSpeedOflight: %2.2f\n", metresPerSecond);
    const double half = metresPerSecond * 0.5;
    if (!epc::calibrateSpeedOfLightUsable(half)) return -1;
    epc::calibrateSetSpeedOfLightDiv2(half);
    epc::configSaveParameters();
    return 0;
}

double apiGetSpeedOfLightDev2(void) {
    epc::FacadeCall call;
    return epc::calibrateGetSpeedOfLightDiv2();
}
int apiCorrectFlimOffset(int on) {
    epc::FacadeCall call;
    return epc::calibrationCorrectFlimOffset(on);
}
int apiCorrectFlimGain(int on) {
    epc::FacadeCall call;
    return epc::calibrationCorrectFlimGain(on);
}
int apiCalibrateFlim(int deviceAddress) {
    epc::FacadeCall call;
    return epc::calibrateFlim(deviceAddress);
}
int apiIsFlimCorrectionAvailable(void) {
    epc::FacadeCall call;
    return epc::calibrationIsFlimCorrectionAvailable();
}

// ---- temperature ------------------------------------------------------------------------

int apiGetTemperature(int deviceAddress, int16_t *temperatures) {
    epc::FacadeCall call;
    return epc::temperatureGetTemperatures(deviceAddress, temperatures);
}

int16_t apiGetAveragedTemperature(int deviceAddress) {
    epc::FacadeCall call;
    return static_cast<int16_t>(
        epc::truncToInt(epc::temperatureGetAveragedChipTemperature(deviceAddress) * 10));
}

// ---- image filters ----------------------------------------------------------------------

int apiEnableImageCorrection(int on) {
    epc::FacadeCall call;
    return epc::imageCorrectionEnable(on);
}
int apiSetImageAveraging(int frames) {
    epc::FacadeCall call;
    return epc::imageSetNumberOfPicture(frames);
}
int apiSetImageProcessing(int mode) {
    epc::FacadeCall call;
    return epc::imageSetProcessing(mode);
}
int apiSetImageDifferenceThreshold(int threshold) {
    epc::FacadeCall call;
    return epc::imageDifferenceSetThreshold(threshold);
}
int apiEnableKalman(int mode) {
    epc::FacadeCall call;
    return epc::calculationEnableKalman(mode);
}
int apiSetKalmanKdiff(double kdiff) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanKdiff(kdiff) < 0 ? -1 : 0;
}
int apiSetKalmanK(double k) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanK(k) < 0 ? -1 : 0;
}
int apiSetKalmanQ(double q) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanQ(q) < 0 ? -1 : 0;
}
int apiSetKalmanThreshold(int threshold) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanThreshold(1, threshold);
}
int apiSetKalmanNumCheck(int n) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanNumCheck(n);
}
int apiSetKalmanThreshold2(int threshold) {
    epc::FacadeCall call;
    return epc::calculationSetKalmanThreshold(2, threshold);
}

}  // extern "C"

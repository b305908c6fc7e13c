// PLACEHOLDERS for the correction, calibration, temperature and filter modules.
//
// The frame calculation, the chip model and the facade already call these at the points where
// the real modules plug in. Until those modules exist, the settings below are only kept (with
// their start values, so that "./config.txt" round-trips), the loaders report failure, and the
// image stages leave the image untouched. Replace this whole file when the modules land; the
// declarations live in corrections.h, calibration.h, temperature.h and image_filters.h.
#include <cstdint>

#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/temperature.h"

namespace epc {

namespace {
int enableDRNU = 0;
int enableTemperature = 0;
int enableAmbientLight = 0;
// Two separate factors with equal start values; setting one never changes the other.
double gAmbientLightFactorOrg = 250.0;
double gAmbientLightFactor = 250.0;
int offsetPhase = 0;
// The default phase is kept apart from the phase in use and reaches offsetPhase through
// calibrationEnableDefaultOffset. Both start at 0, which agrees with the enabled flag starting at
// 1.
int offsetPhaseDefault = 0;
int offsetPhaseDefaultEnabled = 1;
// Half the speed of light in metres per second, 299792458 / 2; halved because light covers a
// measured distance twice.
double gSpeedOfLightDiv2 = 149896229.0;
double gEpc660_TempCoef = 1.7;
double gEpc635_TempCoef = 1.56131;
int correctGrayscaleOffset = 0;
int correctGrayscaleGain = 0;
int drnuDiffTemp = 0;
int drnuDelay = 0;
int drnuAverage = 0;
int gWidth = 320;
int gHeight = 240;
int gNumDist = 30;
}  // namespace

// ---- corrections ----------------------------------------------------------------------------
void calculationCorrectDRNU(uint16_t *) {}
void calculationCorrectDRNU2_opt(uint16_t *, uint16_t *) {}
void calculationTemperatureCompensation(uint16_t *) {}
void calculationAddOffset(uint16_t *) {}
void calculateGrayscaleCorrection(uint16_t *) {}
// Hands the sample back as it came, so a caller that stores the result keeps its pixel value.
uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t) {
    return dcs;
}
void calculationAmbientDCSCorrection(uint16_t *, int) {}
void calculationCopyGrayscaleForAmbient() {}

// Stores the mode as given and returns it. Nothing is clamped or reduced to 0 or 1, so mode 2
// reads back as 2 from the getter.
int calculationSetEnableDRNU(int mode) {
    return enableDRNU = mode;
}
int calculationGetEnableDRNU() {
    return enableDRNU;
}
int calculationSetEnableTemperature(int on) {
    return enableTemperature = on;
}
int calculationGetEnableTemperature() {
    return enableTemperature;
}
int calculationSetEnableAmbientLight(int on) {
    return enableAmbientLight = on;
}
int calculationGetEnableAmbientLight() {
    return enableAmbientLight;
}

void calculationSetAmbientLightFactor(double f) {
    gAmbientLightFactor = f;
}
double calculationGetAmbientLightFactor() {
    return gAmbientLightFactor;
}
void calculationSetAmbientLightFactorOrg(double f) {
    gAmbientLightFactorOrg = f;
}
double calculationGetAmbientLightFactorOrg() {
    return gAmbientLightFactorOrg;
}
// The argument is dropped; drnuDiffTemp changes through calibrateSetDRNUDiffTemp instead.
void calculationSetDiffTemp(int) {}

int setCorrectGrayscaleOffset(int on) {
    return correctGrayscaleOffset = on;
}
int setCorrectGrayscaleGain(int on) {
    return correctGrayscaleGain = on;
}
int getCorrectGrayscaleOffset() {
    return correctGrayscaleOffset;
}
int getCorrectGrayscaleGain() {
    return correctGrayscaleGain;
}

// Nothing is stored for the offset: setting reports -1 and the getter below keeps returning 0,
// unlike the phase offset, which is kept.
int calibrationSetOffset(int, int) {
    return -1;
}
int calibrationGetOffset(int) {
    return 0;
}
// Overwrites the phase in use whether or not the default is enabled, and leaves the enabled flag
// as it is.
void calibrationSetOffsetPhase(int phase) {
    offsetPhase = phase;
}
int calibrationGetOffsetPhase() {
    return offsetPhase;
}
// Leaves offsetPhase untouched. A new default takes effect at the next
// calibrationEnableDefaultOffset call with a nonzero argument, so set the default first and enable
// it afterwards.
void calibrationSetDefaultOffsetPhase(int phase) {
    offsetPhaseDefault = phase;
}
int calibrationEnableDefaultOffset(int on) {
    // Enabling replaces the current phase, and disabling does not bring it back: with phase 40 and
    // default 120, switching on gives 120 and switching off leaves 120. A caller that needs the
    // old phase must save it and set it again.
    if (on) offsetPhase = offsetPhaseDefault;
    // The flag is reduced to 0 or 1, whereas the return value is the argument unchanged.
    offsetPhaseDefaultEnabled = on ? 1 : 0;
    return on;
}
int calibrationIsDefaultEnabled() {
    return offsetPhaseDefaultEnabled;
}

// The conditional yields a reference to one of the two variables, so the assignment lands in the
// coefficient chosen by part type. Types 4 and 5 share one, and any other value, unknown types
// included, uses the EPC660 one. calibrateGetTempCoef must select by the same test, or a stored
// value would be read back from the wrong variable.
void calibrateSetTempCoef(double coef, int partType) {
    (partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef) = coef;
}
double calibrateGetTempCoef(int partType) {
    return partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef;
}
void calibrateSetSpeedOfLightDiv2(double v) {
    gSpeedOfLightDiv2 = v;
}
double calibrateGetSpeedOfLightDiv2() {
    return gSpeedOfLightDiv2;
}
int calibrateGetoffsetPhaseDefaultFPN() {
    return 0;
}

// ---- calibration ----------------------------------------------------------------------------
int calibrationLoadDRNU_LUT() {
    return -1;
}
int calibrationLoadDistanceImages(int) {
    return -1;
}
// Returns a null pointer rather than an empty table, so a caller has to test it before indexing.
int16_t *calibrationLoadTemperatureDRNU() {
    return nullptr;
}
int calculateLoadGrayscaleGainOffset() {
    return -1;
}
void calibrationUpdateFrequency() {}
int calibrationDataFileCheck(int) {
    return -1;
}
// A non-null buffer receives an empty string, so the caller can print or compare it without
// reading uninitialised characters. The buffer needs room for at least one byte; a null buffer is
// accepted.
int calibrationGetDistanceImagesName(char *buffer, int) {
    if (buffer) buffer[0] = '\0';
    return 0;
}
int calibrationGetParamName(char *buffer, int) {
    if (buffer) buffer[0] = '\0';
    return 0;
}
// Stored without a range check; the start values describe a 320 x 240 image with 30 distances. No
// buffer here is sized from these numbers, so a change affects just what the getters return.
void calibrateSetWidth(int w) {
    gWidth = w;
}
int calibrateGetWidth() {
    return gWidth;
}
void calibrateSetHeight(int h) {
    gHeight = h;
}
int calibrateGetHeight() {
    return gHeight;
}
void calibrateSetNumDistances(int n) {
    gNumDist = n;
}
int calibrateGetNumDistances() {
    return gNumDist;
}
void calibrationSetNumberOfColumnsMax(int) {}
void calibrationSetNumberOfRowsMax(int) {}
int calibrateGetTempCalib() {
    return 0;
}
double calibrateGetStepCalMM() {
    return 0.0;
}
int calibrationGetOffsetDRNU() {
    return 0;
}
uint16_t calibrateGetDistImagePixel(int) {
    return 0;
}

// The difference, delay and average settings are plain storage that starts at 0 and comes back
// unchanged, negative numbers included.
void calibrateSetDRNUDiffTemp(int d) {
    drnuDiffTemp = d;
}
int calibrateGetDRNUDiffTemp() {
    return drnuDiffTemp;
}
void calibrateSetDRNUDelay(int d) {
    drnuDelay = d;
}
int calibrateGetDRNUDelay() {
    return drnuDelay;
}
void calibrateSetDRNUAverage(int n) {
    drnuAverage = n;
}
int calibrateGetDRNUAverage() {
    return drnuAverage;
}

// No table exists to renew or show, so both calls return null and callers must not dereference the
// result.
int16_t *calibrateRenewDRNU(int) {
    return nullptr;
}
int16_t *calibrateShowDRNU() {
    return nullptr;
}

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
// Answers 0 in step with the two correction calls above, which report -1, and with
// calculationCorrectFlim below, which leaves the pixels alone.
int calibrationIsFlimCorrectionAvailable() {
    return 0;
}
void calculationCorrectFlim(uint16_t *) {}

// ---- temperature ----------------------------------------------------------------------------
void temperatureInit() {}
void temperatureSetTemperatureByFrameHeader(const uint8_t *) {}
// The header bytes passed to the setter are not kept, so this stays 0 whatever frame came before.
int16_t temperatureGetTemperatureByFrameHeader() {
    return 0;
}
int16_t temperatureGetTemperature(int) {
    return 0;
}
// Returns -1 without writing to the array; its contents mean nothing unless the caller filled them
// beforehand.
int temperatureGetTemperatures(int, int16_t *) {
    return -1;
}
int temperatureGetTemperatureROI(int, int16_t *) {
    return -1;
}
double temperatureGetAveragedChipTemperature(int) {
    return 0.0;
}
uint16_t temperatureGetGrayscalePixel(int) {
    return 0;
}

// ---- filters --------------------------------------------------------------------------------
int imageCorrectionLoad(const char *) {
    return -1;
}
int imageCorrectionEnable(int) {
    return -1;
}
void imageCorrectionTransform() {}
void imageCorrect(uint16_t *) {}
int imageSetProcessing(int) {
    return -1;
}
void imageProcess(uint16_t *) {}
int imageSetNumberOfPicture(int) {
    return -1;
}
void imageAverage(uint16_t *) {}
int imageDifferenceSetThreshold(int) {
    return -1;
}
void imageDifferenceInit() {}
void imageDifference(uint16_t *) {}
int calculationEnableKalman(int) {
    return -1;
}
// Returns -1.0 instead of echoing the argument, so the result must not be taken for the gain in
// force.
double calculationSetKalmanK(double) {
    return -1.0;
}
double calculationSetKalmanKdiff(double) {
    return -1.0;
}
double calculationSetKalmanQ(double) {
    return -1.0;
}
int calculationSetKalmanThreshold(int, int) {
    return -1;
}
int calculationSetKalmanNumCheck(int) {
    return -1;
}
void calculationInitKalman() {}
void calculationFalmanFiltering(uint16_t *) {}

}  // namespace epc

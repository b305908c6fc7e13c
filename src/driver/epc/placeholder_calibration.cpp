// PLACEHOLDERS for the calibration store and loaders, until that module lands.
//
// The frame calculation, the chip model and the facade already call these at the points where
// the module plugs in. Meanwhile the settings are only kept (with their start values, so that
// "./config.txt" round-trips), loaders and tools report failure and image stages leave the
// image untouched. Every definition is weak, so the module's own definitions take over as they
// appear; delete this file once the module is complete.
#include <cstdint>

#include "driver/epc/calibration.h"

#define EPC_PLACEHOLDER __attribute__((weak))

namespace epc {

namespace {
int drnuDiffTemp = 0;
int drnuDelay = 0;
int drnuAverage = 0;
int gWidth = 320;
int gHeight = 240;
int gNumDist = 30;
}  // namespace

// ---- calibration ----------------------------------------------------------------------------
EPC_PLACEHOLDER int calibrationLoadDRNU_LUT() {
    return -1;
}
EPC_PLACEHOLDER int calibrationLoadDistanceImages(int) {
    return -1;
}
EPC_PLACEHOLDER int16_t *calibrationLoadTemperatureDRNU() {
    return nullptr;
}
EPC_PLACEHOLDER int calculateLoadGrayscaleGainOffset() {
    return -1;
}
EPC_PLACEHOLDER void calibrationUpdateFrequency() {}
EPC_PLACEHOLDER int calibrationDataFileCheck(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrationGetDistanceImagesName(char *buffer, int) {
    if (buffer) buffer[0] = '\0';
    return 0;
}
EPC_PLACEHOLDER int calibrationGetParamName(char *buffer, int) {
    if (buffer) buffer[0] = '\0';
    return 0;
}
EPC_PLACEHOLDER void calibrateSetWidth(int w) {
    gWidth = w;
}
EPC_PLACEHOLDER int calibrateGetWidth() {
    return gWidth;
}
EPC_PLACEHOLDER void calibrateSetHeight(int h) {
    gHeight = h;
}
EPC_PLACEHOLDER int calibrateGetHeight() {
    return gHeight;
}
EPC_PLACEHOLDER void calibrateSetNumDistances(int n) {
    gNumDist = n;
}
EPC_PLACEHOLDER int calibrateGetNumDistances() {
    return gNumDist;
}
EPC_PLACEHOLDER void calibrationSetNumberOfColumnsMax(int) {}
EPC_PLACEHOLDER void calibrationSetNumberOfRowsMax(int) {}
EPC_PLACEHOLDER int calibrateGetTempCalib() {
    return 0;
}
EPC_PLACEHOLDER double calibrateGetStepCalMM() {
    return 0.0;
}
EPC_PLACEHOLDER int calibrationGetOffsetDRNU() {
    return 0;
}
EPC_PLACEHOLDER uint16_t calibrateGetDistImagePixel(int) {
    return 0;
}

EPC_PLACEHOLDER void calibrateSetDRNUDiffTemp(int d) {
    drnuDiffTemp = d;
}
EPC_PLACEHOLDER int calibrateGetDRNUDiffTemp() {
    return drnuDiffTemp;
}
EPC_PLACEHOLDER void calibrateSetDRNUDelay(int d) {
    drnuDelay = d;
}
EPC_PLACEHOLDER int calibrateGetDRNUDelay() {
    return drnuDelay;
}
EPC_PLACEHOLDER void calibrateSetDRNUAverage(int n) {
    drnuAverage = n;
}
EPC_PLACEHOLDER int calibrateGetDRNUAverage() {
    return drnuAverage;
}

EPC_PLACEHOLDER int16_t *calibrateRenewDRNU(int) {
    return nullptr;
}
EPC_PLACEHOLDER int16_t *calibrateShowDRNU() {
    return nullptr;
}

EPC_PLACEHOLDER int calibrateGetBadPixels(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrateGrayscale(int, int) {
    return -1;
}
EPC_PLACEHOLDER int calibrateDRNU(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrateFlim(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrationCorrectFlimOffset(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrationCorrectFlimGain(int) {
    return -1;
}
EPC_PLACEHOLDER int calibrationIsFlimCorrectionAvailable() {
    return 0;
}
EPC_PLACEHOLDER void calculationCorrectFlim(uint16_t *) {}

}  // namespace epc

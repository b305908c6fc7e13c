// PLACEHOLDERS for the corrections module (offset, DRNU, temperature, ambient light, grayscale),
// until that module lands.
//
// The frame calculation, the chip model and the facade already call these at the points where
// the module plugs in. Meanwhile the settings are only kept (with their start values, so that
// "./config.txt" round-trips), loaders and tools report failure and image stages leave the
// image untouched. Every definition is weak, so the module's own definitions take over as they
// appear; delete this file once the module is complete.
#include <cstdint>

#include "driver/epc/corrections.h"

#define EPC_PLACEHOLDER __attribute__((weak))

namespace epc {

namespace {
int enableDRNU = 0;
int enableTemperature = 0;
int enableAmbientLight = 0;
double gAmbientLightFactorOrg = 250.0;
double gAmbientLightFactor = 250.0;
int offsetPhase = 0;
int offsetPhaseDefault = 0;
int offsetPhaseDefaultEnabled = 1;
double gSpeedOfLightDiv2 = 149896229.0;
double gEpc660_TempCoef = 1.7;
double gEpc635_TempCoef = 1.56131;
int correctGrayscaleOffset = 0;
int correctGrayscaleGain = 0;
}  // namespace

// ---- corrections ----------------------------------------------------------------------------
EPC_PLACEHOLDER void calculationCorrectDRNU(uint16_t *) {}
EPC_PLACEHOLDER void calculationCorrectDRNU2_opt(uint16_t *, uint16_t *) {}
EPC_PLACEHOLDER void calculationTemperatureCompensation(uint16_t *) {}
EPC_PLACEHOLDER void calculationAddOffset(uint16_t *) {}
EPC_PLACEHOLDER void calculateGrayscaleCorrection(uint16_t *) {}
EPC_PLACEHOLDER uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t) {
    return dcs;
}
EPC_PLACEHOLDER void calculationAmbientDCSCorrection(uint16_t *, int) {}
EPC_PLACEHOLDER void calculationCopyGrayscaleForAmbient() {}

EPC_PLACEHOLDER int calculationSetEnableDRNU(int mode) {
    return enableDRNU = mode;
}
EPC_PLACEHOLDER int calculationGetEnableDRNU() {
    return enableDRNU;
}
EPC_PLACEHOLDER int calculationSetEnableTemperature(int on) {
    return enableTemperature = on;
}
EPC_PLACEHOLDER int calculationGetEnableTemperature() {
    return enableTemperature;
}
EPC_PLACEHOLDER int calculationSetEnableAmbientLight(int on) {
    return enableAmbientLight = on;
}
EPC_PLACEHOLDER int calculationGetEnableAmbientLight() {
    return enableAmbientLight;
}

EPC_PLACEHOLDER void calculationSetAmbientLightFactor(double f) {
    gAmbientLightFactor = f;
}
EPC_PLACEHOLDER double calculationGetAmbientLightFactor() {
    return gAmbientLightFactor;
}
EPC_PLACEHOLDER void calculationSetAmbientLightFactorOrg(double f) {
    gAmbientLightFactorOrg = f;
}
EPC_PLACEHOLDER double calculationGetAmbientLightFactorOrg() {
    return gAmbientLightFactorOrg;
}
EPC_PLACEHOLDER void calculationSetDiffTemp(int) {}

EPC_PLACEHOLDER int setCorrectGrayscaleOffset(int on) {
    return correctGrayscaleOffset = on;
}
EPC_PLACEHOLDER int setCorrectGrayscaleGain(int on) {
    return correctGrayscaleGain = on;
}
EPC_PLACEHOLDER int getCorrectGrayscaleOffset() {
    return correctGrayscaleOffset;
}
EPC_PLACEHOLDER int getCorrectGrayscaleGain() {
    return correctGrayscaleGain;
}

EPC_PLACEHOLDER int calibrationSetOffset(int, int) {
    return -1;
}
EPC_PLACEHOLDER int calibrationGetOffset(int) {
    return 0;
}
EPC_PLACEHOLDER void calibrationSetOffsetPhase(int phase) {
    offsetPhase = phase;
}
EPC_PLACEHOLDER int calibrationGetOffsetPhase() {
    return offsetPhase;
}
EPC_PLACEHOLDER void calibrationSetDefaultOffsetPhase(int phase) {
    offsetPhaseDefault = phase;
}
EPC_PLACEHOLDER int calibrationEnableDefaultOffset(int on) {
    if (on) offsetPhase = offsetPhaseDefault;
    offsetPhaseDefaultEnabled = on ? 1 : 0;
    return on;
}
EPC_PLACEHOLDER int calibrationIsDefaultEnabled() {
    return offsetPhaseDefaultEnabled;
}

EPC_PLACEHOLDER void calibrateSetTempCoef(double coef, int partType) {
    (partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef) = coef;
}
EPC_PLACEHOLDER double calibrateGetTempCoef(int partType) {
    return partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef;
}
EPC_PLACEHOLDER void calibrateSetSpeedOfLightDiv2(double v) {
    gSpeedOfLightDiv2 = v;
}
EPC_PLACEHOLDER double calibrateGetSpeedOfLightDiv2() {
    return gSpeedOfLightDiv2;
}
EPC_PLACEHOLDER int calibrateGetoffsetPhaseDefaultFPN() {
    return 0;
}

}  // namespace epc

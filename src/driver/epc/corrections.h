// Phase offset, DRNU, temperature, ambient-light and grayscale corrections of the sorted image.
// The frame calculation calls the image corrections in this order after the filters: DRNU
// (mode 1 or 2) or temperature compensation, then the phase offset.
#pragma once

#include <cstdint>

#include "driver/epc/corrections_util.h"
#include "driver/epc/drnu2.h"

namespace epc {

struct CorrectionsState {
    // Switches.
    int enableDRNU = 0;  // 0 off, 1 look-up table, 2 distance images
    int enableTemperature = 0;
    int enableAmbientLight = 0;
    int correctGrayscaleOffset = 0;
    int correctGrayscaleGain = 0;
    // Ambient light: the temperature difference it works with, the factor as configured and as
    // scaled to the integration time.
    int16_t gTempDiff = 0;
    double gAmbientLightFactorOrg = 250.0;
    double gAmbientLightFactor = 250.0;
    // Phase offset.
    int offsetPhase = 0;
    int offsetPhaseDefault = 0;
    int offsetPhaseDefaultEnabled = 1;
    // Coefficients every range and slope is computed from.
    double gSpeedOfLightDiv2 = 149896229.0;
    double gEpc660_TempCoef = 1.7;
    double gEpc635_TempCoef = 1.56131;
    // Gray values of the DCS output's ambient-light correction.
    uint16_t gAmpGrayscale[kMaxPixels];
};

// The corrections of one frame (DRNU or temperature compensation, then the phase offset),
// prepared once on the calling thread (settings, temperatures, messages) and then applied to
// row bands of the image in any order.
enum CorrectionStep : int { kStepNone = 0, kStepDrnuLut, kStepDrnuImages, kStepTemperature };
struct CorrectionPlan {
    ImageGeometry g{0, 0, 0};
    int step = kStepNone;
    double lutStep = 0, lutShift = 0;  // DRNU mode 1
    bool lutTemperature = false;
    Drnu2 drnu2{};  // DRNU mode 2
    Drnu2Fast drnu2Fast{};
    bool drnu2Vector = false;
    const uint16_t *drnu2Turns = nullptr;  // the set's turns, when it has turned pixels
    bool drnu2WithOffset = false;          // the phase offset is added by the DRNU stage
    int32_t shift = 0;                     // temperature compensation without DRNU
    uint16_t add = 0;                      // phase offset
};
// drnuMode as read before the calculation; the phase offset must already be restored. DRNU
// mode 2 runs only on a set that is usable at the current frequency
// (calibrationCurrentSetUsable); otherwise the frame is corrected as with DRNU off.
void correctionsPrepare(CorrectionPlan &plan, int drnuMode);
void correctionsApplyRows(const CorrectionPlan &plan, uint16_t *image, int r0, int r1);
// Notes the calibration tables that correcting rows [r0, r1) reads as band `band`'s, in warm
// slot `slot` (calcWorkersNoteWarm): DRNU mode 2's kept pairs.
void correctionsNoteWarmRows(const CorrectionPlan &plan, int r0, int r1, int band, int slot);

// Image corrections, in place on the sorted image (pruGetNCols() x rows of the frame).
void calculationCorrectDRNU(uint16_t *image);
void calculationCorrectDRNU2_opt(uint16_t *destination, uint16_t *source);
void calculationTemperatureCompensation(uint16_t *image);
void calculationAddOffset(uint16_t *image);
void calculateGrayscaleCorrection(uint16_t *image);

// Ambient light: one DCS value for the pixel's gray value, or a whole DCS image.
uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray);
void calculationAmbientDCSCorrection(uint16_t *image, int samplesPerPlane);
// Copies the temperature readout's grayscale image for the whole-image correction.
void calculationCopyGrayscaleForAmbient();

// Switches.
int calculationSetEnableDRNU(int mode);
int calculationGetEnableDRNU();
int calculationSetEnableTemperature(int on);
int calculationGetEnableTemperature();
int calculationSetEnableAmbientLight(int on);
int calculationGetEnableAmbientLight();

// Ambient-light factor (effective and as configured) and temperature difference.
void calculationSetAmbientLightFactor(double factor);
double calculationGetAmbientLightFactor();
void calculationSetAmbientLightFactorOrg(double factor);
double calculationGetAmbientLightFactorOrg();
void calculationSetDiffTemp(int diff);

// Grayscale correction switches.
int setCorrectGrayscaleOffset(int on);
int setCorrectGrayscaleGain(int on);
int getCorrectGrayscaleOffset();
int getCorrectGrayscaleGain();

// Phase offset.
int calibrationSetOffset(int centimetres, int deviceAddress);
int calibrationGetOffset(int deviceAddress);
void calibrationSetOffsetPhase(int phase);
int calibrationGetOffsetPhase();
void calibrationSetDefaultOffsetPhase(int phase);
int calibrationEnableDefaultOffset(int on);
int calibrationIsDefaultEnabled();

// Temperature coefficient by part type, speed of light. The setters keep the value in force
// when the new one is unusable: a coefficient that is not finite, a speed of light that is not
// a finite positive number (every range and slope is computed from them).
bool calibrateTempCoefUsable(double coef);
bool calibrateSpeedOfLightUsable(double value);
void calibrateSetTempCoef(double coef, int partType);
double calibrateGetTempCoef(int partType);
void calibrateSetSpeedOfLightDiv2(double value);
double calibrateGetSpeedOfLightDiv2();
int calibrateGetoffsetPhaseDefaultFPN();

}  // namespace epc

// Calibration store: DRNU look-up tables, distance images, calibration temperature and step,
// grayscale gain and offset, loaded from files named after the chip.
#pragma once

#include <cstdint>

namespace epc {

int calibrationLoadDRNU_LUT();
int calibrationLoadDistanceImages(int set);
int16_t *calibrationLoadTemperatureDRNU();
int calculateLoadGrayscaleGainOffset();
void calibrationUpdateFrequency();
int calibrationDataFileCheck(int set);
int calibrationGetDistanceImagesName(char *buffer, int set);
int calibrationGetParamName(char *buffer, int set);

void calibrateSetWidth(int width);
int calibrateGetWidth();
void calibrateSetHeight(int height);
int calibrateGetHeight();
void calibrateSetNumDistances(int n);
int calibrateGetNumDistances();
void calibrationSetNumberOfColumnsMax(int columns);
void calibrationSetNumberOfRowsMax(int rows);
int calibrateGetTempCalib();
double calibrateGetStepCalMM();
int calibrationGetOffsetDRNU();
uint16_t calibrateGetDistImagePixel(int index);

// Values of "./config.txt" kept for the DRNU calibration.
void calibrateSetDRNUDiffTemp(int diff);
int calibrateGetDRNUDiffTemp();
void calibrateSetDRNUDelay(int delay);
int calibrateGetDRNUDelay();
void calibrateSetDRNUAverage(int frames);
int calibrateGetDRNUAverage();

// Renewal and display of the look-up table.
int16_t *calibrateRenewDRNU(int stepTenthMM);
int16_t *calibrateShowDRNU();

// Calibration tools (DRNU, grayscale and FLIM calibration, bad-pixel search).
int calibrateGetBadPixels(int deviceAddress);
int calibrateGrayscale(int mode, int deviceAddress);
int calibrateDRNU(int deviceAddress);
int calibrateFlim(int deviceAddress);
int calibrationCorrectFlimOffset(int on);
int calibrationCorrectFlimGain(int on);
int calibrationIsFlimCorrectionAvailable();
void calculationCorrectFlim(uint16_t *image);

}  // namespace epc

// Calibration store: DRNU look-up tables, distance images, calibration temperature and step,
// grayscale gain and offset, loaded from files named after the chip.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/epc/calc_sorted.h"

namespace epc {

struct CalibrationState {};  // TODO(pipeline): state of this module

// ---- store ----------------------------------------------------------------------------------
// Fixed library-wide arrays sized for the full pixel array, 50 slots and both frequency sets:
// nothing is allocated when loading or correcting.

constexpr int kCalMaxDistances = 50;
constexpr int kCalSets = 2;
constexpr int kCalSetValues = kCalMaxDistances * kMaxPixels;  // one set: slots x pixels

extern int32_t drnuLut[kCalMaxDistances][kMaxRows][kMaxCols];
extern int32_t drnuLutTemp[kCalSets][kCalSetValues];
extern uint16_t distImagesDRNU[kCalSets][kCalSetValues];
extern uint16_t distImagesDRNUMin[kCalSets][kMaxPixels];
extern uint16_t distImagesDRNUMax[kCalSets][kMaxPixels];
// Per set and calibration pixel: 1 when the pixel's values never fall from one distance image
// to the next. Valid for the image count and grid of the last successful load of the set
// (distImagesSortedCount, distImagesSortedPlane; -1 when none).
extern uint8_t distImagesDRNUSorted[kCalSets][kMaxPixels];
extern int32_t distImagesSortedCount[kCalSets];
extern int32_t distImagesSortedPlane[kCalSets];
// For the vector search of DRNU mode 2, valid like the order flags: the distance images in
// tiles of 16 consecutive calibration pixels (image k of pixels 16t ... 16t + 15 at
// [(t x images + k) x 16 + lane]), so that one pixel's images lie side by side; and per pixel
// the slot guess scale min(65535, images x 65536 / (max - min)), 0 where the images are not in
// order or max <= min.
constexpr int kCalTileLanes = 16;
extern uint16_t distImagesDRNUTiles[kCalSets][kCalSetValues + kCalTileLanes];
extern uint16_t distImagesDRNUGuess[kCalSets][kMaxPixels];
// Counts the loads of a set's distance images: what was derived from them is stale once it moves.
extern uint32_t distImagesLoads[kCalSets];
extern int32_t gOffsetDRNU_Temp[kCalSets];
extern int32_t gTempCal_Temp[kCalSets];
extern double gStepCalMM_Temp[kCalSets];
extern int32_t gOffsetDRNU;
extern int32_t gTempCal;
extern double gStepCalMM;
extern int16_t gTemperatureDRNU[kCalMaxDistances];
extern int16_t gDrnuLutAverage[kCalMaxDistances];
extern int16_t gData[2 * kCalMaxDistances];
extern double grayScaleGain[kMaxPixels];
extern double grayScaleOffset[kMaxPixels];

// Set of the current modulation-frequency mode: 1 for mode 1, 0 otherwise.
int calibrationCurrentSet();

// ---- loaders --------------------------------------------------------------------------------

int calibrationLoadDRNU_LUT();
int calibrationLoadDistanceImages(int set);
int16_t *calibrationLoadTemperatureDRNU();
int calculateLoadGrayscaleGainOffset();
void calibrationUpdateFrequency();
int calibrationDataFileCheck(int set);

// File names. The two public helpers write into a buffer of at least 256 characters and
// return the length of the name before its suffix.
int calibrationGetDistanceImagesName(char *buffer, int set);
int calibrationGetParamName(char *buffer, int set);
int calibrationGetLutName(char *buffer, size_t capacity, int set);
int calibrationGetTemperatureName(char *buffer, size_t capacity, int frequencyKHz);
int calibrationGetGrayscaleName(char *buffer, size_t capacity);

// ---- geometry and accessors -----------------------------------------------------------------

void calibrateSetWidth(int width);  // 0 ... 328
int calibrateGetWidth();
void calibrateSetHeight(int height);  // 0 ... 252
int calibrateGetHeight();
void calibrateSetNumDistances(int n);  // 0 ... 50
int calibrateGetNumDistances();
void calibrationSetNumberOfColumnsMax(int columns);
void calibrationSetNumberOfRowsMax(int rows);
uint16_t calibrationGetNumberOfColumnsMax();
uint16_t calibrationGetNumberOfRowsMax();
int calibrateGetTempCalib();
double calibrateGetStepCalMM();
int calibrationGetOffsetDRNU();
// Current set's distance images at image x gHeight x gWidth + calibration pixel; 0 outside.
uint16_t calibrateGetDistImagePixel(int index);
// drnuLut[slot][row][column]; 0 outside the table.
int32_t calibrateGetDRNULutPixel(int slot, int row, int column);

// Values of "./config.txt" kept for the DRNU calibration.
void calibrateSetDRNUDiffTemp(int diff);
int calibrateGetDRNUDiffTemp();
void calibrateSetDRNUDelay(int delay);
int calibrateGetDRNUDelay();
void calibrateSetDRNUAverage(int frames);
int calibrateGetDRNUAverage();

// ---- renewal and display of the look-up table -------------------------------------------------

int calibrationDRNU_FromFile(int stepTenthMM);
int calibrationAutoRenew();
int16_t *calibrateRenewDRNU(int stepTenthMM);
int16_t *calibrateShowDRNU();
// Writes the current set's look-up table file (header and table) and "temp_param.bin".
int calibrationWriteHeaderFiles();

// ---- calibration tools (DRNU, grayscale and FLIM calibration, bad-pixel search) ---------------

int calibrateGetBadPixels(int deviceAddress);
int calibrateGrayscale(int mode, int deviceAddress);
int calibrateDRNU(int deviceAddress);
int calibrateFlim(int deviceAddress);
int calibrationCorrectFlimOffset(int on);
int calibrationCorrectFlimGain(int on);
int calibrationIsFlimCorrectionAvailable();
void calculationCorrectFlim(uint16_t *image);

}  // namespace epc

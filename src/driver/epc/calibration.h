// Calibration store: DRNU look-up tables, distance images, calibration temperature and step,
// grayscale gain and offset, loaded from files named after the chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "driver/epc/calc_sorted.h"

namespace epc {

// ---- store ----------------------------------------------------------------------------------
// Sized for the full pixel array, 50 slots and both frequency sets: nothing is allocated when
// loading or correcting, except the look-up tables of DRNU mode 1 (about 50 MB), which a camera
// gets only once it uses mode 1.

constexpr int kCalMaxDistances = 50;
constexpr int kCalSets = 2;
constexpr int kCalSetValues = kCalMaxDistances * kMaxPixels;  // one set: slots x pixels
constexpr int kCalTileLanes = 16;

// Memory from calloc: its pages stay unmapped zero pages until written.
struct CalFree {
    void operator()(void *p) const { std::free(p); }
};
using DrnuLutTable = std::unique_ptr<int32_t[][kMaxRows][kMaxCols], CalFree>;  // [slot][row][col]
using DrnuLutSets = std::unique_ptr<int32_t[][kCalSetValues], CalFree>;        // [set][value]

// The images are aligned to cache lines, which the vector kernel's loads prefer.
struct CalibrationState {
    // DRNU mode 1: the active table and each set's table as read from its file. Both are
    // absent until a table file is loaded or the table renewed (calibrationLutEnsure), and come
    // and go together; absent tables read as zeros.
    DrnuLutTable drnuLut;
    DrnuLutSets drnuLutTemp;

    // DRNU mode 2: per set the distance images (image k of calibration pixel c at
    // k x pixels + c) and each pixel's minimum and maximum over them.
    alignas(64) uint16_t distImagesDRNU[kCalSets][kCalSetValues];
    alignas(64) uint16_t distImagesDRNUMin[kCalSets][kMaxPixels];
    alignas(64) uint16_t distImagesDRNUMax[kCalSets][kMaxPixels];
    // Per set and calibration pixel: 1 when the pixel's values never fall from one distance
    // image to the next. Valid for the image count and grid of the last successful load of the
    // set (distImagesSortedCount, distImagesSortedPlane; -1 when none).
    alignas(64) uint8_t distImagesDRNUSorted[kCalSets][kMaxPixels];
    int32_t distImagesSortedCount[kCalSets] = {-1, -1};
    int32_t distImagesSortedPlane[kCalSets] = {-1, -1};
    // For the vector search of DRNU mode 2, valid like the order flags: the distance images in
    // tiles of 16 consecutive calibration pixels (image k of pixels 16t ... 16t + 15 at
    // [(t x images + k) x 16 + lane]), so that one pixel's images lie side by side; and per
    // pixel the slot guess scale min(65535, images x 65536 / (max - min)), 0 where the images
    // are not in order or max <= min.
    alignas(64) uint16_t distImagesDRNUTiles[kCalSets][kCalSetValues + kCalTileLanes];
    alignas(64) uint16_t distImagesDRNUGuess[kCalSets][kMaxPixels];
    // Counts the loads of a set's distance images: what was derived from them is stale once it
    // moves.
    uint32_t distImagesLoads[kCalSets] = {};
    // Per set and calibration pixel, the turn (in phase units) its images were stored with: a
    // pixel whose images cross the phase wrap has them turned so that they rise within one
    // period, the wrap falling in the middle of the span no image covers; a measured value is
    // turned alike before the search. Read only when distImagesTurned is set for the set.
    alignas(64) uint16_t distImagesDRNUTurn[kCalSets][kMaxPixels];
    bool distImagesTurned[kCalSets] = {};
    // The set's distance images are loaded (the last load succeeded, nothing forgot them).
    bool distImagesLoaded[kCalSets] = {};
    // A switch to a frequency whose set could not be loaded has named the missing files (per
    // set; the last for the frequencies that have no set).
    bool setMissingLogged[kCalSets + 1] = {};

    // Constants of each set's table file, and those of the active set.
    int32_t gOffsetDRNU_Temp[kCalSets] = {};
    int32_t gTempCal_Temp[kCalSets] = {};
    double gStepCalMM_Temp[kCalSets] = {};
    int32_t gOffsetDRNU = 0;
    int32_t gTempCal = 0;
    double gStepCalMM = 0.0;

    // Temperatures of the calibration slots, the renewed table's slot means, and both handed
    // out together (means, then temperatures).
    int16_t gTemperatureDRNU[kCalMaxDistances] = {};
    int16_t gDrnuLutAverage[kCalMaxDistances] = {};
    int16_t gData[2 * kCalMaxDistances] = {};

    // Grayscale correction per pixel of the readout.
    alignas(64) double grayScaleGain[kMaxPixels];
    alignas(64) double grayScaleOffset[kMaxPixels];

    // The calibration grid, its slot count and the chip's usable columns and rows.
    int32_t gWidth = 320;
    int32_t gHeight = 240;
    int32_t gNumDist = 30;
    uint16_t nCols = 320;
    uint16_t nRows = 240;

    // Values of "./config.txt" kept for the DRNU calibration.
    int drnuDiffTemp = 0;
    int drnuDelay = 0;
    int drnuAverage = 0;
};

// Allocates the look-up tables of DRNU mode 1 (zeroed) unless present; false, with a message
// naming `who`, when memory is short (the tables then stay absent).
bool calibrationLutEnsure(const char *who);

// Set of the current modulation-frequency mode: 1 for mode 1, 0 otherwise.
int calibrationCurrentSet();
// The distance images of the current set are loaded and were calibrated at the current
// frequency (set 1 serves mode 1, set 0 mode 0; the slower modes have none): DRNU mode 2 may
// use them.
bool calibrationCurrentSetUsable();
// Loads the current set's parameter and distance-image files unless its images are loaded
// (at a frequency switch with a DRNU mode on, and when DRNU mode 2 is switched on); when they
// cannot be, names the missing files once per set. True when the set is usable.
bool calibrationEnsureCurrentSet();
// A re-initialisation reads the calibration files again: the set's images count as not loaded.
void calibrationForgetDistanceImages(int set);

// ---- loaders --------------------------------------------------------------------------------

int calibrationLoadDRNU_LUT();
int calibrationLoadDistanceImages(int set);
int16_t *calibrationLoadTemperatureDRNU();
int calculateLoadGrayscaleGainOffset();
void calibrationUpdateFrequency();
// 0 when the set's distance-image file in the camera's folder is whole (a regular file of at
// least the size the loader reads) and its parameter file, when there, too; -1 otherwise.
int calibrationDataFileCheck(int set);
// Some file of the set exists but is not whole (too short, a folder of that name).
bool calibrationSetFilesDamaged(int set);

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
// drnuLut[slot][row][column]; 0 outside the table or without one.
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

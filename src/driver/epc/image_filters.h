// Image filters run on the sorted distance image, in this order: defect-pixel correction,
// spatial averaging, temporal averaging, change mask, Kalman filtering.
#pragma once

#include <cstdint>

#include "driver/epc/calc_sorted.h"

namespace epc {

constexpr int kMaxDefects = 1024;
// Running temporal average of a pixel that has none yet: its next valid value starts it.
constexpr uint16_t kNoAverageYet = 0xFFFF;

// A defect pixel of the sensor and the neighbour that replaces it; index is its place in the
// distance image once transformed. Sensor columns reach 327, so x is kept in 16 bits.
struct ImageDefect {
    uint16_t x;
    uint8_t y;
    int32_t index;
    uint8_t direction;
};

struct FiltersState {
    // Defect pixels as read from the file, and those of the current readout window.
    intptr_t imageCorrectionEnabled = 0;
    int32_t size = 0;
    int32_t counter = 0;
    ImageDefect pixels[kMaxDefects];
    ImageDefect pixelsTransformed[kMaxDefects];

    // Spatial filter: mode and the copy of the image it reads from.
    int32_t imageProcessing = 0;
    alignas(64) uint16_t actualFrame[kMaxPixels];

    // Temporal average: depth and the last averaged image (kNoAverageYet where none is).
    uint32_t averageOver = 0;
    alignas(64) uint16_t lastFrame[kMaxPixels];

    // Change mask: threshold, whether a reference is stored, the reference.
    int32_t threshold = 0;
    int32_t init = 0;
    alignas(64) uint16_t storedFrame[kMaxPixels];
};

int imageCorrectionLoad(const char *path);
int imageCorrectionEnable(int on);
void imageCorrectionTransform();
void imageCorrect(uint16_t *image);
int imageSetProcessing(int mode);
void imageProcess(uint16_t *image);
int imageSetNumberOfPicture(int n);
void imageAverage(uint16_t *image);
int imageDifferenceSetThreshold(int threshold);
void imageDifferenceInit();
void imageDifference(uint16_t *image);

int calculationEnableKalman(int mode);
double calculationSetKalmanK(double k);
double calculationSetKalmanKdiff(double d);
double calculationSetKalmanQ(double q);
int calculationSetKalmanThreshold(int which, int threshold);
int calculationSetKalmanNumCheck(int n);
void calculationInitKalman();
void calculationFalmanFiltering(uint16_t *image);

// The same filters split for row bands of one frame: the Begin parts run once on the calling
// thread, the Rows and Range parts on disjoint rows (or pixel ranges) in any order, the End
// parts after every band.
bool imageProcessBegin(const uint16_t *image);  // takes the copy; false when off
void imageProcessRows(uint16_t *image, int r0, int r1);
void imageAverageRange(uint16_t *image, int i0, int i1);
enum : int { kDifferenceOff = 0, kDifferenceStore, kDifferenceMask };
int imageDifferenceBegin();
void imageDifferenceRange(uint16_t *image, int step, int i0, int i1);
void imageDifferenceEnd(int step);
bool calculationKalmanOn();
// lastGain and any report the gain of the last filtered pixel (mode 3), for calculationKalmanEnd.
void calculationFalmanFilteringRange(uint16_t *image, int i0, int i1, double &lastGain, bool &any);
void calculationKalmanEnd(double lastGain, bool any);

// Forgets what the filters learnt from earlier frames (temporal average, reference frame,
// Kalman state), as at library start; the settings stay.
void imageFiltersResetState();
void calculationResetKalmanState();

}  // namespace epc

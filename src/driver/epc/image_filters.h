// Image filters run on the sorted distance image, in this order: defect-pixel correction,
// spatial averaging, temporal averaging, change mask, Kalman filtering.
#pragma once

#include <cstdint>

namespace epc {

struct FiltersState {};  // TODO(pipeline): state of this module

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

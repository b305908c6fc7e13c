// Image filters run on the sorted distance image, in this order: defect-pixel correction,
// spatial averaging, temporal averaging, change mask, Kalman filtering.
#pragma once

#include <cstdint>

namespace epc {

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

// Forgets what the filters learnt from earlier frames (temporal average, reference frame,
// Kalman state), as at library start; the settings stay.
void imageFiltersResetState();
void calculationResetKalmanState();

}  // namespace epc

// The Kalman filters' state (settings and per-pixel history) and the view of it that the vector
// form (filters_kalman_vec.cpp) gets; filters_kalman.cpp runs the per-pixel code.
#pragma once

#include <cstdint>

#include "driver/epc/calc_sorted.h"

namespace epc {

struct KalmanFilterState {
    // Settings.
    int32_t gEnableKalman = 0;
    double gKalmanK = 0.1;
    double gK_max = 0.1;
    double gKalman3Diff = 0.1;  // gain numerator of mode 3
    double gK = 1.0;            // gain of the last pixel that mode 3 filtered
    double gKalmanQ = 2.0;
    int32_t gKalmanThreshold = 500;
    int32_t gKalmanThreshold2 = 500;
    int32_t gNumCheck = 0;

    // Per-pixel history (see KalmanState). The last inputs are whole codes 0 ... 29999: 16 bits
    // hold them exactly.
    double gKalmanX[kMaxPixels];
    double gKalmanP[kMaxPixels];
    uint16_t gLastVal[kMaxPixels];
    double lastValid[kMaxPixels];
    int32_t gThresholdCheck[kMaxPixels];
    int32_t gCounterVariation[kMaxPixels];
    double x[kMaxPixels];
    double x2[kMaxPixels];
    uint16_t gLastInKalman1[kMaxPixels];
    int16_t g_nInit[kMaxPixels];
};

struct KalmanSettings {
    int mode;  // 1, 2 or 3
    double k;  // gain of mode 1
    double kMax;
    double k3Diff;
    double q;
    int32_t threshold;
    int32_t threshold2;
    int32_t numCheck;
};

// The last inputs are whole codes (0 ... 29999), kept in 16 bits.
struct KalmanState {
    double *x;          // estimate
    double *p;          // error estimate (mode 2)
    double *lastValid;  // last confirmed value
    double *sum;        // running sum and sum of squares (mode 2)
    double *sum2;
    uint16_t *lastVal;  // last input
    uint16_t *lastIn;   // last input of mode 3
    int32_t *check;     // consecutive in-threshold count
    int32_t *count;     // samples since the last restart (mode 2)
    int16_t *seen;      // 2 once mode 3 has seen the pixel
};

// Filters pixels [i0, i0 + 4k) four at a time with AVX2 and returns where it stopped (before
// i1). For mode 3, lastGain and any take the gain of the last filtered pixel. The per-pixel code
// filters the rest and the traced pixel, whose messages the vector form does not print.
int kalmanRangeAvx2(const KalmanSettings &s, const KalmanState &st, uint16_t *image, int i0, int i1,
                    double &lastGain, bool &any);

}  // namespace epc

// The Kalman filters' settings and per-pixel state as the vector form (filters_kalman_vec.cpp)
// sees them; filters_kalman.cpp owns both and runs the per-pixel code.
#pragma once

#include <cstdint>

namespace epc {

struct KalmanFilterState {};  // TODO(pipeline): state of this module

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

// Per-pixel Kalman filtering of the distance image over time: a simple filter with a fixed gain
// (mode 1), a full filter with the measured variance of the pixel (mode 2) and the simple
// filter with a gain that shrinks as the input moves (mode 3). Only distances are filtered;
// marker codes pass.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/epc/calc_sorted.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/filters_kalman.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "rk_cpu.h"

namespace epc {

namespace {

constexpr int kTracePixel = 4500;
constexpr uint16_t kMaxDistance = 29999;

// Simple filter with gain k.
double simpleFilter(KalmanFilterState &s, double v, int i, double k) {
    int32_t c = std::fabs(v - s.gLastVal[i]) < s.gKalmanThreshold ? s.gThresholdCheck[i] + 1 : 0;
    s.gLastVal[i] = static_cast<uint16_t>(v);
    s.gThresholdCheck[i] = c;
    s.gKalmanX[i] = (1.0 - k) * s.gKalmanX[i] + k * v;
    double result;
    if (c < s.gNumCheck) {
        result = s.lastValid[i];
    } else {
        s.gThresholdCheck[i] = s.gNumCheck;
        if (std::fabs(v - s.lastValid[i]) > s.gKalmanThreshold) s.gKalmanX[i] = v;
        s.lastValid[i] = v;
        result = s.gKalmanX[i];
    }
    if (i == kTracePixel) {
        print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d  leastValid: %2.4f \n",
              s.gNumCheck, s.gThresholdCheck[i], s.lastValid[i]);
    }
    return result;
}

double fullFilter(KalmanFilterState &s, double v, int i) {
    const int32_t n = s.gCounterVariation[i];
    double r = 0.0;
    if (n == 0) {
        s.x[i] = s.x2[i] = 0.0;
    } else {
        s.x[i] += v;
        s.x2[i] += v * v;
        if (n >= 2) r = (s.x2[i] - s.x[i] * s.x[i] / n) / (n - 1);
    }
    // Rounding can leave the variance of a constant input a hair below zero.
    if (!(r > 0.0)) r = 0.0;
    const double p = s.gKalmanP[i] + s.gKalmanQ;
    const double gain = p + r > 0.0 ? p / (p + r) : 1.0;
    s.gKalmanP[i] = p * (1.0 - gain);
    const double u = s.gKalmanX[i] + gain * (v - s.gKalmanX[i]);
    const double d = std::fabs(v - s.gKalmanX[i]);
    const double t = n > 10 ? 6.0 * std::sqrt(r) : static_cast<double>(s.gKalmanThreshold2);

    auto restart = [&]() {
        s.lastValid[i] = v;
        s.gThresholdCheck[i] = 0;
        s.gCounterVariation[i] = -1;
        if (i == kTracePixel) print(1, 2, "reset Kalman 2  \n");
        return v;
    };

    double result;
    if (s.gNumCheck == 0) {
        if (d < t) {
            if (i == kTracePixel) print(1, 2, "threshold = %2.4f \n", t);
            result = u;
            s.lastValid[i] = u;
        } else {
            result = restart();
        }
    } else if (d >= t) {
        result = u;
        s.gThresholdCheck[i] = 0;
    } else {
        const int32_t c = s.gThresholdCheck[i] + 1;
        if (c != s.gNumCheck) {
            s.gThresholdCheck[i] = c;
            result = u;
        } else {
            s.gThresholdCheck[i] = 0;
            if (std::fabs(s.lastValid[i] - v) < t) {
                result = u;
                s.lastValid[i] = u;
            } else {
                result = restart();
            }
        }
    }
    s.gKalmanX[i] = result;
    if (s.gCounterVariation[i] < INT32_MAX) s.gCounterVariation[i] += 1;
    if (i == kTracePixel) {
        print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d \n ", s.gNumCheck,
              s.gThresholdCheck[i]);
    }
    return result;
}

double adaptiveFilter(KalmanFilterState &s, double v, int i, double &gainUsed) {
    double gain = 1.0;
    if (s.g_nInit[i] == 2) {
        const double d = std::fabs(s.gLastInKalman1[i] - v);
        gain = d == 0.0 ? s.gK_max : s.gKalman3Diff / d;
        if (gain > s.gK_max) gain = s.gK_max;
        s.gLastInKalman1[i] = static_cast<uint16_t>(v);
    }
    const double result = simpleFilter(s, v, i, gain);
    s.g_nInit[i] = 2;
    gainUsed = gain;
    if (i == kTracePixel) print(1, 2, "set gK 4500: %2.4f \n", gain);
    return result;
}

}  // namespace

int calculationEnableKalman(int mode) {
    KalmanFilterState &s = pipe().kalman;
    s.gEnableKalman = mode;
    memset(s.gCounterVariation, 0, sizeof s.gCounterVariation);
    return mode;
}

double calculationSetKalmanK(double k) {
    KalmanFilterState &s = pipe().kalman;
    s.gKalmanK = s.gK_max = k;
    return k;
}

double calculationSetKalmanKdiff(double d) {
    pipe().kalman.gKalman3Diff = d;
    return d;
}

double calculationSetKalmanQ(double q) {
    pipe().kalman.gKalmanQ = q;
    return q;
}

int calculationSetKalmanThreshold(int which, int t) {
    KalmanFilterState &s = pipe().kalman;
    (which == 1 ? s.gKalmanThreshold : s.gKalmanThreshold2) = t;
    return t;
}

int calculationSetKalmanNumCheck(int n) {
    pipe().kalman.gNumCheck = n;
    return n;
}

void calculationInitKalman() {
    KalmanFilterState &s = pipe().kalman;
    memset(s.gKalmanP, 0x01, sizeof s.gKalmanP);
}

void calculationResetKalmanState() {
    KalmanFilterState &s = pipe().kalman;
    memset(s.gKalmanX, 0, sizeof s.gKalmanX);
    memset(s.gLastVal, 0, sizeof s.gLastVal);
    memset(s.lastValid, 0, sizeof s.lastValid);
    memset(s.gThresholdCheck, 0, sizeof s.gThresholdCheck);
    memset(s.gCounterVariation, 0, sizeof s.gCounterVariation);
    memset(s.x, 0, sizeof s.x);
    memset(s.x2, 0, sizeof s.x2);
    memset(s.gLastInKalman1, 0, sizeof s.gLastInKalman1);
    memset(s.g_nInit, 0, sizeof s.g_nInit);
    calculationInitKalman();
}

bool calculationKalmanOn() {
    const int32_t mode = pipe().kalman.gEnableKalman;
    return mode == 1 || mode == 2 || mode == 3;
}

namespace {

void filterPixels(KalmanFilterState &s, int mode, uint16_t *image, int i0, int i1, double &lastGain,
                  bool &any) {
    for (int i = i0; i < i1; ++i) {
        const uint16_t v = image[i];
        if (v > kMaxDistance) continue;
        double r;
        if (mode == 1) {
            r = simpleFilter(s, v, i, s.gKalmanK);
        } else if (mode == 2) {
            r = fullFilter(s, v, i);
        } else {
            r = adaptiveFilter(s, v, i, lastGain);
            any = true;
        }
        image[i] = roundToU16(r);
    }
}

// The per-pixel code after the vector form's whole blocks of [i0, i1).
void filterVector(KalmanFilterState &s, int mode, uint16_t *image, int i0, int i1, double &lastGain,
                  bool &any) {
    const KalmanSettings settings{mode,
                                  s.gKalmanK,
                                  s.gK_max,
                                  s.gKalman3Diff,
                                  s.gKalmanQ,
                                  s.gKalmanThreshold,
                                  s.gKalmanThreshold2,
                                  s.gNumCheck};
    const KalmanState st{
        s.gKalmanX,       s.gKalmanP,        s.lastValid,         s.x,      s.x2, s.gLastVal,
        s.gLastInKalman1, s.gThresholdCheck, s.gCounterVariation, s.g_nInit};
    const int end = kalmanRangeAvx2(settings, st, image, i0, i1, lastGain, any);
    filterPixels(s, mode, image, end, i1, lastGain, any);
}

}  // namespace

void calculationFalmanFilteringRange(uint16_t *image, int i0, int i1, double &lastGain, bool &any) {
    KalmanFilterState &s = pipe().kalman;
    const int mode = s.gEnableKalman;
    if ((mode != 1 && mode != 2 && mode != 3) || !image) return;
    // The vector form rounds its results by a sum that needs rounding to nearest.
    if (!rk_cpu_avx2() || !rk_cpu_rounds_to_nearest()) {
        filterPixels(s, mode, image, i0, i1, lastGain, any);
        return;
    }
    // The traced pixel goes through the per-pixel code, which prints its messages.
    if (kTracePixel >= i0 && kTracePixel < i1) {
        filterVector(s, mode, image, i0, kTracePixel, lastGain, any);
        filterPixels(s, mode, image, kTracePixel, kTracePixel + 1, lastGain, any);
        filterVector(s, mode, image, kTracePixel + 1, i1, lastGain, any);
    } else {
        filterVector(s, mode, image, i0, i1, lastGain, any);
    }
}

void calculationKalmanEnd(double lastGain, bool any) {
    if (any) pipe().kalman.gK = lastGain;
}

void calculationFalmanFiltering(uint16_t *image) {
    double gain = 0.0;
    bool any = false;
    calculationFalmanFilteringRange(image, 0, distanceImageGeometry().pixels, gain, any);
    calculationKalmanEnd(gain, any);
}

}  // namespace epc

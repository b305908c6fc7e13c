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
#include "rk_cpu.h"

namespace epc {

namespace {

int32_t gEnableKalman = 0;
double gKalmanK = 0.1;
double gK_max = 0.1;
double gKalman3Diff = 0.1;  // gain numerator of mode 3
double gK = 1.0;
double gKalmanQ = 2.0;
int32_t gKalmanThreshold = 500;
int32_t gKalmanThreshold2 = 500;
int32_t gNumCheck = 0;

double gKalmanX[kMaxPixels];
double gKalmanP[kMaxPixels];
// The last inputs are whole codes 0 ... 29999: 16 bits hold them exactly.
uint16_t gLastVal[kMaxPixels];
double lastValid[kMaxPixels];
int32_t gThresholdCheck[kMaxPixels];
int32_t gCounterVariation[kMaxPixels];
double x[kMaxPixels];
double x2[kMaxPixels];
uint16_t gLastInKalman1[kMaxPixels];
int16_t g_nInit[kMaxPixels];

constexpr int kTracePixel = 4500;
constexpr uint16_t kMaxDistance = 29999;

// Simple filter with gain k.
double simpleFilter(double v, int i, double k) {
    int32_t c = std::fabs(v - gLastVal[i]) < gKalmanThreshold ? gThresholdCheck[i] + 1 : 0;
    gLastVal[i] = static_cast<uint16_t>(v);
    gThresholdCheck[i] = c;
    gKalmanX[i] = (1.0 - k) * gKalmanX[i] + k * v;
    double result;
    if (c < gNumCheck) {
        result = lastValid[i];
    } else {
        gThresholdCheck[i] = gNumCheck;
        if (std::fabs(v - lastValid[i]) > gKalmanThreshold) gKalmanX[i] = v;
        lastValid[i] = v;
        result = gKalmanX[i];
    }
    if (i == kTracePixel) {
        print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d  leastValid: %2.4f \n",
              gNumCheck, gThresholdCheck[i], lastValid[i]);
    }
    return result;
}

double fullFilter(double v, int i) {
    const int32_t n = gCounterVariation[i];
    double r = 0.0;
    if (n == 0) {
        x[i] = x2[i] = 0.0;
    } else {
        x[i] += v;
        x2[i] += v * v;
        if (n >= 2) r = (x2[i] - x[i] * x[i] / n) / (n - 1);
    }
    // Rounding can leave the variance of a constant input a hair below zero.
    if (!(r > 0.0)) r = 0.0;
    const double p = gKalmanP[i] + gKalmanQ;
    const double gain = p + r > 0.0 ? p / (p + r) : 1.0;
    gKalmanP[i] = p * (1.0 - gain);
    const double u = gKalmanX[i] + gain * (v - gKalmanX[i]);
    const double d = std::fabs(v - gKalmanX[i]);
    const double t = n > 10 ? 6.0 * std::sqrt(r) : static_cast<double>(gKalmanThreshold2);

    auto restart = [&]() {
        lastValid[i] = v;
        gThresholdCheck[i] = 0;
        gCounterVariation[i] = -1;
        if (i == kTracePixel) print(1, 2, "reset Kalman 2  \n");
        return v;
    };

    double result;
    if (gNumCheck == 0) {
        if (d < t) {
            if (i == kTracePixel) print(1, 2, "threshold = %2.4f \n", t);
            result = u;
            lastValid[i] = u;
        } else {
            result = restart();
        }
    } else if (d >= t) {
        result = u;
        gThresholdCheck[i] = 0;
    } else {
        const int32_t c = gThresholdCheck[i] + 1;
        if (c != gNumCheck) {
            gThresholdCheck[i] = c;
            result = u;
        } else {
            gThresholdCheck[i] = 0;
            if (std::fabs(lastValid[i] - v) < t) {
                result = u;
                lastValid[i] = u;
            } else {
                result = restart();
            }
        }
    }
    gKalmanX[i] = result;
    if (gCounterVariation[i] < INT32_MAX) gCounterVariation[i] += 1;
    if (i == kTracePixel) {
        print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d \n ", gNumCheck,
              gThresholdCheck[i]);
    }
    return result;
}

double adaptiveFilter(double v, int i, double &gainUsed) {
    double gain = 1.0;
    if (g_nInit[i] == 2) {
        const double d = std::fabs(gLastInKalman1[i] - v);
        gain = d == 0.0 ? gK_max : gKalman3Diff / d;
        if (gain > gK_max) gain = gK_max;
        gLastInKalman1[i] = static_cast<uint16_t>(v);
    }
    const double result = simpleFilter(v, i, gain);
    g_nInit[i] = 2;
    gainUsed = gain;
    if (i == kTracePixel) print(1, 2, "set gK 4500: %2.4f \n", gain);
    return result;
}

}  // namespace

int calculationEnableKalman(int mode) {
    gEnableKalman = mode;
    memset(gCounterVariation, 0, sizeof gCounterVariation);
    return mode;
}

double calculationSetKalmanK(double k) {
    gKalmanK = gK_max = k;
    return k;
}

double calculationSetKalmanKdiff(double d) {
    gKalman3Diff = d;
    return d;
}

double calculationSetKalmanQ(double q) {
    gKalmanQ = q;
    return q;
}

int calculationSetKalmanThreshold(int which, int t) {
    (which == 1 ? gKalmanThreshold : gKalmanThreshold2) = t;
    return t;
}

int calculationSetKalmanNumCheck(int n) {
    gNumCheck = n;
    return n;
}

void calculationInitKalman() {
    memset(gKalmanP, 0x01, sizeof gKalmanP);
}

void calculationResetKalmanState() {
    memset(gKalmanX, 0, sizeof gKalmanX);
    memset(gLastVal, 0, sizeof gLastVal);
    memset(lastValid, 0, sizeof lastValid);
    memset(gThresholdCheck, 0, sizeof gThresholdCheck);
    memset(gCounterVariation, 0, sizeof gCounterVariation);
    memset(x, 0, sizeof x);
    memset(x2, 0, sizeof x2);
    memset(gLastInKalman1, 0, sizeof gLastInKalman1);
    memset(g_nInit, 0, sizeof g_nInit);
    calculationInitKalman();
}

bool calculationKalmanOn() {
    return gEnableKalman == 1 || gEnableKalman == 2 || gEnableKalman == 3;
}

namespace {

void filterPixels(int mode, uint16_t *image, int i0, int i1, double &lastGain, bool &any) {
    for (int i = i0; i < i1; ++i) {
        const uint16_t v = image[i];
        if (v > kMaxDistance) continue;
        double r;
        if (mode == 1) {
            r = simpleFilter(v, i, gKalmanK);
        } else if (mode == 2) {
            r = fullFilter(v, i);
        } else {
            r = adaptiveFilter(v, i, lastGain);
            any = true;
        }
        image[i] = roundToU16(r);
    }
}

// The per-pixel code after the vector form's whole blocks of [i0, i1).
void filterVector(int mode, uint16_t *image, int i0, int i1, double &lastGain, bool &any) {
    const KalmanSettings s{
        mode,     gKalmanK, gK_max, gKalman3Diff, gKalmanQ, gKalmanThreshold, gKalmanThreshold2,
        gNumCheck};
    const KalmanState st{gKalmanX,       gKalmanP,        lastValid,         x,      x2, gLastVal,
                         gLastInKalman1, gThresholdCheck, gCounterVariation, g_nInit};
    const int end = kalmanRangeAvx2(s, st, image, i0, i1, lastGain, any);
    filterPixels(mode, image, end, i1, lastGain, any);
}

}  // namespace

void calculationFalmanFilteringRange(uint16_t *image, int i0, int i1, double &lastGain, bool &any) {
    const int mode = gEnableKalman;
    if ((mode != 1 && mode != 2 && mode != 3) || !image) return;
    // The vector form rounds its results by a sum that needs rounding to nearest.
    if (!rk_cpu_avx2() || !rk_cpu_rounds_to_nearest()) {
        filterPixels(mode, image, i0, i1, lastGain, any);
        return;
    }
    // The traced pixel goes through the per-pixel code, which prints its messages.
    if (kTracePixel >= i0 && kTracePixel < i1) {
        filterVector(mode, image, i0, kTracePixel, lastGain, any);
        filterPixels(mode, image, kTracePixel, kTracePixel + 1, lastGain, any);
        filterVector(mode, image, kTracePixel + 1, i1, lastGain, any);
    } else {
        filterVector(mode, image, i0, i1, lastGain, any);
    }
}

void calculationKalmanEnd(double lastGain, bool any) {
    if (any) gK = lastGain;
}

void calculationFalmanFiltering(uint16_t *image) {
    double gain = 0.0;
    bool any = false;
    calculationFalmanFilteringRange(image, 0, distanceImageGeometry().pixels, gain, any);
    calculationKalmanEnd(gain, any);
}

}  // namespace epc

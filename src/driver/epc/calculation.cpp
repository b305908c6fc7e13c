#include "driver/epc/calculation.h"

#include <algorithm>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"

namespace epc {

namespace {

// Filters and corrections of a distance image, in place, in their fixed order. The defect
// correction (whose replacements may chain) and the copy for the spatial filter run first on
// the calling thread; everything after works pixel by pixel (the spatial filter reads the copy)
// and runs on row bands.
void distancePostProcess(uint16_t *image, int drnuMode, int savedOffset) {
    imageCorrect(image);
    const bool spatial = imageProcessBegin(image);
    const int difference = imageDifferenceBegin();
    const bool kalman = calculationKalmanOn();
    if (drnuMode == 1 || drnuMode == 2) calibrationSetOffsetPhase(savedOffset);
    CorrectionPlan plan;
    correctionsPrepare(plan, drnuMode);

    const ImageGeometry g = plan.g;
    const int bands = calcBandsFor(g.rows);
    struct BandGain {
        double gain = 0.0;
        bool any = false;
    } gains[kMaxCalcBands];
    auto band = [&](int b) {
        const int r0 = g.rows * b / bands, r1 = g.rows * (b + 1) / bands;
        const int i0 = r0 * g.cols, i1 = r1 * g.cols;
        if (spatial) imageProcessRows(image, r0, r1);
        imageAverageRange(image, i0, i1);
        imageDifferenceRange(image, difference, i0, i1);
        if (kalman) calculationFalmanFilteringRange(image, i0, i1, gains[b].gain, gains[b].any);
        correctionsApplyRows(plan, image, r0, r1);
    };
    calcWorkersForEach(bands, band);

    imageDifferenceEnd(difference);
    for (int b = bands - 1; b >= 0; --b) {
        if (gains[b].any) {
            calculationKalmanEnd(gains[b].gain, true);
            break;
        }
    }
}

int distanceWithKind(int kind, uint16_t **data) {
    const int savedOffset = calibrationGetOffsetPhase();
    const int drnuMode = calculationGetEnableDRNU();
    if (drnuMode == 1 || drnuMode == 2) calibrationSetOffset(0, configGetDeviceAddress());
    const int n = calculationSortedByKind(kind, data);
    distancePostProcess(*data, drnuMode, savedOffset);
    return n;
}

// FLIM correction in mode 2 when available, else the grayscale correction when on.
void rawCorrections(uint16_t *image) {
    if (configGetCurrentMode() == 2 && calibrationIsFlimCorrectionAvailable()) {
        calculationCorrectFlim(image);
    } else if (getCorrectGrayscaleOffset() || getCorrectGrayscaleGain()) {
        calculateGrayscaleCorrection(image);
    }
}

}  // namespace

int calculationSortedByKind(int kind, uint16_t **data) {
    const CalculationState &c = pipe().calculation;
    if (c.dualMGX) {
        if (c.piDelay) {
            return c.pn ? calcPNMGXPiDelayGetDataSorted(kind, data)
                        : calcMGXPiDelayGetDataSorted(kind, data);
        }
        return c.pn ? calcPNMGXNoPiDelayGetDataSorted(kind, data)
                    : calcMGXNoPiDelayGetDataSorted(kind, data);
    }
    if (c.piDelay) {
        return c.pn ? calcPNDefPiDelayGetDataSorted(kind, data)
                    : calcDefPiDelayGetDataSorted(kind, data);
    }
    return c.pn ? calcPNDefNoPiDelayGetDataSorted(kind, data)
                : calcDefNoPiDelayGetDataSorted(kind, data);
}

int calculationDistanceSorted(uint16_t **data) {
    return distanceWithKind(kOutDistance, data);
}

int calculationDistanceAndAmplitudeSorted(uint16_t **data) {
    return distanceWithKind(kOutDistanceAndAmplitude, data);
}

int calculationAmplitudeSorted(uint16_t **data) {
    return calculationSortedByKind(kOutAmplitude, data);
}

int calculationEnablePiDelay(int on) {
    pipe().calculation.piDelay = on != 0;
    return on;
}
int calculationEnableDualMGX(int on) {
    pipe().calculation.dualMGX = on != 0;
    return on;
}
int calculationEnablePN(int on) {
    pipe().calculation.pn = on != 0;
    return on;
}
int calculationEnableHDR(int on) {
    pipe().calculation.hdr = on != 0;
    return on;
}
int calculationIsPiDelay() {
    return pipe().calculation.piDelay;
}
int calculationIsDualMGX() {
    return pipe().calculation.dualMGX;
}
int calculationIsPN() {
    return pipe().calculation.pn;
}
int calculationIsHDR() {
    return pipe().calculation.hdr;
}
void calculationEnableLinear() {}

int calculationBW(uint16_t **data) {
    uint16_t *frame = nullptr;
    const int got = pruGetImage(&frame);
    const uint32_t n = std::min<uint32_t>(got > 0 ? static_cast<uint32_t>(got) : 0, kRawOutSamples);
    uint16_t *const gBW = pipe().calculation.gBW;
    // Worked on a copy: the frame may be the caller's registered frame.
    if (configGetCurrentMode() != 2) {
        for (uint32_t i = 0; i < n; ++i) gBW[i] = frame[i] & 0x0FFF;
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const int v = frame[i] & 0x0FFF;
            int r;
            if (i < n / 2) {
                r = (frame[i] & 0x0800) ? v - 2048 : 0;
            } else {
                r = 2048 - v;
                if (r < 0) r = 0;
            }
            gBW[i] = static_cast<uint16_t>(r);
        }
    }
    *data = gBW;
    return static_cast<int>(n);
}

int calculationBWSorted(uint16_t **data) {
    const int n = calcBWSorted(data);
    rawCorrections(*data);
    return n;
}

int calculationDCSSorted(uint16_t **data) {
    const bool ambient = calculationGetEnableAmbientLight() != 0;
    if (ambient) {
        calculationSetDiffTemp(temperatureGetTemperature(configGetDeviceAddress()) -
                               calibrateGetTempCalib());
        calculationCopyGrayscaleForAmbient();
    }
    const int n = calcBWSorted(data);
    rawCorrections(*data);
    if (ambient) {
        const int ndcs = pruGetNDCS() > 0 ? pruGetNDCS() : 1;
        calculationAmbientDCSCorrection(*data, n / ndcs);
    }
    return n;
}

}  // namespace epc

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
#include "driver/epc/readout_rows.h"
#include "driver/epc/temperature.h"

namespace epc {

namespace {

// How the filters and corrections cut the image into bands: along the calculation's readout
// lines where the image is its whole readout (each band's rows are those that the same band of
// the calculation wrote, two pieces of rows with two halves), else in row bands.
struct PostBands {
    int bands = 1;
    int lines = 0;
    int rows = 0;
    int halves = 0;  // 0: row bands

    explicit PostBands(const ImageGeometry &g) : rows(g.rows) {
        const int h = pruGetNumberOfHalves();
        if (!calculationIsDualMGX() && (h == 1 || h == 2) && g.rows >= h && g.rows % h == 0) {
            halves = h;
            lines = g.rows / h;
            bands = calcBandsFor(lines);
        } else {
            bands = calcBandsFor(g.rows);
        }
    }
    ReadoutRows rowsOf(int b) const {
        if (halves > 0) return readoutBandRows(b, bands, lines, rows, halves);
        return {{rows * b / bands, 0}, {rows * (b + 1) / bands, 0}};
    }
};

// The gain of the last pixel (in image order) that the Kalman filter updated, of the pieces of
// rows that the bands filtered.
struct PieceGain {
    double gain = 0.0;
    bool any = false;
    int firstRow = -1;
};

void keepLastGain(const PieceGain (&gains)[kMaxCalcBands][2], int bands) {
    const PieceGain *last = nullptr;
    for (int b = 0; b < bands; ++b) {
        for (const PieceGain &piece : gains[b]) {
            if (piece.any && (!last || piece.firstRow > last->firstRow)) last = &piece;
        }
    }
    if (last) calculationKalmanEnd(last->gain, true);
}

// Filters and corrections of a distance image, in place, in their fixed order. The defect
// correction (whose replacements may chain) and the copy for the spatial filter run first on
// the calling thread; everything after works pixel by pixel (the spatial filter reads the copy)
// and runs on bands, each of which hands its finished pixels to `done` while they are in cache.
void distancePostProcess(uint16_t *image, int drnuMode, int savedOffset,
                         const DistancePixelsDone *done) {
    imageCorrect(image);
    const bool spatial = imageProcessBegin(image);
    const int difference = imageDifferenceBegin();
    const bool kalman = calculationKalmanOn();
    if (drnuMode == 1 || drnuMode == 2) calibrationSetOffsetPhase(savedOffset);
    CorrectionPlan plan;
    correctionsPrepare(plan, drnuMode);

    const ImageGeometry g = plan.g;
    const PostBands cut(g);
    PieceGain gains[kMaxCalcBands][2];
    auto piece = [&](int band, int slot, int r0, int r1, PieceGain &gain) {
        correctionsNoteWarmRows(plan, r0, r1, band, slot);
        if (r1 <= r0) return;
        const int i0 = r0 * g.cols, i1 = r1 * g.cols;
        if (spatial) imageProcessRows(image, r0, r1);
        imageAverageRange(image, i0, i1);
        imageDifferenceRange(image, difference, i0, i1);
        if (kalman) {
            gain.firstRow = r0;
            calculationFalmanFilteringRange(image, i0, i1, gain.gain, gain.any);
        }
        correctionsApplyRows(plan, image, r0, r1);
        if (done) done->pixels(done->ctx, image, i0, i1);
    };
    auto band = [&](int b) {
        const ReadoutRows r = cut.rowsOf(b);
        piece(b, kWarmPairs0, r.from[0], r.to[0], gains[b][0]);
        piece(b, kWarmPairs1, r.from[1], r.to[1], gains[b][1]);
    };
    calcWorkersForEach(cut.bands, band);

    imageDifferenceEnd(difference);
    keepLastGain(gains, cut.bands);
}

int distanceWithKind(int kind, uint16_t **data, const DistancePixelsDone *done = nullptr) {
    const int savedOffset = calibrationGetOffsetPhase();
    const int drnuMode = calculationGetEnableDRNU();
    if (drnuMode == 1 || drnuMode == 2) calibrationSetOffset(0, configGetDeviceAddress());
    const int n = calculationSortedByKind(kind, data);
    distancePostProcess(*data, drnuMode, savedOffset, done);
    return n;
}

// FLIM correction in mode 2 when available, else the grayscale correction when on.
void rawCorrections(uint16_t *image) {
    // FLIM wins over grayscale. Mode 2 without FLIM data falls through to the grayscale test,
    // where either switch is enough.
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

int calculationDistanceSortedThen(uint16_t **data, const DistancePixelsDone &done) {
    return distanceWithKind(kOutDistance, data, &done);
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
        // A DCS count of 0 or less counts as 1 to keep the division valid. With 4 planes, 307200
        // samples give 76800 per plane.
        const int ndcs = pruGetNDCS() > 0 ? pruGetNDCS() : 1;
        calculationAmbientDCSCorrection(*data, n / ndcs);
    }
    return n;
}

}  // namespace epc

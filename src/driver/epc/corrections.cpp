// Corrections of the sorted phase image: DRNU from the look-up table (mode 1) or from the
// distance images (mode 2), temperature compensation, the phase offset, ambient light per DCS
// value and per image, and the grayscale gain and offset. Marker codes pass every step.
#include "driver/epc/corrections.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/drnu2.h"
#include "driver/epc/offset_vec.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"
#include "driver/epc/temperature.h"
#include "rk_log.h"

namespace epc {

namespace {

// Slope of DRNU mode 1, phase units per temperature unit.
constexpr double kDrnuLutTempSlope = 3.12262;
// Distance from the calibration box, 29.5 ranges of 30000 codes.
constexpr double kBoxPhase = 885000.0;

bool isEpc635Part(int part) {
    return part == 4 || part == 5;
}
bool isEpc635() {
    return isEpc635Part(configGetPartType());
}

// T: the configured difference while the ambient-light correction is on, otherwise the frame's
// temperature against the calibration temperature.
double tempDiff(bool *fromHeader = nullptr) {
    const CorrectionsState &s = pipe().corrections;
    if (s.enableAmbientLight) {
        if (fromHeader) *fromHeader = false;
        return s.gTempDiff;
    }
    if (fromHeader) *fromHeader = true;
    return static_cast<double>(temperatureGetTemperatureByFrameHeader()) -
           pipe().calibration.gTempCal;
}

double stepLSB(uint16_t rmm) {
    return pipe().calibration.gStepCalMM * 30000.0 / rmm;
}
double tempSlope(uint16_t rmm) {
    return calibrateGetTempCoef(configGetPartType()) * 30000.0 / rmm;
}
double boxPhase() {
    return kBoxPhase / rangeCM(pipe().corrections.gSpeedOfLightDiv2);
}

void writeDrnuRegisters() {
    const int address = configGetDeviceAddress();
    for (int i = 0; i < 3; ++i) i2cWriteReg(address, reg::kDllResult + i, 0);
    i2cWriteReg(
        address, reg::kDllControl,
        pipe().corrections.enableDRNU != 0 ? reg::kDllControlUseResult : reg::kDllControlBypass);
}

// Columns [j0, j1) of image row r that lie on the calibration grid, and the grid index of
// column 0 of that row; false when the row lies outside the grid.
struct CalRow {
    int j0, j1;
    int base;  // grid index of image column 0 (may be negative; only [j0, j1) is used)
};

bool calibrationRow(int r, int cols, CalRow &out) {
    const int w = calibrateGetWidth();
    const int h = calibrateGetHeight();
    const int y = readOutGetTopLeftY() - 6 + r;
    if (y < 0 || y >= h) return false;
    const int x0 = readOutGetTopLeftX() - 4;
    out.j0 = std::max(0, -x0);
    out.j1 = std::min(cols, w - x0);
    out.base = y * w + x0;
    return out.j0 < out.j1;
}

}  // namespace

// ---- image corrections ----------------------------------------------------------------------

// ---- frame preparation and row bands ---------------------------------------------------------

namespace {

void prepareDrnuLut(CorrectionPlan &p) {
    const CorrectionsState &s = pipe().corrections;
    const double t = s.enableTemperature ? tempDiff() : 0.0;
    p.lutStep = stepLSB(rangeMM(s.gSpeedOfLightDiv2));
    p.lutShift = t * kDrnuLutTempSlope;
    p.lutTemperature = s.enableTemperature != 0;
}

// The table is indexed by the image position itself; pixels off the calibration grid keep their
// value. A table never loaded (or no memory for one) reads as zeros, as it always has: only the
// temperature shift applies then.
void drnuLutRows(const CorrectionPlan &p, uint16_t *image, int r0, int r1) {
    const CalibrationState &cal = pipe().calibration;
    const int32_t(*lut)[kMaxRows][kMaxCols] = cal.drnuLut.get();
    if (!lut && !p.lutTemperature) return;
    const int32_t offsetDRNU = cal.gOffsetDRNU;
    const int rows = std::min(std::min(r1, p.g.rows), cal.gHeight);
    const int cols = std::min(p.g.cols, cal.gWidth);
    for (int i = r0; i < rows; ++i) {
        uint16_t *line = image + i * p.g.cols;
        for (int j = 0; j < cols; ++j) {
            const uint16_t v = line[j];
            if (v >= kCodeLowAmplitude) continue;
            int64_t d = static_cast<int64_t>(v) - offsetDRNU;
            if (d < 0) d += kCodesPerPeriod;
            // round(d / S) clamped to the slots; no number (S of 0) gives slot 0.
            const double q = static_cast<double>(d) / p.lutStep;
            const int n = q >= 0.0 && q < kCalMaxDistances - 0.5 ? roundInRange(q)
                          : q >= kCalMaxDistances - 0.5          ? kCalMaxDistances - 1
                                                                 : 0;
            const double l = lut ? lut[n][i][j] : 0.0;
            line[j] = p.lutTemperature ? roundToU16(v - l - p.lutShift) : roundToU16(v - l);
        }
    }
}

void prepareDrnuImages(CorrectionPlan &p) {
    const CorrectionsState &s = pipe().corrections;
    const uint16_t rmm = rangeMM(s.gSpeedOfLightDiv2);
    const int set = calibrationCurrentSet();
    const CalibrationState &cal = pipe().calibration;
    Drnu2 &d = p.drnu2;
    d.images = cal.distImagesDRNU[set];
    d.lo = cal.distImagesDRNUMin[set];
    d.hi = cal.distImagesDRNUMax[set];
    d.plane = static_cast<size_t>(calibrateGetWidth()) * static_cast<size_t>(calibrateGetHeight());
    d.n = calibrateGetNumDistances();
    d.s = stepLSB(rmm);
    d.tk = s.enableTemperature ? tempDiff() * tempSlope(rmm) : 0.0;
    // No temperature difference is no shift, even where the slope is infinite (no range).
    if (std::isnan(d.tk)) d.tk = 0.0;
    p.drnu2Vector = drnu2FastUsable(d, set, p.drnu2Fast);
    p.drnu2Turns = cal.distImagesTurned[set] ? cal.distImagesDRNUTurn[set] : nullptr;
}

// Measured values of columns [j0, j1) turned as their pixels' images were; markers kept.
void turnSpan(const uint16_t *turns, const uint16_t *src, uint16_t *dst, int j0, int j1, int base) {
    for (int j = j0; j < j1; ++j) {
        const uint16_t v = src[j];
        dst[j] = v >= kCodeLowAmplitude
                     ? v
                     : static_cast<uint16_t>((v + turns[base + j]) % kCodesPerPeriod);
    }
}

// Rows from r on that continue row r both in the image and on the calibration grid (whole rows,
// the grid as wide as the image): one span for them all, so that the vector kernel's work runs
// on across the rows. The first row after them.
int rowsOfOneSpan(const ImageGeometry &g, int r, int r1, const CalRow &cr) {
    int next = r + 1;
    if (cr.j0 != 0 || cr.j1 != g.cols) return next;
    CalRow nc{0, 0, 0};
    while (next < r1 && next < g.rows && calibrationRow(next, g.cols, nc) && nc.j0 == 0 &&
           nc.j1 == g.cols && nc.base == cr.base + (next - r) * g.cols) {
        ++next;
    }
    return next;
}

// DRNU mode 2 of rows [r0, r1), and the phase offset after it when the plan says so: added to
// each row while it is in cache, by the vector kernel to the codes it computes.
void drnuImagesRows(const CorrectionPlan &p, uint16_t *destination, const uint16_t *source, int r0,
                    int r1) {
    const ImageGeometry &g = p.g;
    const bool offset = p.drnu2WithOffset;
    for (int r = r0; r < r1 && r < g.rows;) {
        const uint16_t *src = source + r * g.cols;
        uint16_t *dst = destination + r * g.cols;
        CalRow cr{0, 0, 0};
        if (!calibrationRow(r, g.cols, cr)) {
            if (dst != src) memmove(dst, src, sizeof(uint16_t) * static_cast<size_t>(g.cols));
            if (offset) phaseOffsetSpan(dst, g.cols, p.add);
            ++r;
            continue;
        }
        const int next = rowsOfOneSpan(g, r, r1, cr);
        const int j1 = cr.j1 + (next - r - 1) * g.cols;
        for (int j = 0; j < cr.j0; ++j) dst[j] = src[j];
        for (int j = j1; j < g.cols; ++j) dst[j] = src[j];
        const uint16_t *in = src;
        if (p.drnu2Turns) {
            turnSpan(p.drnu2Turns, src, dst, cr.j0, j1, cr.base);
            in = dst;
        }
        if (p.drnu2Vector) {
            drnu2FastSpan(p.drnu2, p.drnu2Fast, in, dst, cr.j0, j1, cr.base);
        } else {
            p.drnu2.span(in, dst, cr.j0, j1, cr.base);
            if (offset) phaseOffsetSpan(dst + cr.j0, j1 - cr.j0, p.add);
        }
        if (offset) {
            phaseOffsetSpan(dst, cr.j0, p.add);
            if (j1 < g.cols) phaseOffsetSpan(dst + j1, g.cols - j1, p.add);
        }
        r = next;
    }
}

void prepareTemperature(CorrectionPlan &p) {
    const char *f = "calculationTemperatureCompensation";
    bool fromHeader = false;
    const double t = tempDiff(&fromHeader);
    if (fromHeader) rk_log(RK_DBG, "[%s] tempDiff = %.2f\n", f, t);
    const int part = configGetPartType();
    print(1, 2, "calculationTemperatureCompensation: calibrateGetTempCoef= %2.6f\n",
          calibrateGetTempCoef(part));
    const double ks = std::round(tempSlope(rangeMM(pipe().corrections.gSpeedOfLightDiv2)) * t);
    p.shift = !(ks == ks)           ? 0
              : ks >= 2147483647.0  ? INT32_MAX
              : ks <= -2147483648.0 ? INT32_MIN
                                    : static_cast<int32_t>(ks);
}

void temperatureRange(const CorrectionPlan &p, uint16_t *image, int i0, int i1) {
    for (int i = i0; i < i1; ++i) {
        const uint16_t v = image[i];
        if (v <= kCodeLowAmplitude - 1) {
            image[i] = static_cast<uint16_t>(static_cast<int64_t>(v) - p.shift);
        }
    }
}

// drnuImages: the offset rule of DRNU mode 2 applies (the mode is on, and for a frame, its
// images correct it).
void prepareOffset(CorrectionPlan &p, bool drnuImages) {
    const CorrectionsState &s = pipe().corrections;
    int64_t a;
    if (!drnuImages) {
        a = s.offsetPhase;
    } else if (s.offsetPhaseDefaultEnabled == 1) {
        a = truncToInt(boxPhase());
    } else {
        a = static_cast<int64_t>(s.offsetPhase) + pipe().calibration.gOffsetDRNU;
    }
    a %= kCodesPerPeriod;
    if (a < 0) a += kCodesPerPeriod;
    p.add = static_cast<uint16_t>(a);
}

void offsetRange(const CorrectionPlan &p, uint16_t *image, int i0, int i1) {
    phaseOffsetSpan(image + i0, i1 - i0, p.add);
}

}  // namespace

void correctionsPrepare(CorrectionPlan &p, int drnuMode) {
    const CorrectionsState &s = pipe().corrections;
    p.g = distanceImageGeometry();
    p.step = kStepNone;
    if (drnuMode == 1) {
        if (s.enableDRNU != 0 && p.g.rows > 0) {
            p.step = kStepDrnuLut;
            prepareDrnuLut(p);
        }
    } else if (drnuMode == 2 && calibrationCurrentSetUsable()) {
        if (p.g.rows > 0) {
            p.step = kStepDrnuImages;
            prepareDrnuImages(p);
        }
    } else if (s.enableTemperature) {
        p.step = kStepTemperature;
        prepareTemperature(p);
    }
    prepareOffset(p, s.enableDRNU == 2 && calibrationCurrentSetUsable());
    if (p.step == kStepDrnuImages) {
        // Added by the DRNU stage itself, to codes still in cache.
        p.drnu2WithOffset = true;
        p.drnu2Fast.addOffset = true;
        p.drnu2Fast.add = p.add;
    }
}

void correctionsApplyRows(const CorrectionPlan &p, uint16_t *image, int r0, int r1) {
    r1 = std::min(r1, p.g.rows);
    if (r0 >= r1) return;
    const int i0 = r0 * p.g.cols, i1 = r1 * p.g.cols;
    switch (p.step) {
        case kStepDrnuLut:
            drnuLutRows(p, image, r0, r1);
            break;
        case kStepDrnuImages:
            drnuImagesRows(p, image, image, r0, r1);
            if (p.drnu2WithOffset) return;
            break;
        case kStepTemperature:
            temperatureRange(p, image, i0, i1);
            break;
        default:
            break;
    }
    offsetRange(p, image, i0, i1);
}

void correctionsNoteWarmRows(const CorrectionPlan &p, int r0, int r1, int band, int slot) {
    calcWorkersNoteWarm(band, slot, nullptr, 0);
    if (p.step != kStepDrnuImages || !p.drnu2Vector) return;
    r1 = std::min(r1, p.g.rows);
    CalRow first{0, 0, 0}, last{0, 0, 0};
    if (r0 >= r1 || !calibrationRow(r0, p.g.cols, first) ||
        !calibrationRow(r1 - 1, p.g.cols, last)) {
        return;
    }
    // The rows lie on consecutive rows of the grid: one range of grid indices.
    const int from = first.base + first.j0, to = last.base + last.j1;
    if (from < 0 || to <= from) return;
    // The kept pairs settle most blocks alone; the bounds and guesses of the blocks that count
    // their images are prefetched by the kernel as it finds them.
    const size_t block0 = static_cast<size_t>(from) / kCalTileLanes;
    const size_t blocks = static_cast<size_t>(to - 1) / kCalTileLanes + 1 - block0;
    calcWorkersNoteWarm(band, slot, p.drnu2Fast.pairs + block0, blocks * sizeof(Drnu2Pairs));
}

// ---- image corrections ----------------------------------------------------------------------

void calculationCorrectDRNU(uint16_t *image) {
    CorrectionPlan p;
    p.g = distanceImageGeometry();
    if (pipe().corrections.enableDRNU == 0 || !image || p.g.rows == 0) return;
    prepareDrnuLut(p);
    drnuLutRows(p, image, 0, p.g.rows);
}

void calculationCorrectDRNU2_opt(uint16_t *destination, uint16_t *source) {
    CorrectionPlan p;
    p.g = distanceImageGeometry();
    if (!destination || !source || p.g.rows == 0) return;
    if (!calibrationCurrentSetUsable()) {
        // No images of this frequency: the values stay as they are.
        if (destination != source) {
            memmove(destination, source, sizeof(uint16_t) * static_cast<size_t>(p.g.pixels));
        }
        return;
    }
    prepareDrnuImages(p);
    drnuImagesRows(p, destination, source, 0, p.g.rows);
}

void calculationTemperatureCompensation(uint16_t *image) {
    if (!pipe().corrections.enableTemperature || !image) return;
    CorrectionPlan p;
    prepareTemperature(p);
    temperatureRange(p, image, 0, distanceImageGeometry().pixels);
}

void calculationAddOffset(uint16_t *image) {
    if (!image) return;
    CorrectionPlan p;
    prepareOffset(p, pipe().corrections.enableDRNU == 2);
    offsetRange(p, image, 0, distanceImageGeometry().pixels);
}

void calculateGrayscaleCorrection(uint16_t *image) {
    if (!image) return;
    const ImageGeometry g = planeImageGeometry();
    const CorrectionsState &s = pipe().corrections;
    const int correctOffset = s.correctGrayscaleOffset;
    const int correctGain = s.correctGrayscaleGain;
    print(1, 2, "grayscale offsetX= %d offsetY=%d  width= %d  height = %d\n",
          readOutGetTopLeftX() - 4, readOutGetTopLeftY() - 6, g.cols, g.rows);
    const double *gains = pipe().calibration.grayScaleGain;
    const double *offsets = pipe().calibration.grayScaleOffset;
    for (int r = 0; r < g.rows; ++r) {
        CalRow cr{0, 0, 0};
        if (!calibrationRow(r, g.cols, cr)) continue;
        uint16_t *line = image + r * g.cols;
        for (int j = cr.j0; j < cr.j1; ++j) {
            const int c = cr.base + j;
            if (correctOffset && line[j] <= kCodeLowAmplitude - 1) {
                line[j] = roundToU16(line[j] - offsets[c]);
            }
            if (correctGain && line[j] <= kCodeLowAmplitude - 1) {
                line[j] = roundToU16((line[j] - 2048) * gains[c] + 2048);
            }
        }
    }
}

// ---- ambient light --------------------------------------------------------------------------

// Called per pixel: one look-up of the pipeline.
uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray) {
    const Pipeline &pl = pipe();
    const double factor = pl.corrections.gAmbientLightFactor;
    int16_t a;
    if (isEpc635Part(pl.chip.partType)) {
        a = roundToI16(((gray >> 4) - 2048) / factor);
        a = static_cast<int16_t>(a * 16);
    } else {
        a = roundToI16((gray - 2048) / factor);
    }
    return static_cast<uint16_t>(dcs - a);
}

void calculationCopyGrayscaleForAmbient() {
    Pipeline &pl = pipe();
    memcpy(pl.corrections.gAmpGrayscale, pl.temperature.gTemperatureGrayscaleData,
           sizeof pl.corrections.gAmpGrayscale);
}

void calculationAmbientDCSCorrection(uint16_t *image, int samplesPerPlane) {
    if (!image || samplesPerPlane <= 0) return;
    const CorrectionsState &s = pipe().corrections;
    const double factor = s.gAmbientLightFactor;
    const uint16_t *ampGray = s.gAmpGrayscale;
    print(1, 2, "gAmbientLightFactor = %2.4f  pixelPerDCS= %d \n", factor, samplesPerPlane);
    // One gray value per sensor pixel; the second plane exists only with two DCS or more.
    const bool twoPlanes = pruGetNDCS() >= 2;
    int count = std::min(samplesPerPlane, kMaxPixels);
    if (twoPlanes) count = std::min(count, kRawOutSamples - samplesPerPlane);
    const bool epc635 = isEpc635();
    for (int i = 0; i < count; ++i) {
        const uint16_t gray = epc635 ? static_cast<uint16_t>(ampGray[i] >> 4) : ampGray[i];
        const int16_t a = roundToI16((gray - 2048) / factor);
        const uint16_t d0 = image[i];
        image[i] = static_cast<uint16_t>(d0 - a);
        if (twoPlanes) {
            const uint16_t d1 = image[i + samplesPerPlane];
            image[i + samplesPerPlane] = static_cast<uint16_t>(d1 - a);
            if (i < 10) {
                print(1, 2, "dcs0= %d  dcs1= %d  newDCS0= %d  newDCS1= %d  ampGray= %d\n", d0, d1,
                      image[i], image[i + samplesPerPlane], gray);
            }
        } else if (i < 10) {
            print(1, 2, "dcs0= %d  dcs1= %d  newDCS0= %d  newDCS1= %d  ampGray= %d\n", d0, 0,
                  image[i], 0, gray);
        }
    }
}

// ---- switches -------------------------------------------------------------------------------

int calculationSetEnableDRNU(int mode) {
    CorrectionsState &s = pipe().corrections;
    // A frequency switched to while DRNU was off has not loaded its set yet.
    if (mode == 2) calibrationEnsureCurrentSet();
    s.enableDRNU = mode;
    writeDrnuRegisters();
    if (mode == 0) {
        s.offsetPhaseDefault = calibrateGetoffsetPhaseDefaultFPN();
    } else {
        s.offsetPhase = s.offsetPhaseDefault =
            truncToInt(boxPhase() - pipe().calibration.gOffsetDRNU);
    }
    return mode;
}
int calculationGetEnableDRNU() {
    return pipe().corrections.enableDRNU;
}

int calculationSetEnableTemperature(int on) {
    pipe().corrections.enableTemperature = on;
    writeDrnuRegisters();
    return on;
}
int calculationGetEnableTemperature() {
    return pipe().corrections.enableTemperature;
}

int calculationSetEnableAmbientLight(int on) {
    pipe().corrections.enableAmbientLight = on;
    return on;
}
int calculationGetEnableAmbientLight() {
    return pipe().corrections.enableAmbientLight;
}

void calculationSetAmbientLightFactor(double factor) {
    pipe().corrections.gAmbientLightFactor = factor;
}
double calculationGetAmbientLightFactor() {
    return pipe().corrections.gAmbientLightFactor;
}
void calculationSetAmbientLightFactorOrg(double factor) {
    pipe().corrections.gAmbientLightFactorOrg = factor;
}
double calculationGetAmbientLightFactorOrg() {
    return pipe().corrections.gAmbientLightFactorOrg;
}
void calculationSetDiffTemp(int diff) {
    pipe().corrections.gTempDiff = static_cast<int16_t>(diff);
}

int setCorrectGrayscaleOffset(int on) {
    return pipe().corrections.correctGrayscaleOffset = on;
}
int setCorrectGrayscaleGain(int on) {
    return pipe().corrections.correctGrayscaleGain = on;
}
int getCorrectGrayscaleOffset() {
    return pipe().corrections.correctGrayscaleOffset;
}
int getCorrectGrayscaleGain() {
    return pipe().corrections.correctGrayscaleGain;
}

// ---- phase offset ---------------------------------------------------------------------------

int calibrationSetOffset(int centimetres, int) {
    Pipeline &pl = pipe();
    const double rangeCm = pl.corrections.gSpeedOfLightDiv2 / pl.chip.modulationFrequency / 10.0;
    pl.corrections.offsetPhase = truncToInt(centimetres * 30000.0 / rangeCm);
    return 0;
}

int calibrationGetOffset(int) {
    const Pipeline &pl = pipe();
    return truncToInt(pl.corrections.offsetPhaseDefault / 30000.0 *
                      pl.corrections.gSpeedOfLightDiv2 / pl.chip.modulationFrequency / 10.0);
}

void calibrationSetOffsetPhase(int phase) {
    pipe().corrections.offsetPhase = phase;
}
int calibrationGetOffsetPhase() {
    return pipe().corrections.offsetPhase;
}
void calibrationSetDefaultOffsetPhase(int phase) {
    pipe().corrections.offsetPhaseDefault = phase;
}

int calibrationEnableDefaultOffset(int on) {
    CorrectionsState &s = pipe().corrections;
    if (on) {
        s.offsetPhase = s.offsetPhaseDefault;
        s.offsetPhaseDefaultEnabled = 1;
    } else {
        s.offsetPhaseDefaultEnabled = 0;
    }
    return on;
}
int calibrationIsDefaultEnabled() {
    return pipe().corrections.offsetPhaseDefaultEnabled;
}

// ---- coefficients ---------------------------------------------------------------------------

bool calibrateTempCoefUsable(double coef) {
    return std::isfinite(coef);
}
bool calibrateSpeedOfLightUsable(double value) {
    return std::isfinite(value) && value > 0.0;
}

void calibrateSetTempCoef(double coef, int partType) {
    if (!calibrateTempCoefUsable(coef)) return;
    CorrectionsState &s = pipe().corrections;
    (isEpc635Part(partType) ? s.gEpc635_TempCoef : s.gEpc660_TempCoef) = coef;
}
double calibrateGetTempCoef(int partType) {
    const CorrectionsState &s = pipe().corrections;
    return isEpc635Part(partType) ? s.gEpc635_TempCoef : s.gEpc660_TempCoef;
}
void calibrateSetSpeedOfLightDiv2(double value) {
    if (calibrateSpeedOfLightUsable(value)) pipe().corrections.gSpeedOfLightDiv2 = value;
}
double calibrateGetSpeedOfLightDiv2() {
    return pipe().corrections.gSpeedOfLightDiv2;
}
int calibrateGetoffsetPhaseDefaultFPN() {
    return 0;
}

}  // namespace epc

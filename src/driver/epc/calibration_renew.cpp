// Host-side renewal of the DRNU look-up table from the distance images of the current set: the
// table for a given step, the search for the step that flattens the slot means best, the
// writer of the table file and "temp_param.bin", and the display block.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/files.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"
#include "rk_log.h"

namespace epc {

namespace {

constexpr int kCoarseFirst = 2700;  // tenths of a millimetre
constexpr int kCoarseLast = 3400;
constexpr int kCoarseStep = 20;
// One less than the coarse step, so the fine search tries each step between the winner and its two
// coarse neighbours: for a winner of 3000, 2981 to 3019.
constexpr int kFineSpan = 19;

// NaN becomes 0 and values outside the 32-bit range saturate, because a plain cast of either is
// undefined. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t roundToI32(double v) {
    if (!(v == v)) return 0;
    v = std::round(v);
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int16_t clampI16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

int calPixels() {
    return calibrateGetWidth() * calibrateGetHeight();
}

const uint16_t *currentImages() {
    return pipe().calibration.distImagesDRNU[calibrationCurrentSet()];
}

// Mean of distance image 0 over the calibration grid (integer division).
int32_t meanOfImage0() {
    const int pixels = calPixels();
    if (pixels <= 0) return 0;
    const uint16_t *img = currentImages();
    // 64 bits are needed: a full 328 x 252 image of 65535s adds up to about 5.4e9, more than 32
    // bits hold.
    int64_t sum = 0;
    for (int i = 0; i < pixels; ++i) sum += img[i];
    return static_cast<int32_t>(sum / pixels);
}

// Mean and population variance of the slot means.
void slotStatistics(const int16_t *means, int n, double &avg, double &var) {
    avg = 0.0;
    var = 0.0;
    // With no slots both results stay 0, which calibrationAutoRenew sees as a perfect score.
    if (n <= 0) return;
    for (int k = 0; k < n; ++k) avg += means[k];
    avg /= n;
    for (int k = 0; k < n; ++k) var += (means[k] - avg) * (means[k] - avg);
    var /= n;
}

// Slot means of the table that the step would give, without building it.
double scoreStep(double stepLSB, const char *who) {
    const int pixels = calPixels();
    const int n = calibrateGetNumDistances();
    const uint16_t *images = currentImages();
    const int32_t offset = pipe().calibration.gOffsetDRNU;
    int16_t means[kCalMaxDistances] = {};
    for (int k = 0; k < n && pixels > 0; ++k) {
        const uint16_t *img = images + static_cast<size_t>(k) * static_cast<size_t>(pixels);
        const double shift = static_cast<double>(offset) + k * stepLSB;
        int64_t sum = 0;
        for (int i = 0; i < pixels; ++i) sum += roundToI32(img[i] - shift);
        means[k] = clampI16(sum / pixels);
    }
    double avg, var;
    slotStatistics(means, n, avg, var);
    rk_log(RK_DBG, "[%s] drnu_avr: avg = %.2f, std^2=%.2f\n", who, avg, var);
    return var;
}

// Table of the current set's images for the step, in phase units per slot; false when there is
// no memory for the table.
bool buildTable(double stepLSB, const char *who) {
    if (!calibrationLutEnsure(who)) return false;
    CalibrationState &s = pipe().calibration;
    const int w = s.gWidth;
    const int h = s.gHeight;
    const int n = s.gNumDist;
    const uint16_t *images = currentImages();
    const int32_t offset = s.gOffsetDRNU;
    int32_t(*lut)[kMaxRows][kMaxCols] = s.drnuLut.get();
    for (int k = 0; k < n; ++k) {
        const uint16_t *img = images + static_cast<size_t>(k) * static_cast<size_t>(w * h);
        const double shift = static_cast<double>(offset) + k * stepLSB;
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                lut[k][row][col] = roundToI32(img[row * w + col] - shift);
            }
        }
    }
    return true;
}

// Slot means of the table (0 without one).
void tableAverages(const char *who, bool log) {
    CalibrationState &s = pipe().calibration;
    const int w = s.gWidth;
    const int h = s.gHeight;
    const int n = s.gNumDist;
    const int32_t(*lut)[kMaxRows][kMaxCols] = s.drnuLut.get();
    for (int k = 0; k < n; ++k) {
        int64_t sum = 0;
        for (int row = 0; row < h && lut; ++row) {
            for (int col = 0; col < w; ++col) sum += lut[k][row][col];
        }
        s.gDrnuLutAverage[k] = w * h > 0 ? clampI16(sum / (w * h)) : 0;
    }
    if (!log) return;
    double avg, var;
    slotStatistics(s.gDrnuLutAverage, n, avg, var);
    rk_log(RK_INF, "[%s] drnu_avr: avg = %.2f, std^2=%.2f\n", who, avg, var);
}

// Converts a step in tenths of a millimetre to phase units, with 30000 units spanning rmm. For rmm
// = 12500, a step of 3000 (300 mm) gives 300 * 30000 / 12500 = 720.
float stepLSBSingle(int stepTenthMM) {
    const uint16_t rmm = rangeMM(calibrateGetSpeedOfLightDiv2());
    return static_cast<float>(stepTenthMM) * 30000.0f / 10.0f / static_cast<float>(rmm);
}

void fillData() {
    CalibrationState &s = pipe().calibration;
    for (int k = 0; k < kCalMaxDistances; ++k) {
        s.gData[k] = s.gDrnuLutAverage[k];
        s.gData[kCalMaxDistances + k] = s.gTemperatureDRNU[k];
    }
}

// Writes the value low byte first on any host, so the binary file has one layout everywhere.
// Returns false on a short write.
template <class T>
bool writeLE(FILE *fp, T value) {
    unsigned char b[sizeof(T)];
    memcpy(b, &value, sizeof b);
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
    }
    return fwrite(b, 1, sizeof b, fp) == sizeof b;
}

void logDelayEstimate() {
    uint8_t delayCal = 0;
    i2cReadReg(configGetDeviceAddress(), reg::kDelayCalibration, &delayCal);
    const CalibrationState &s = pipe().calibration;
    const double f = pipe().chip.modulationFrequency;
    const double c2 = calibrateGetSpeedOfLightDiv2();
    const double stepLSB = f * (s.gStepCalMM * 30000.0) / c2;
    const double delayCalNew =
        stepLSB / (450000.0 / (c2 / (10.0 * f))) - (s.gTempCal - 270) * 0.00395 / 10.0;
    const int newDelCal = truncToInt((delayCalNew - 1.8) / 0.003 + 128.0);
    const double delayCalOrg = (delayCal - 128) * 0.003 + 1.8;
    rk_log(RK_INF,
           "[%s] orgDelCal= %d  newDelCal= %d  delayCalOrg= %2.4f  delayCalNew= %2.4f  "
           "gStepCalMM= %2.4f  stepLSB= %2.4f\n",
           "calibrateRenewDRNU", static_cast<int>(delayCal), newDelCal, delayCalOrg, delayCalNew,
           s.gStepCalMM, stepLSB);
}

}  // namespace

int calibrationWriteHeaderFiles() {
    const char *f = "calibrationWriteHeaderFiles";
    char name[256];
    calibrationGetLutName(name, sizeof name, calibrationCurrentSet());
    FILE *fp = fopen(filesPath(name).c_str(), "w");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return -1;
    }
    const CalibrationState &s = pipe().calibration;
    fprintf(fp, "%d\n%d\n%f\n", s.gOffsetDRNU, s.gTempCal, s.gStepCalMM);
    const int w = s.gWidth;
    const int h = s.gHeight;
    const int n = s.gNumDist;
    const int32_t(*lut)[kMaxRows][kMaxCols] = s.drnuLut.get();  // zeros without a table
    char line[kMaxCols * 12 + 2];
    for (int k = 0; k < n; ++k) {
        for (int row = 0; row < h; ++row) {
            char *p = line;
            for (int col = 0; col < w; ++col) {
                if (col > 0) *p++ = ' ';
                p = std::to_chars(p, line + sizeof line - 1, lut ? lut[k][row][col] : 0).ptr;
            }
            *p++ = '\n';
            fwrite(line, 1, static_cast<size_t>(p - line), fp);
        }
    }
    const bool ok = fclose(fp) == 0;

    FILE *bp = fopen(filesPath("temp_param.bin").c_str(), "wb");
    if (!bp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, "temp_param.bin");
        return -1;
    }
    bool wrote = writeLE(bp, s.gOffsetDRNU) && writeLE(bp, s.gTempCal) && writeLE(bp, s.gStepCalMM);
    wrote = fclose(bp) == 0 && wrote;
    return ok && wrote ? 0 : -1;
}

int calibrationDRNU_FromFile(int stepTenthMM) {
    const char *f = "calibrationDRNU_FromFile";
    CalibrationState &s = pipe().calibration;
    s.gStepCalMM = stepTenthMM / 10.0;
    calibrationLoadTemperatureDRNU();
    s.gOffsetDRNU = meanOfImage0();
    const uint16_t rmm = rangeMM(calibrateGetSpeedOfLightDiv2());
    const double stepLSB = s.gStepCalMM * 30000.0 / rmm;
    if (configPrint() >= 2) {
        rk_log(RK_INF, "[%s] gStepCalMM= %2.4f, stepLSB= %2.2f offsetDRNU= %d\n", f, s.gStepCalMM,
               stepLSB, s.gOffsetDRNU);
    }
    if (!buildTable(stepLSB, f)) return -1;
    calibrationWriteHeaderFiles();
    tableAverages(f, true);
    return 0;
}

int calibrationAutoRenew() {
    const char *f = "calibrationAutoRenew";
    CalibrationState &cal = pipe().calibration;
    calibrationLoadTemperatureDRNU();
    cal.gOffsetDRNU = meanOfImage0();

    double best = 1e9;
    int winner = -1;
    for (int s = kCoarseFirst; s <= kCoarseLast; s += kCoarseStep) {
        const double score = scoreStep(stepLSBSingle(s), f);
        if (score < best) {
            best = score;
            winner = s;
        }
    }
    if (winner < 0 || winner == kCoarseFirst || winner == kCoarseLast) {
        rk_log(RK_WRN, "[%s]  cannot find best step between %d ~ %d\n", f, kCoarseFirst,
               kCoarseLast);
        return 0;
    }
    rk_log(RK_INF, "[%s] best step (coarse search) : %d, std = %.2f\n", f, winner, best);

    int fine = winner;
    for (int s = winner - kFineSpan; s <= winner + kFineSpan; ++s) {
        const double score = scoreStep(stepLSBSingle(s), f);
        if (score < best) {
            best = score;
            fine = s;
        }
    }
    rk_log(RK_INF, "[%s] best step (fine search) : %d, std = %.2f\n", f, fine, best);
    cal.gStepCalMM = fine / 10.0;
    // The table of the step found, so that what is written is what the search chose.
    if (!buildTable(static_cast<double>(stepLSBSingle(fine)), f)) return 0;
    calibrationWriteHeaderFiles();
    return 1;
}

int16_t *calibrateRenewDRNU(int stepTenthMM) {
    CalibrationState &s = pipe().calibration;
    if (stepTenthMM < 0) {
        calibrationAutoRenew();
        stepTenthMM = truncToInt(s.gStepCalMM * 10.0);
    } else if (stepTenthMM == 0) {
        stepTenthMM = truncToInt(s.gStepCalMM * 10.0);
    }
    calibrationLoadDistanceImages(calibrationCurrentSet());
    calibrationDRNU_FromFile(stepTenthMM);
    calibrationLoadTemperatureDRNU();
    fillData();
    logDelayEstimate();
    return s.gData;
}

int16_t *calibrateShowDRNU() {
    tableAverages("calibrateShowDRNU", false);
    calibrationLoadTemperatureDRNU();
    fillData();
    return pipe().calibration.gData;
}

}  // namespace epc

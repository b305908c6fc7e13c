// Calibration store and loaders: the DRNU parameter file, the look-up tables, the distance images
// with their per-pixel minimum and maximum, the temperature file and the grayscale gain/offset
// file, all named after the chip and read from the working directory.
#include "driver/epc/calibration.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/epc/calibration_io.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/pipeline.h"
#include "rk_log.h"

namespace epc {

alignas(64) int32_t drnuLut[kCalMaxDistances][kMaxRows][kMaxCols];
alignas(64) int32_t drnuLutTemp[kCalSets][kCalSetValues];
alignas(64) uint16_t distImagesDRNU[kCalSets][kCalSetValues];
alignas(64) uint16_t distImagesDRNUMin[kCalSets][kMaxPixels];
alignas(64) uint16_t distImagesDRNUMax[kCalSets][kMaxPixels];
alignas(64) uint8_t distImagesDRNUSorted[kCalSets][kMaxPixels];
int32_t distImagesSortedCount[kCalSets] = {-1, -1};
int32_t distImagesSortedPlane[kCalSets] = {-1, -1};
alignas(64) uint16_t distImagesDRNUTiles[kCalSets][kCalSetValues + kCalTileLanes];
alignas(64) uint16_t distImagesDRNUGuess[kCalSets][kMaxPixels];
uint32_t distImagesLoads[kCalSets];
int32_t gOffsetDRNU_Temp[kCalSets];
int32_t gTempCal_Temp[kCalSets];
double gStepCalMM_Temp[kCalSets];
int32_t gOffsetDRNU;
int32_t gTempCal;
double gStepCalMM;
int16_t gTemperatureDRNU[kCalMaxDistances];
int16_t gDrnuLutAverage[kCalMaxDistances];
int16_t gData[2 * kCalMaxDistances];
alignas(64) double grayScaleGain[kMaxPixels];
alignas(64) double grayScaleOffset[kMaxPixels];

namespace {

int32_t gWidth = 320;
int32_t gHeight = 240;
int32_t gNumDist = 30;
uint16_t nCols = 320;
uint16_t nRows = 240;

int drnuDiffTemp = 0;
int drnuDelay = 0;
int drnuAverage = 0;

// Parameter file defaults when it cannot be read.
constexpr int32_t kDefaultOffsetDRNU = 8364;
constexpr int32_t kDefaultTempCal = 361;
constexpr double kDefaultStepCalMM = 298.2;

constexpr size_t kNameCap = 256;

bool isEpc635() {
    const int part = configGetPartType();
    return part == 4 || part == 5;
}

// "<chip>_<base>_W%03i_C%03i<suffix>"; returns the length before the suffix.
int buildName(char *buffer, size_t capacity, const char *base, const char *suffix) {
    if (!buffer || capacity == 0) return 0;
    int n = snprintf(buffer, capacity, "%s%s_W%03i_C%03i", isEpc635() ? "epc635_" : "epc660_", base,
                     static_cast<int>(configGetWaferID()), static_cast<int>(configGetChipID()));
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= capacity) n = static_cast<int>(capacity) - 1;
    snprintf(buffer + n, capacity - static_cast<size_t>(n), "%s", suffix);
    return n;
}

inline int setIndex(int set) {
    return set != 0 ? 1 : 0;
}

// Values of one set's table: slots x rows x columns of the calibration grid.
int setValueCount() {
    return gNumDist * gHeight * gWidth;
}

// Makes the set's table and constants the active ones; returns the matching default offset.
int activateSet(int set) {
    for (int k = 0; k < gNumDist; ++k) {
        for (int row = 0; row < gHeight; ++row) {
            memcpy(drnuLut[k][row], &drnuLutTemp[set][(k * gHeight + row) * gWidth],
                   sizeof(int32_t) * static_cast<size_t>(gWidth));
        }
    }
    gOffsetDRNU = gOffsetDRNU_Temp[set];
    gTempCal = gTempCal_Temp[set];
    gStepCalMM = gStepCalMM_Temp[set];
    const uint16_t rcm = rangeCM(calibrateGetSpeedOfLightDiv2());
    return truncToInt(885000.0 / rcm - gOffsetDRNU);
}

void printActive(int level, int newOffset) {
    const uint16_t rcm = rangeCM(calibrateGetSpeedOfLightDiv2());
    print(1, level,
          "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
          "%2.4f\n",
          gOffsetDRNU, static_cast<int>(rcm), 885000.0 / rcm, newOffset, gStepCalMM);
}

// Little-endian fields of the parameter file, read one by one: a field the file does not hold
// keeps its default.
template <class T>
bool readLE(FILE *fp, T &value) {
    unsigned char b[sizeof(T)];
    if (fread(b, 1, sizeof b, fp) != sizeof b) return false;
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
    }
    memcpy(&value, b, sizeof b);
    return true;
}

// One look-up table file into its set: three header lines, then slots x rows lines of up to
// gWidth values stored one after another.
int loadLutFile(int set) {
    const char *f = "calibrationLoadDRNU_LUT";
    char name[kNameCap];
    calibrationGetLutName(name, sizeof name, set);
    FILE *fp = fopen(name, "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return -1;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);

    auto firstWord = [&](auto parse, auto &out) {
        calReadLineTokens(fp, [&](const char *tok) {
            out = parse(tok);
            return false;
        });
    };
    firstWord(calParseInt, gOffsetDRNU_Temp[set]);
    firstWord(calParseInt, gTempCal_Temp[set]);
    firstWord(calParseDouble, gStepCalMM_Temp[set]);

    int32_t *dst = drnuLutTemp[set];
    const int total = setValueCount();
    const int lines = gNumDist * gHeight;
    int pos = 0;
    for (int line = 0; line < lines; ++line) {
        int inLine = 0;
        const bool got = calReadLineTokens(fp, [&](const char *tok) {
            if (inLine >= gWidth || pos >= total) return false;
            dst[pos++] = calParseInt(tok);
            ++inLine;
            return true;
        });
        if (!got) rk_log(RK_DBG, "[%s] error calibrationLoadDRNU_LUT\n", f);
    }
    fclose(fp);
    return 0;
}

// The tiles and slot-guess scales of a set's freshly loaded images (order flags already set).
void buildSearchTables(int set, int pixels) {
    const uint16_t *images = distImagesDRNU[set];
    uint16_t *tiles = distImagesDRNUTiles[set];
    const size_t n = static_cast<size_t>(gNumDist);
    for (int c = 0; c < pixels; ++c) {
        uint16_t *t = tiles + (static_cast<size_t>(c / kCalTileLanes) * n) * kCalTileLanes +
                      c % kCalTileLanes;
        for (size_t k = 0; k < n; ++k) {
            t[k * kCalTileLanes] = images[k * static_cast<size_t>(pixels) + static_cast<size_t>(c)];
        }
    }
    const uint16_t *lo = distImagesDRNUMin[set];
    const uint16_t *hi = distImagesDRNUMax[set];
    const uint8_t *sorted = distImagesDRNUSorted[set];
    uint16_t *guess = distImagesDRNUGuess[set];
    for (int c = 0; c < pixels; ++c) {
        const int span = hi[c] - lo[c];
        if (!sorted[c] || span <= 0) {
            guess[c] = 0;
            continue;
        }
        const int64_t g = static_cast<int64_t>(gNumDist) * 65536 / span;
        guess[c] = static_cast<uint16_t>(g > 65535 ? 65535 : (g < 1 ? 1 : g));
    }
}

}  // namespace

int calibrationCurrentSet() {
    return configGetModFreqMode() == 1 ? 1 : 0;
}

// ---- names ----------------------------------------------------------------------------------

int calibrationGetDistanceImagesName(char *buffer, int set) {
    return buildName(buffer, kNameCap, "images_drnu", set != 0 ? "_10.bin" : "_20.bin");
}

int calibrationGetParamName(char *buffer, int set) {
    return buildName(buffer, kNameCap, "drnu_param", set != 0 ? "_10.bin" : "_20.bin");
}

int calibrationGetLutName(char *buffer, size_t capacity, int set) {
    return buildName(buffer, capacity, "drnu", set != 0 ? "_10.csv" : "_20.csv");
}

int calibrationGetTemperatureName(char *buffer, size_t capacity, int frequencyKHz) {
    const char *suffix =
        frequencyKHz > 19999 ? "_20.csv" : (frequencyKHz > 9999 ? "_10.csv" : "_5.csv");
    return buildName(buffer, capacity, "temperature_drnu", suffix);
}

int calibrationGetGrayscaleName(char *buffer, size_t capacity) {
    if (!buffer || capacity == 0) return 0;
    const int n = snprintf(buffer, capacity, "./grayscale%s_gain_offset_W%03i_C%03i.txt",
                           isEpc635() ? "635" : "660", static_cast<int>(configGetWaferID()),
                           static_cast<int>(configGetChipID()));
    return n < 0 ? 0 : n;
}

// ---- geometry and accessors -----------------------------------------------------------------

void calibrateSetWidth(int width) {
    gWidth = width < 0 ? 0 : (width > kMaxCols ? kMaxCols : width);
}
int calibrateGetWidth() {
    return gWidth;
}
void calibrateSetHeight(int height) {
    gHeight = height < 0 ? 0 : (height > kMaxRows ? kMaxRows : height);
}
int calibrateGetHeight() {
    return gHeight;
}
void calibrateSetNumDistances(int n) {
    gNumDist = n < 0 ? 0 : (n > kCalMaxDistances ? kCalMaxDistances : n);
}
int calibrateGetNumDistances() {
    return gNumDist;
}
void calibrationSetNumberOfColumnsMax(int columns) {
    nCols = static_cast<uint16_t>(columns - 8);
}
void calibrationSetNumberOfRowsMax(int rows) {
    nRows = static_cast<uint16_t>(rows - 12);
}
uint16_t calibrationGetNumberOfColumnsMax() {
    return nCols;
}
uint16_t calibrationGetNumberOfRowsMax() {
    return nRows;
}
int calibrateGetTempCalib() {
    return gTempCal;
}
double calibrateGetStepCalMM() {
    return gStepCalMM;
}
int calibrationGetOffsetDRNU() {
    return gOffsetDRNU;
}

uint16_t calibrateGetDistImagePixel(int index) {
    if (index < 0 || index >= kCalSetValues) return 0;
    return distImagesDRNU[calibrationCurrentSet()][index];
}

int32_t calibrateGetDRNULutPixel(int slot, int row, int column) {
    if (slot < 0 || slot >= kCalMaxDistances || row < 0 || row >= kMaxRows || column < 0 ||
        column >= kMaxCols) {
        return 0;
    }
    return drnuLut[slot][row][column];
}

void calibrateSetDRNUDiffTemp(int diff) {
    drnuDiffTemp = diff;
}
int calibrateGetDRNUDiffTemp() {
    return drnuDiffTemp;
}
void calibrateSetDRNUDelay(int delay) {
    drnuDelay = delay;
}
int calibrateGetDRNUDelay() {
    return drnuDelay;
}
void calibrateSetDRNUAverage(int frames) {
    drnuAverage = frames;
}
int calibrateGetDRNUAverage() {
    return drnuAverage;
}

// ---- loaders --------------------------------------------------------------------------------

int calibrationLoadDRNU_LUT() {
    const char *f = "calibrationLoadDRNU_LUT";
    char name[kNameCap];
    calibrationGetParamName(name, 1);
    int32_t offset = kDefaultOffsetDRNU;
    int32_t temp = kDefaultTempCal;
    double step = kDefaultStepCalMM;
    if (FILE *fp = fopen(name, "rb")) {
        if (readLE(fp, offset) && readLE(fp, temp)) readLE(fp, step);
        // A step that is no number is of no use to any correction.
        if (!std::isfinite(step)) step = kDefaultStepCalMM;
        rk_log(RK_DBG, "[%s] gOffsetDRNU_Temp0:%d\n", f, offset);
        rk_log(RK_DBG, "[%s] gTempCal0:%d\n", f, temp);
        rk_log(RK_DBG, "[%s] gStepCalMM0:%2.4f\n", f, step);
        fclose(fp);
    }
    for (int s = 0; s < kCalSets; ++s) {
        gOffsetDRNU_Temp[s] = offset;
        gTempCal_Temp[s] = temp;
        gStepCalMM_Temp[s] = step;
    }

    const int set = calibrationCurrentSet();
    calibrationSetDefaultOffsetPhase(activateSet(set));

    for (int s = 0; s < kCalSets; ++s) {
        if (loadLutFile(s) < 0) return -1;
    }

    rk_log(RK_DBG, "[%s] FILE LOAD OK\n", f);
    const int newOffset = activateSet(set);
    printActive(2, newOffset);
    calibrationSetDefaultOffsetPhase(newOffset);
    return 0;
}

int calibrationLoadDistanceImages(int set) {
    const char *f = "calibrationLoadDistanceImages";
    set = setIndex(set);
    char name[kNameCap];
    calibrationGetDistanceImagesName(name, set);
    FILE *fp = fopen(name, "rb");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return -1;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);
    const size_t count = static_cast<size_t>(setValueCount());
    uint16_t *images = distImagesDRNU[set];
    // The images change from here on: what was known about their order no longer holds.
    distImagesSortedCount[set] = distImagesSortedPlane[set] = -1;
    ++distImagesLoads[set];
    if (fread(images, sizeof(uint16_t), count, fp) != count) {
        rk_log(RK_ERR, "[%s] Loading failed\n", f);
        fclose(fp);
        return -1;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i)
            images[i] = static_cast<uint16_t>((images[i] >> 8) | (images[i] << 8));
    }

    const int pixels = gWidth * gHeight;
    uint16_t *lo = distImagesDRNUMin[set];
    uint16_t *hi = distImagesDRNUMax[set];
    for (int i = 0; i < pixels; ++i) {
        lo[i] = 65535;
        hi[i] = 0;
    }
    uint8_t *sorted = distImagesDRNUSorted[set];
    for (int i = 0; i < pixels; ++i) sorted[i] = 1;
    for (int k = 0; k < gNumDist; ++k) {
        const uint16_t *img = images + static_cast<size_t>(k) * static_cast<size_t>(pixels);
        for (int i = 0; i < pixels; ++i) {
            if (img[i] < lo[i]) lo[i] = img[i];
            if (img[i] > hi[i]) hi[i] = img[i];
        }
        if (k == 0) continue;
        const uint16_t *prev = img - pixels;
        for (int i = 0; i < pixels; ++i) sorted[i] &= static_cast<uint8_t>(img[i] >= prev[i]);
    }
    buildSearchTables(set, pixels);
    distImagesSortedCount[set] = gNumDist;
    distImagesSortedPlane[set] = pixels;
    fclose(fp);
    return 0;
}

int calibrationDataFileCheck(int set) {
    char name[kNameCap];
    calibrationGetDistanceImagesName(name, set);
    FILE *fp = fopen(name, "rb");
    if (!fp) return -1;
    fclose(fp);
    return 0;
}

void calibrationUpdateFrequency() {
    if (calculationGetEnableDRNU() == 0) return;
    const int newOffset = activateSet(calibrationCurrentSet());
    printActive(1, newOffset);
    calibrationSetOffsetPhase(newOffset);
    calibrationSetDefaultOffsetPhase(newOffset);
}

int16_t *calibrationLoadTemperatureDRNU() {
    const char *f = "calibrationLoadTemperatureDRNU";
    char name[kNameCap];
    calibrationGetTemperatureName(name, sizeof name, pipe().chip.modulationFrequency);
    FILE *fp = fopen(name, "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return nullptr;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);
    int32_t sum = 0;
    for (int i = 0; i < gNumDist; ++i) {
        calReadLineTokens(fp, [&](const char *tok) {
            const int32_t v = calParseInt(tok);
            gTemperatureDRNU[i] =
                static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
            sum += gTemperatureDRNU[i];
            return false;
        });
    }
    gTempCal = gNumDist > 0 ? sum / gNumDist : 0;
    rk_log(RK_DBG, "[%s] gTempCal= %d\n", f, gTempCal);
    fclose(fp);
    return gTemperatureDRNU;
}

int calculateLoadGrayscaleGainOffset() {
    const char *f = "calculateLoadGrayscaleGainOffset";
    const ImageGeometry g = planeImageGeometry();
    for (int i = 0; i < g.pixels; ++i) {
        grayScaleOffset[i] = 0.0;
        grayScaleGain[i] = 1.0;
    }
    char name[kNameCap];
    calibrationGetGrayscaleName(name, sizeof name);
    FILE *fp = fopen(name, "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Could not open %s file.\n", f, name);
        return -1;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);

    auto readPlane = [&](double *dst, bool gains) {
        int pos = 0;
        int errors = 0;
        for (int line = 0; line < g.rows; ++line) {
            int inLine = 0;
            const bool got = calReadLineTokens(fp, [&](const char *tok) {
                if (inLine >= g.cols || pos >= g.pixels) return false;
                dst[pos++] = calParseDouble(tok);
                ++inLine;
                return true;
            });
            if (got) continue;
            if (gains) {
                rk_log(RK_DBG, "[%s] error gain: %d\n", f, ++errors);
            } else {
                rk_log(RK_DBG, "[%s] error offset: %d\n", f, ++errors);
            }
        }
    };
    readPlane(grayScaleGain, true);
    readPlane(grayScaleOffset, false);
    fclose(fp);
    return 0;
}

}  // namespace epc

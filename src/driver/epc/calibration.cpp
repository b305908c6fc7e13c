// Calibration store and loaders: the DRNU parameter file, the look-up tables, the distance images
// with their per-pixel minimum and maximum, the temperature file and the grayscale gain/offset
// file, all named after the chip and read from the camera's calibration folder.
#include "driver/epc/calibration.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "driver/epc/calibration_io.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/files.h"
#include "driver/epc/pipeline.h"
#include "rk_log.h"

namespace epc {

namespace {

// Parameter file defaults when it cannot be read.
constexpr int32_t kDefaultOffsetDRNU = 8364;
constexpr int32_t kDefaultTempCal = 361;
constexpr double kDefaultStepCalMM = 298.2;

// The name getters without a capacity argument write up to this many bytes, so their callers must
// supply a buffer at least this large.
constexpr size_t kNameCap = 256;

bool isEpc635() {
    const int part = configGetPartType();
    return part == 4 || part == 5;
}

// "<chip>_<base>_W%03i_C%03i<suffix>"; returns the length before the suffix.
int buildName(char *buffer, size_t capacity, const char *base, const char *suffix) {
    // Wafer 12 and chip 345 with base "drnu" and suffix "_20.csv" give
    // "epc660_drnu_W012_C345_20.csv" and the result 21.
    if (!buffer || capacity == 0) return 0;
    int n = snprintf(buffer, capacity, "%s%s_W%03i_C%03i", isEpc635() ? "epc635_" : "epc660_", base,
                     static_cast<int>(configGetWaferID()), static_cast<int>(configGetChipID()));
    if (n < 0) n = 0;
    // snprintf reports the length it wanted, not what fitted. Clamping keeps the suffix write
    // inside the buffer; on a full buffer it then writes just the terminator.
    if (static_cast<size_t>(n) >= capacity) n = static_cast<int>(capacity) - 1;
    snprintf(buffer + n, capacity - static_cast<size_t>(n), "%s", suffix);
    return n;
}

inline int setIndex(int set) {
    return set != 0 ? 1 : 0;
}

// Values of one set's table: slots x rows x columns of the calibration grid.
int setValueCount(const CalibrationState &s) {
    return s.gNumDist * s.gHeight * s.gWidth;
}

// Makes the set's table and constants the active ones; returns the matching default offset.
// Without tables there is nothing to copy: absent tables read as zeros either way.
int activateSet(CalibrationState &s, int set) {
    if (s.drnuLut) {
        for (int k = 0; k < s.gNumDist; ++k) {
            for (int row = 0; row < s.gHeight; ++row) {
                memcpy(s.drnuLut[k][row], &s.drnuLutTemp[set][(k * s.gHeight + row) * s.gWidth],
                       sizeof(int32_t) * static_cast<size_t>(s.gWidth));
            }
        }
    }
    s.gOffsetDRNU = s.gOffsetDRNU_Temp[set];
    s.gTempCal = s.gTempCal_Temp[set];
    s.gStepCalMM = s.gStepCalMM_Temp[set];
    const uint16_t rcm = rangeCM(calibrateGetSpeedOfLightDiv2());
    return truncToInt(885000.0 / rcm - s.gOffsetDRNU);
}

void printActive(const CalibrationState &s, int level, int newOffset) {
    const uint16_t rcm = rangeCM(calibrateGetSpeedOfLightDiv2());
    print(1, level,
          "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
          "%2.4f\n",
          s.gOffsetDRNU, static_cast<int>(rcm), 885000.0 / rcm, newOffset, s.gStepCalMM);
}

// Little-endian fields of the parameter file, read one by one: a field the file does not hold
// keeps its default.
template <class T>
bool readLE(FILE *fp, T &value) {
    unsigned char b[sizeof(T)];
    // A short read leaves value untouched, which is what preserves the caller's default.
    if (fread(b, 1, sizeof b, fp) != sizeof b) return false;
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
    }
    memcpy(&value, b, sizeof b);
    return true;
}

// One look-up table file into its set: three header lines, then slots x rows lines of up to
// gWidth values stored one after another.
int loadLutFile(CalibrationState &s, int set) {
    const char *f = "calibrationLoadDRNU_LUT";
    char name[kNameCap];
    calibrationGetLutName(name, sizeof name, set);
    FILE *fp = fopen(filesPath(name).c_str(), "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return -1;
    }
    if (!calibrationLutEnsure(f)) {
        fclose(fp);
        return -1;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);

    auto firstWord = [&](auto parse, auto &out) {
        calReadLineTokens(fp, [&](const char *tok) {
            out = parse(tok);
            return false;
        });
    };
    firstWord(calParseInt, s.gOffsetDRNU_Temp[set]);
    firstWord(calParseInt, s.gTempCal_Temp[set]);
    firstWord(calParseDouble, s.gStepCalMM_Temp[set]);

    int32_t *dst = s.drnuLutTemp[set];
    const int total = setValueCount(s);
    const int width = s.gWidth;
    const int lines = s.gNumDist * s.gHeight;
    int pos = 0;
    for (int line = 0; line < lines; ++line) {
        int inLine = 0;
        const bool got = calReadLineTokens(fp, [&](const char *tok) {
            if (inLine >= width || pos >= total) return false;
            dst[pos++] = calParseInt(tok);
            ++inLine;
            return true;
        });
        if (!got) rk_log(RK_DBG, "[%s] error calibrationLoadDRNU_LUT\n", f);
    }
    fclose(fp);
    return 0;
}

// The turn that makes pixel c's images rise within one period: they fall once by more than half
// a period (the phase wrap) and end short of the first image one period on. The wrap then moves
// to the middle of the span between the last image and that one, where no calibrated distance
// lies. 0 for images that need none or that no turn puts in order.
int wrapTurn(const uint16_t *images, size_t plane, int n, size_t c) {
    int falls = 0;
    for (int k = 0; k < n; ++k) {
        const int v = images[static_cast<size_t>(k) * plane + c];
        if (v >= kCodesPerPeriod) return 0;
        if (k > 0 && images[static_cast<size_t>(k - 1) * plane + c] - v > kCodesPerPeriod / 2)
            ++falls;
    }
    if (falls != 1) return 0;
    const int last = images[static_cast<size_t>(n - 1) * plane + c] + kCodesPerPeriod;
    const int firstNext = images[c] + kCodesPerPeriod;
    if (last >= firstNext) return 0;
    const int middle = (last + firstNext) / 2 % kCodesPerPeriod;
    return (kCodesPerPeriod - middle) % kCodesPerPeriod;
}

// Turns the images of every pixel that crosses the wrap (distImagesDRNUTurn); the turns are
// kept only for a set that has such a pixel.
void turnWrappedPixels(CalibrationState &s, int set, int pixels, int n) {
    uint16_t *images = s.distImagesDRNU[set];
    const size_t plane = static_cast<size_t>(pixels);
    bool any = false;
    for (size_t c = 0; c < plane && !any; ++c) any = wrapTurn(images, plane, n, c) != 0;
    s.distImagesTurned[set] = any;
    if (!any) return;
    uint16_t *turns = s.distImagesDRNUTurn[set];
    for (size_t c = 0; c < plane; ++c) {
        const int turn = wrapTurn(images, plane, n, c);
        turns[c] = static_cast<uint16_t>(turn);
        for (int k = 0; turn != 0 && k < n; ++k) {
            uint16_t &v = images[static_cast<size_t>(k) * plane + c];
            v = static_cast<uint16_t>((v + turn) % kCodesPerPeriod);
        }
    }
}

// The tiles and slot-guess scales of a set's freshly loaded images (order flags already set).
void buildSearchTables(CalibrationState &s, int set, int pixels) {
    const uint16_t *images = s.distImagesDRNU[set];
    uint16_t *tiles = s.distImagesDRNUTiles[set];
    const size_t n = static_cast<size_t>(s.gNumDist);
    for (int c = 0; c < pixels; ++c) {
        uint16_t *t = tiles + (static_cast<size_t>(c / kCalTileLanes) * n) * kCalTileLanes +
                      c % kCalTileLanes;
        for (size_t k = 0; k < n; ++k) {
            t[k * kCalTileLanes] = images[k * static_cast<size_t>(pixels) + static_cast<size_t>(c)];
        }
    }
    const uint16_t *lo = s.distImagesDRNUMin[set];
    const uint16_t *hi = s.distImagesDRNUMax[set];
    const uint8_t *sorted = s.distImagesDRNUSorted[set];
    uint16_t *guess = s.distImagesDRNUGuess[set];
    for (int c = 0; c < pixels; ++c) {
        const int span = hi[c] - lo[c];
        if (!sorted[c] || span <= 0) {
            guess[c] = 0;
            continue;
        }
        const int64_t g = static_cast<int64_t>(n) * 65536 / span;
        guess[c] = static_cast<uint16_t>(g > 65535 ? 65535 : (g < 1 ? 1 : g));
    }
}

bool setLoaded(const CalibrationState &s, int set) {
    return s.distImagesLoaded[set];
}

// Modes 0 and 1 have a calibration set each; the slower ones have none.
bool frequencyHasSet() {
    const int mode = configGetModFreqMode();
    return mode == 0 || mode == 1;
}

bool fileExists(const char *name) {
    FILE *fp = fopen(filesPath(name).c_str(), "rb");
    if (fp) fclose(fp);
    return fp != nullptr;
}

// The parameter file of one set into that set's constants; false when it cannot be opened.
bool loadParamFile(CalibrationState &s, int set) {
    char name[kNameCap];
    calibrationGetParamName(name, set);
    FILE *fp = fopen(filesPath(name).c_str(), "rb");
    if (!fp) return false;
    int32_t offset = s.gOffsetDRNU_Temp[set];
    int32_t temp = s.gTempCal_Temp[set];
    double step = s.gStepCalMM_Temp[set];
    if (readLE(fp, offset) && readLE(fp, temp)) readLE(fp, step);
    fclose(fp);
    s.gOffsetDRNU_Temp[set] = offset;
    s.gTempCal_Temp[set] = temp;
    if (std::isfinite(step)) s.gStepCalMM_Temp[set] = step;
    rk_log(RK_DBG, "[%s] set %d: offset %d, temperature %d, step %2.4f\n", "calibrationLoadSet",
           set, offset, temp, s.gStepCalMM_Temp[set]);
    return true;
}

// Says once per set (until it loads) that the current frequency decodes without DRNU mode 2,
// naming the set's missing files; the slower frequencies, which have no set, say so once.
void logMissingSet(CalibrationState &s, int set) {
    const char *f = "calibrationUpdateFrequency";
    const int khz = configModulationFrequencyKHz();
    if (!frequencyHasSet()) {
        if (s.setMissingLogged[kCalSets]) return;
        s.setMissingLogged[kCalSets] = true;
        rk_log(RK_WRN, "[%s] no calibration set for %d kHz: distances are not DRNU-corrected\n", f,
               khz);
        return;
    }
    if (s.setMissingLogged[set]) return;
    s.setMissingLogged[set] = true;
    char images[kNameCap], param[kNameCap];
    calibrationGetDistanceImagesName(images, set);
    calibrationGetParamName(param, set);
    std::string missing;
    for (const char *name : {images, param}) {
        if (!fileExists(name)) missing += std::string(" ") + name;
    }
    if (missing.empty()) missing = " none, but the distance images did not load";
    rk_log(RK_WRN,
           "[%s] calibration set %d for %d kHz not loaded, missing:%s; distances are not "
           "DRNU-corrected at this frequency\n",
           f, set, khz, missing.c_str());
}

}  // namespace

bool calibrationLutEnsure(const char *who) {
    CalibrationState &s = pipe().calibration;
    if (s.drnuLut && s.drnuLutTemp) return true;
    s.drnuLut.reset(static_cast<int32_t(*)[kMaxRows][kMaxCols]>(
        std::calloc(kCalMaxDistances, sizeof s.drnuLut[0])));
    s.drnuLutTemp.reset(
        static_cast<int32_t(*)[kCalSetValues]>(std::calloc(kCalSets, sizeof s.drnuLutTemp[0])));
    if (s.drnuLut && s.drnuLutTemp) return true;
    s.drnuLut.reset();
    s.drnuLutTemp.reset();
    rk_log(RK_ERR, "[%s] no memory for the DRNU look-up tables: mode 1 stays off\n", who);
    return false;
}

// Modulation frequency mode 1 selects set 1; every other mode selects set 0.
int calibrationCurrentSet() {
    return configGetModFreqMode() == 1 ? 1 : 0;
}

bool calibrationCurrentSetUsable() {
    return frequencyHasSet() && setLoaded(pipe().calibration, calibrationCurrentSet());
}

bool calibrationEnsureCurrentSet() {
    const int set = calibrationCurrentSet();
    CalibrationState &s = pipe().calibration;
    if (!frequencyHasSet()) {
        logMissingSet(s, set);
        return false;
    }
    if (setLoaded(s, set)) return true;
    // The set's constants belong to its images: read them first, as the open does.
    loadParamFile(s, set);
    if (calibrationLoadDistanceImages(set) == 0) return true;
    logMissingSet(s, set);
    return false;
}

void calibrationForgetDistanceImages(int set) {
    CalibrationState &s = pipe().calibration;
    set = setIndex(set);
    s.distImagesSortedCount[set] = s.distImagesSortedPlane[set] = -1;
    s.distImagesLoaded[set] = false;
    ++s.distImagesLoads[set];
}

// ---- names ----------------------------------------------------------------------------------

int calibrationGetDistanceImagesName(char *buffer, int set) {
    // The buffer must hold kNameCap bytes.
    return buildName(buffer, kNameCap, "images_drnu", set != 0 ? "_10.bin" : "_20.bin");
}

int calibrationGetParamName(char *buffer, int set) {
    return buildName(buffer, kNameCap, "drnu_param", set != 0 ? "_10.bin" : "_20.bin");
}

int calibrationGetLutName(char *buffer, size_t capacity, int set) {
    return buildName(buffer, capacity, "drnu", set != 0 ? "_10.csv" : "_20.csv");
}

// The frequency is in kHz and picks the suffix by range: 20000 gives "_20", 12000 gives "_10" and
// 5000 gives "_5".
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
    // Unlike buildName, this returns the length the whole name needs, which can exceed the
    // capacity when the name was cut.
    return n < 0 ? 0 : n;
}

// ---- geometry and accessors -----------------------------------------------------------------

void calibrateSetWidth(int width) {
    pipe().calibration.gWidth = width < 0 ? 0 : (width > kMaxCols ? kMaxCols : width);
}
int calibrateGetWidth() {
    return pipe().calibration.gWidth;
}
void calibrateSetHeight(int height) {
    pipe().calibration.gHeight = height < 0 ? 0 : (height > kMaxRows ? kMaxRows : height);
}
int calibrateGetHeight() {
    return pipe().calibration.gHeight;
}
void calibrateSetNumDistances(int n) {
    pipe().calibration.gNumDist = n < 0 ? 0 : (n > kCalMaxDistances ? kCalMaxDistances : n);
}
int calibrateGetNumDistances() {
    return pipe().calibration.gNumDist;
}
void calibrationSetNumberOfColumnsMax(int columns) {
    pipe().calibration.nCols = static_cast<uint16_t>(columns - 8);
}
void calibrationSetNumberOfRowsMax(int rows) {
    pipe().calibration.nRows = static_cast<uint16_t>(rows - 12);
}
uint16_t calibrationGetNumberOfColumnsMax() {
    return pipe().calibration.nCols;
}
uint16_t calibrationGetNumberOfRowsMax() {
    return pipe().calibration.nRows;
}
int calibrateGetTempCalib() {
    return pipe().calibration.gTempCal;
}
double calibrateGetStepCalMM() {
    return pipe().calibration.gStepCalMM;
}
int calibrationGetOffsetDRNU() {
    return pipe().calibration.gOffsetDRNU;
}

uint16_t calibrateGetDistImagePixel(int index) {
    if (index < 0 || index >= kCalSetValues) return 0;
    return pipe().calibration.distImagesDRNU[calibrationCurrentSet()][index];
}

int32_t calibrateGetDRNULutPixel(int slot, int row, int column) {
    if (slot < 0 || slot >= kCalMaxDistances || row < 0 || row >= kMaxRows || column < 0 ||
        column >= kMaxCols) {
        return 0;
    }
    const DrnuLutTable &lut = pipe().calibration.drnuLut;
    return lut ? lut[slot][row][column] : 0;
}

void calibrateSetDRNUDiffTemp(int diff) {
    pipe().calibration.drnuDiffTemp = diff;
}
int calibrateGetDRNUDiffTemp() {
    return pipe().calibration.drnuDiffTemp;
}
void calibrateSetDRNUDelay(int delay) {
    pipe().calibration.drnuDelay = delay;
}
int calibrateGetDRNUDelay() {
    return pipe().calibration.drnuDelay;
}
void calibrateSetDRNUAverage(int frames) {
    pipe().calibration.drnuAverage = frames;
}
int calibrateGetDRNUAverage() {
    return pipe().calibration.drnuAverage;
}

// ---- loaders --------------------------------------------------------------------------------

int calibrationLoadDRNU_LUT() {
    const char *f = "calibrationLoadDRNU_LUT";
    CalibrationState &cal = pipe().calibration;
    char name[kNameCap];
    calibrationGetParamName(name, 1);
    int32_t offset = kDefaultOffsetDRNU;
    int32_t temp = kDefaultTempCal;
    double step = kDefaultStepCalMM;
    if (FILE *fp = fopen(filesPath(name).c_str(), "rb")) {
        if (readLE(fp, offset) && readLE(fp, temp)) readLE(fp, step);
        // A step that is no number is of no use to any correction.
        if (!std::isfinite(step)) step = kDefaultStepCalMM;
        rk_log(RK_DBG, "[%s] gOffsetDRNU_Temp0:%d\n", f, offset);
        rk_log(RK_DBG, "[%s] gTempCal0:%d\n", f, temp);
        rk_log(RK_DBG, "[%s] gStepCalMM0:%2.4f\n", f, step);
        fclose(fp);
    }
    for (int s = 0; s < kCalSets; ++s) {
        cal.gOffsetDRNU_Temp[s] = offset;
        cal.gTempCal_Temp[s] = temp;
        cal.gStepCalMM_Temp[s] = step;
    }

    const int set = calibrationCurrentSet();
    calibrationSetDefaultOffsetPhase(activateSet(cal, set));

    for (int s = 0; s < kCalSets; ++s) {
        if (loadLutFile(cal, s) < 0) return -1;
    }

    rk_log(RK_DBG, "[%s] FILE LOAD OK\n", f);
    const int newOffset = activateSet(cal, set);
    printActive(cal, 2, newOffset);
    calibrationSetDefaultOffsetPhase(newOffset);
    return 0;
}

int calibrationLoadDistanceImages(int set) {
    const char *f = "calibrationLoadDistanceImages";
    set = setIndex(set);
    char name[kNameCap];
    calibrationGetDistanceImagesName(name, set);
    const std::string path = filesPath(name);
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, path.c_str());
        return -1;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, path.c_str());
    CalibrationState &s = pipe().calibration;
    const size_t count = static_cast<size_t>(setValueCount(s));
    uint16_t *images = s.distImagesDRNU[set];
    // The images change from here on: what was known about their order no longer holds.
    s.distImagesSortedCount[set] = s.distImagesSortedPlane[set] = -1;
    s.distImagesLoaded[set] = false;
    ++s.distImagesLoads[set];
    if (fread(images, sizeof(uint16_t), count, fp) != count) {
        rk_log(RK_ERR, "[%s] Loading failed\n", f);
        fclose(fp);
        return -1;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i)
            images[i] = static_cast<uint16_t>((images[i] >> 8) | (images[i] << 8));
    }

    const int pixels = s.gWidth * s.gHeight;
    const int imageCount = s.gNumDist;
    turnWrappedPixels(s, set, pixels, imageCount);
    uint16_t *lo = s.distImagesDRNUMin[set];
    uint16_t *hi = s.distImagesDRNUMax[set];
    for (int i = 0; i < pixels; ++i) {
        lo[i] = 65535;
        hi[i] = 0;
    }
    uint8_t *sorted = s.distImagesDRNUSorted[set];
    for (int i = 0; i < pixels; ++i) sorted[i] = 1;
    for (int k = 0; k < imageCount; ++k) {
        const uint16_t *img = images + static_cast<size_t>(k) * static_cast<size_t>(pixels);
        for (int i = 0; i < pixels; ++i) {
            if (img[i] < lo[i]) lo[i] = img[i];
            if (img[i] > hi[i]) hi[i] = img[i];
        }
        if (k == 0) continue;
        const uint16_t *prev = img - pixels;
        for (int i = 0; i < pixels; ++i) sorted[i] &= static_cast<uint8_t>(img[i] >= prev[i]);
    }
    buildSearchTables(s, set, pixels);
    s.distImagesSortedCount[set] = imageCount;
    s.distImagesSortedPlane[set] = pixels;
    s.distImagesLoaded[set] = true;
    s.setMissingLogged[set] = false;
    fclose(fp);
    return 0;
}

namespace {
constexpr long long kParamFileBytes = 16;

long long imageFileBytes() {
    return static_cast<long long>(setValueCount(pipe().calibration)) * 2;
}
}  // namespace

int calibrationDataFileCheck(int set) {
    char images[kNameCap], param[kNameCap];
    calibrationGetDistanceImagesName(images, set);
    calibrationGetParamName(param, set);
    // A missing parameter file leaves the set's constants at their defaults, as it always did;
    // one that is there must be whole.
    const bool paramOk = !filesPresent(param) || filesWhole(param, kParamFileBytes);
    return filesWhole(images, imageFileBytes()) && paramOk ? 0 : -1;
}

bool calibrationSetFilesDamaged(int set) {
    char images[kNameCap], param[kNameCap];
    calibrationGetDistanceImagesName(images, set);
    calibrationGetParamName(param, set);
    return (filesPresent(images) && !filesWhole(images, imageFileBytes())) ||
           (filesPresent(param) && !filesWhole(param, kParamFileBytes));
}

void calibrationUpdateFrequency() {
    if (calculationGetEnableDRNU() == 0) return;
    calibrationEnsureCurrentSet();
    CalibrationState &s = pipe().calibration;
    const int newOffset = activateSet(s, calibrationCurrentSet());
    printActive(s, 1, newOffset);
    calibrationSetOffsetPhase(newOffset);
    calibrationSetDefaultOffsetPhase(newOffset);
}

int16_t *calibrationLoadTemperatureDRNU() {
    const char *f = "calibrationLoadTemperatureDRNU";
    char name[kNameCap];
    calibrationGetTemperatureName(name, sizeof name, pipe().chip.modulationFrequency);
    FILE *fp = fopen(filesPath(name).c_str(), "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Can not open %s file\n", f, name);
        return nullptr;
    }
    rk_log(RK_DBG, "[%s] %s\n", f, name);
    CalibrationState &s = pipe().calibration;
    int32_t sum = 0;
    for (int i = 0; i < s.gNumDist; ++i) {
        calReadLineTokens(fp, [&](const char *tok) {
            const int32_t v = calParseInt(tok);
            s.gTemperatureDRNU[i] =
                static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
            sum += s.gTemperatureDRNU[i];
            return false;
        });
    }
    s.gTempCal = s.gNumDist > 0 ? sum / s.gNumDist : 0;
    rk_log(RK_DBG, "[%s] gTempCal= %d\n", f, s.gTempCal);
    fclose(fp);
    return s.gTemperatureDRNU;
}

int calculateLoadGrayscaleGainOffset() {
    const char *f = "calculateLoadGrayscaleGainOffset";
    const ImageGeometry g = planeImageGeometry();
    CalibrationState &s = pipe().calibration;
    for (int i = 0; i < g.pixels; ++i) {
        s.grayScaleOffset[i] = 0.0;
        s.grayScaleGain[i] = 1.0;
    }
    char name[kNameCap];
    calibrationGetGrayscaleName(name, sizeof name);
    FILE *fp = fopen(filesPath(name).c_str(), "r");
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
    readPlane(s.grayScaleGain, true);
    readPlane(s.grayScaleOffset, false);
    fclose(fp);
    return 0;
}

}  // namespace epc

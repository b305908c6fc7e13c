// Image filters of the distance stage: defect-pixel replacement, spatial averaging, temporal
// averaging and the change mask. Each keeps its per-pixel state in arrays of the full sensor.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration_io.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/filters_vec.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"

namespace epc {

namespace {

// ---- defect pixels --------------------------------------------------------------------------

enum Direction : uint8_t { kW = 0, kNW, kN, kNE, kE, kSE, kS, kSW, kUnknown = 255 };

// Column and row step to the replacing neighbour.
constexpr int kStep[8][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}};

uint8_t parseDirection(const char *text) {
    static const char *const kNames[8] = {"W", "NW", "N", "NE", "E", "SE", "S", "SW"};
    for (int d = 0; d < 8; ++d) {
        if (strcmp(text, kNames[d]) == 0) return static_cast<uint8_t>(d);
    }
    return kUnknown;
}

// Characters [from, from + n) of a line, without line end and blanks around them.
void field(const char *line, size_t len, size_t from, size_t n, char *out) {
    // Blanks inside the field are dropped as well, and a short line simply gives a shorter or
    // empty text. The caller's buffer needs n + 1 characters for the terminator.
    size_t k = 0;
    for (size_t i = from; i < from + n && i < len; ++i) {
        const char c = line[i];
        if (c == '\n' || c == '\r') break;
        if (c != ' ' && c != '\t') out[k++] = c;
    }
    out[k] = '\0';
}

bool decimalField(const char *text, int &value) {
    // Empty text and anything but digits, including a sign, is refused and leaves value unchanged,
    // so an accepted coordinate needs no check for a minus sign.
    if (!text[0]) return false;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    value = calParseInt(text);
    return true;
}

inline bool valid(uint16_t v) {
    return v != kCodeLowAmplitude;
}

}  // namespace

// ---- defect pixels --------------------------------------------------------------------------

int imageCorrectionLoad(const char *path) {
    FiltersState &s = pipe().filters;
    s.size = 0;
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        imageCorrectionTransform();
        return -1;
    }
    char line[256];
    while (s.size < kMaxDefects && fgets(line, sizeof line, fp)) {
        const size_t len = strlen(line);
        // The rest of an overlong line is not another defect.
        if (len > 0 && line[len - 1] != '\n' && !feof(fp)) {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n') {
            }
        }
        char xs[4], ys[4], ds[3];
        field(line, len, 0, 3, xs);
        field(line, len, 4, 3, ys);
        field(line, len, 8, 2, ds);
        int x = 0, y = 0;
        // Only defects on the sensor are kept.
        if (!decimalField(xs, x) || !decimalField(ys, y) || x >= kMaxCols || y >= kMaxRows) {
            continue;
        }
        const uint8_t dir = parseDirection(ds);
        if (dir == kW) printf("strN == W\n");
        if (dir == kE) printf("strN == E\n");
        s.pixels[s.size++] = ImageDefect{static_cast<uint16_t>(x), static_cast<uint8_t>(y), 0, dir};
    }
    fclose(fp);
    imageCorrectionTransform();
    return s.size;
}

int imageCorrectionEnable(int on) {
    pipe().filters.imageCorrectionEnabled = on;
    return on;
}

void imageCorrectionTransform() {
    FiltersState &s = pipe().filters;
    s.counter = 0;
    const int x0 = readOutGetTopLeftX();
    const int x1 = readOutGetBottomRightX();
    const int y0 = readOutGetTopLeftY();
    const int d = std::max(1, calculationIsDualMGX() ? 2 : pruGetRowReduction());
    const int c = std::max(1, pruGetColReduction());
    const int w = pruGetNCols();
    for (int i = 0; i < s.size; ++i) {
        const ImageDefect &p = s.pixels[i];
        const int x = p.x;
        const int y = p.y;
        if (x < x0 || x > x1 || y < y0 || y > 251 - y0) continue;
        const uint8_t dir = p.direction;
        const bool west = dir == kW || dir == kNW || dir == kSW;
        const bool east = dir == kNE || dir == kE || dir == kSE;
        const bool vertical = dir != kW && dir != kE && dir != kUnknown;
        if ((x == x0 && west) || (x == x1 && east) || (y == y0 && vertical)) {
            printf("pixel %i,%i can not be corrected\n", x, y);
            continue;
        }
        ImageDefect t = p;
        t.index = w * ((y - y0) / d) + (x - x0) / c;
        s.pixelsTransformed[s.counter++] = t;
    }
}

void imageCorrect(uint16_t *image) {
    const FiltersState &s = pipe().filters;
    if (!s.imageCorrectionEnabled || !image) return;
    const ImageGeometry g = distanceImageGeometry();
    for (int k = 0; k < s.counter; ++k) {
        const ImageDefect &p = s.pixelsTransformed[k];
        if (p.direction >= 8) {
            printf("unknown neighbour, check image_correction.txt\n");
            continue;
        }
        const int i = p.index;
        if (i < 0 || i >= g.pixels) continue;
        // A neighbour beyond the image border is not a replacement.
        const int nc = i % g.cols + kStep[p.direction][0];
        const int nr = i / g.cols + kStep[p.direction][1];
        if (nc < 0 || nc >= g.cols || nr < 0 || nr >= g.rows) continue;
        image[i] = image[nr * g.cols + nc];
    }
}

// ---- spatial filter -------------------------------------------------------------------------

int imageSetProcessing(int mode) {
    FiltersState &s = pipe().filters;
    s.imageProcessing = mode > 3 ? 3 : mode;
    return s.imageProcessing;
}

bool imageProcessBegin(const uint16_t *image) {
    FiltersState &s = pipe().filters;
    const int mode = s.imageProcessing;
    if ((mode != 1 && mode != 2) || !image) return false;
    const ImageGeometry g = distanceImageGeometry();
    if (g.pixels == 0) return false;
    memcpy(s.actualFrame, image, sizeof(uint16_t) * static_cast<size_t>(g.pixels));
    return true;
}

namespace {

uint16_t meanOf(const uint16_t *vals, int n, int minValid) {
    uint32_t sum = 0;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        if (valid(vals[k])) {
            sum += vals[k];
            ++count;
        }
    }
    return count <= minValid || count == 0 ? kCodeLowAmplitude : static_cast<uint16_t>(sum / count);
}

// The spatial filter of pixel (r, c) from the copy a: the five-point mean for MODE 1, else the
// nine-point one. The mode is a template argument so that the per-pixel call passes all its
// arguments in registers.
template <int MODE>
void spatialPixel(uint16_t *image, const uint16_t *a, int w, int h, int r, int c) {
    const int i = r * w + c;
    const bool interior = r >= 2 && r <= h - 3 && c >= 1 && c <= w - 2;
    if (MODE == 1) {
        uint16_t vals[5];
        int n = 0;
        vals[n++] = a[i];
        if (interior) {
            vals[n++] = a[i - 1];
            vals[n++] = a[i + 1];
            vals[n++] = a[i - 2 * w];
            vals[n++] = a[i + 2 * w];
            image[i] = meanOf(vals, n, 2);
        } else {
            // Border: the neighbours that lie inside the image.
            if (c >= 1) vals[n++] = a[i - 1];
            if (c + 1 < w) vals[n++] = a[i + 1];
            if (r >= 2) vals[n++] = a[i - 2 * w];
            if (r + 2 < h) vals[n++] = a[i + 2 * w];
            image[i] = meanOf(vals, n, 0);
        }
    } else if (interior) {
        const uint16_t vals[9] = {a[i],
                                  a[i - 1],
                                  a[i + 1],
                                  a[i - 2 * w - 1],
                                  a[i - 2 * w],
                                  a[i - 2 * w + 1],
                                  a[i + 2 * w - 1],
                                  a[i + 2 * w],
                                  a[i + 2 * w + 1]};
        image[i] = meanOf(vals, 9, 5);
    }
}

// Rows [r0, r1) of the spatial filter of the given mode (MODE 1 for mode 1, else 2).
template <int MODE>
void spatialRows(uint16_t *image, const uint16_t *a, int r0, int r1, int mode) {
    const ImageGeometry g = distanceImageGeometry();
    const int w = g.cols;
    const int h = g.rows;
    const bool vector = filtersVectorUsable() && w >= 18;
    for (int r = r0; r < r1 && r < h; ++r) {
        if (vector && r >= 2 && r <= h - 3) {
            // The interior columns sixteen at a time, the first and the last one by themselves.
            spatialPixel<MODE>(image, a, w, h, r, 0);
            spatialRowVector(image, a, w, r, 1, w - 1, mode);
            spatialPixel<MODE>(image, a, w, h, r, w - 1);
            continue;
        }
        for (int c = 0; c < w; ++c) spatialPixel<MODE>(image, a, w, h, r, c);
    }
}

}  // namespace

void imageProcessRows(uint16_t *image, int r0, int r1) {
    const FiltersState &s = pipe().filters;
    const int mode = s.imageProcessing;
    if (mode == 1) {
        spatialRows<1>(image, s.actualFrame, r0, r1, mode);
    } else {
        spatialRows<2>(image, s.actualFrame, r0, r1, mode);
    }
}

void imageProcess(uint16_t *image) {
    if (imageProcessBegin(image)) imageProcessRows(image, 0, distanceImageGeometry().rows);
}

// ---- temporal average -----------------------------------------------------------------------

namespace {

// A running value above the last distance code restarts the average at the pixel's next value.
// The history starts that way: seeded with zeros, the first frames would come out a fraction of
// their distance and climb towards it over dozens of frames.
void forgetAverage(FiltersState &s) {
    std::fill(std::begin(s.lastFrame), std::end(s.lastFrame), kNoAverageYet);
}

}  // namespace

int imageSetNumberOfPicture(int n) {
    FiltersState &s = pipe().filters;
    const bool wasOff = s.averageOver < 2;
    s.averageOver = n == 0 ? 1u : static_cast<uint32_t>(n);
    if (wasOff && s.averageOver >= 2) forgetAverage(s);
    return static_cast<int>(s.averageOver);
}

void imageAverageRange(uint16_t *image, int i0, int i1) {
    FiltersState &s = pipe().filters;
    const uint32_t n = s.averageOver;
    if (n < 2 || !image) return;
    uint16_t *last = s.lastFrame;
    if (filtersVectorUsable() && n < 1024) i0 = averageRangeVector(image, last, i0, i1, n);
    for (int i = i0; i < i1; ++i) {
        const uint16_t v = image[i];
        uint16_t l = last[i];
        if (l > kCodeLowAmplitude - 1) l = v;
        if (v <= kCodeLowAmplitude - 1) {
            const uint64_t avg = (v + static_cast<uint64_t>(n - 1) * l) / n;
            image[i] = last[i] = static_cast<uint16_t>(avg);
        } else {
            last[i] = v;
        }
    }
}

void imageAverage(uint16_t *image) {
    imageAverageRange(image, 0, distanceImageGeometry().pixels);
}

// ---- change mask ----------------------------------------------------------------------------

int imageDifferenceSetThreshold(int t) {
    FiltersState &s = pipe().filters;
    s.threshold = t;
    s.init = 0;
    return t;
}

void imageDifferenceInit() {
    pipe().filters.init = 0;
}

int imageDifferenceBegin() {
    const FiltersState &s = pipe().filters;
    if (s.threshold == 0) return kDifferenceOff;
    return s.init ? kDifferenceMask : kDifferenceStore;
}

void imageDifferenceRange(uint16_t *image, int step, int i0, int i1) {
    if (!image || step == kDifferenceOff) return;
    FiltersState &s = pipe().filters;
    uint16_t *stored = s.storedFrame;
    if (step == kDifferenceStore) {
        memcpy(stored + i0, image + i0, sizeof(uint16_t) * static_cast<size_t>(i1 - i0));
        return;
    }
    const int threshold = s.threshold;
    if (filtersVectorUsable()) i0 = differenceRangeVector(image, stored, i0, i1, threshold);
    for (int i = i0; i < i1; ++i) {
        const int diff = image[i] > stored[i] ? image[i] - stored[i] : stored[i] - image[i];
        if (diff < threshold) image[i] = kCodeLowAmplitude;
    }
}

void imageDifferenceEnd(int step) {
    if (step == kDifferenceStore) pipe().filters.init = 1;
}

void imageDifference(uint16_t *image) {
    if (!image) return;
    const int step = imageDifferenceBegin();
    imageDifferenceRange(image, step, 0, distanceImageGeometry().pixels);
    imageDifferenceEnd(step);
}

void imageFiltersResetState() {
    FiltersState &s = pipe().filters;
    forgetAverage(s);
    memset(s.storedFrame, 0, sizeof s.storedFrame);
    s.init = 0;
    calculationResetKalmanState();
}

}  // namespace epc

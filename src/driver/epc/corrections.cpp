// Corrections of the sorted phase image: DRNU from the look-up table (mode 1) or from the
// distance images (mode 2), temperature compensation, the phase offset, ambient light per DCS
// value and per image, and the grayscale gain and offset. Marker codes pass every step.
#include "driver/epc/corrections.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/temperature.h"
#include "rk_log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPC_DRNU_AVX2 1
#endif

namespace epc {

namespace {

int enableDRNU = 0;
int enableTemperature = 0;
int enableAmbientLight = 0;
int16_t gTempDiff = 0;
double gAmbientLightFactorOrg = 250.0;
double gAmbientLightFactor = 250.0;
int offsetPhase = 0;
int offsetPhaseDefault = 0;
int offsetPhaseDefaultEnabled = 1;
double gSpeedOfLightDiv2 = 149896229.0;
double gEpc660_TempCoef = 1.7;
double gEpc635_TempCoef = 1.56131;
int correctGrayscaleOffset = 0;
int correctGrayscaleGain = 0;

// Gray values of the DCS output's ambient-light correction.
alignas(64) uint16_t gAmpGrayscale[kMaxPixels];

// Slope of DRNU mode 1, phase units per temperature unit.
constexpr double kDrnuLutTempSlope = 3.12262;
// Distance from the calibration box, 29.5 ranges of 30000 codes.
constexpr double kBoxPhase = 885000.0;
// The search of mode 2 stays within this many slots of where it started.
constexpr int kSearchWindow = 29;

bool isEpc635() {
    const int part = configGetPartType();
    return part == 4 || part == 5;
}

// T: the configured difference while the ambient-light correction is on, otherwise the frame's
// temperature against the calibration temperature.
double tempDiff(bool *fromHeader = nullptr) {
    if (enableAmbientLight) {
        if (fromHeader) *fromHeader = false;
        return gTempDiff;
    }
    if (fromHeader) *fromHeader = true;
    return static_cast<double>(temperatureGetTemperatureByFrameHeader()) - gTempCal;
}

double stepLSB(uint16_t rmm) {
    return gStepCalMM * 30000.0 / rmm;
}
double tempSlope(uint16_t rmm) {
    return calibrateGetTempCoef(configGetPartType()) * 30000.0 / rmm;
}
double boxPhase() {
    return kBoxPhase / rangeCM(gSpeedOfLightDiv2);
}

void writeDrnuRegisters() {
    const int address = configGetDeviceAddress();
    i2cWriteReg(address, 0x71, 0);
    i2cWriteReg(address, 0x72, 0);
    i2cWriteReg(address, 0x73, 0);
    i2cWriteReg(address, 0xAE, enableDRNU != 0 ? 4 : 1);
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

// Mode 2 for one value, the distance images of one set at the pixel's grid index.
struct Drnu2 {
    const uint16_t *images;
    const uint16_t *lo;
    const uint16_t *hi;
    const uint8_t *sorted;  // the pixel's images never fall from one to the next
    size_t plane;           // values between two images
    int n;                  // number of images
    double s;               // step in phase units
    double tk;              // temperature shift T x K (0 when compensation is off)

    // Distance between images k and k + 1 of pixel c.
    uint16_t interpolate(double v, int k, int c) const {
        const uint16_t *p = images + c;
        const double m0 = p[static_cast<size_t>(k) * plane];
        const double m1 = p[static_cast<size_t>(k + 1) * plane];
        return roundToU16(m1 == m0 ? s * k : s * k + s * (v - m0) / (m1 - m0));
    }

    uint16_t correct(uint16_t raw, int c) const {
        const double v = raw - tk;
        const int l = lo[c];
        const int h = hi[c];
        if (l >= h) return roundToU16(v);
        if (v <= l) return kCodeLowAmplitude;
        if (v >= h) return kCodeAdcOverflow;
        if (n < 2) return giveUp(v, l, h);
        // v lies inside (l, h), so the start is 0 ... n - 1; the last pair starts at n - 2.
        // Clamped before the conversion, so that no value can index outside the images.
        const double start = (v - l) * n / (h - l);
        const int k0 = start > 0.0 ? (start < n - 2 ? static_cast<int>(start) : n - 2) : 0;
        int k = k0;
        const uint16_t *p = images + c;
        for (;;) {
            const double m0 = p[static_cast<size_t>(k) * plane];
            const double m1 = p[static_cast<size_t>(k + 1) * plane];
            if (m0 <= v && v < m1) return interpolate(v, k, c);
            k += v < m0 ? -1 : 1;
            if (k < 0 || k > n - 2 || std::abs(k - k0) > kSearchWindow) return giveUp(v, l, h);
        }
    }

    static uint16_t giveUp(double v, int l, int h) {
        rk_log(RK_DBG, "[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n",
               "calculationCorrectDRNU2_opt", v, l, h);
        return roundToU16(v);
    }

    void span(const uint16_t *src, uint16_t *dst, int j0, int j1, int base) const {
        for (int j = j0; j < j1; ++j) {
            const uint16_t v = src[j];
            dst[j] = v >= kCodeLowAmplitude ? v : correct(v, base + j);
        }
    }
};

#ifdef EPC_DRNU_AVX2

bool cpuHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Mode 2 sixteen pixels at a time. Where a pixel's images never fall, exactly one pair k, k + 1
// holds m_k <= v < m_k+1 for a value strictly between its minimum and maximum, and k + 1 is the
// number of images at or below v: counted instead of searched. With at most 31 images the
// search of `correct` stays inside its window and finds that same pair, and the interpolation
// below is the same arithmetic in the same order, so both give the same code; every other pixel
// goes through `correct` itself.
//
// The count runs over a window of images around the block's start guesses. Images are in order
// at these pixels, so what the window counts is a prefix of it: the count is complete when the
// first image of the window is counted (or it is image 0) and the last is not (or it is the
// last image); otherwise the block is counted over all images. The last image counted and the
// first one not counted are the pair itself.
struct PairCount {
    __m256i count, m0, m1;
};

__attribute__((target("avx2"))) inline PairCount countPair(const Drnu2 &d, int c, __m256i f,
                                                           int first, int last) {
    PairCount r{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i below = _mm256_set1_epi16(-1);  // every image so far at or below v
    const uint16_t *p = d.images + static_cast<size_t>(first) * d.plane + c;
    for (int k = first; k <= last; ++k, p += d.plane) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i le = _mm256_cmpeq_epi16(_mm256_max_epu16(m, f), f);
        r.count = _mm256_sub_epi16(r.count, le);
        r.m0 = _mm256_blendv_epi8(r.m0, m, le);
        r.m1 = _mm256_blendv_epi8(r.m1, m, _mm256_andnot_si256(le, below));
        below = _mm256_and_si256(below, le);
    }
    return r;
}

// Sixteen 16-bit lanes, four at a time as 32-bit integers.
__attribute__((target("avx2"))) inline __m128i quarter(__m256i v, int q) {
    const __m128i h = q < 2 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
    return _mm_cvtepu16_epi32(q % 2 ? _mm_srli_si128(h, 8) : h);
}

__attribute__((target("avx2"))) inline int hmin8(__m256i v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    return _mm_cvtsi128_si32(m);
}

__attribute__((target("avx2"))) inline int hmax8(__m256i v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    return _mm_cvtsi128_si32(m);
}

__attribute__((target("avx2"))) void drnu2SpanAvx2(const Drnu2 &d, const uint16_t *src,
                                                   uint16_t *dst, int j0, int j1, int base,
                                                   bool vectorInterpolation) {
    const int n = d.n;
    const __m256d tk = _mm256_set1_pd(d.tk);
    const __m256d step = _mm256_set1_pd(d.s);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d minusHalf = _mm256_set1_pd(-0.5);
    const __m256 tkF = _mm256_set1_ps(static_cast<float>(d.tk));
    const __m256 imagesF = _mm256_set1_ps(static_cast<float>(n));
    const __m256i lastCode = _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude - 1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                           8192, 16384, -32768);
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    alignas(32) uint16_t out[16];
    alignas(32) uint16_t slotOf[16];

    int j = j0;
    for (; j + 16 <= j1; j += 16) {
        const int c = base + j;
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + j));
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d.lo + c));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d.hi + c));
        const __m256i sorted =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(d.sorted + c)));
        // No marker (raw <= 65299) and images in order.
        const __m256i usable =
            _mm256_andnot_si256(_mm256_cmpeq_epi16(sorted, zero),
                                _mm256_cmpeq_epi16(_mm256_min_epu16(raw, lastCode), raw));
        unsigned ok = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm256_castsi256_si128(usable), _mm256_extracti128_si256(usable, 1))));

        // Inside (lo, hi), compared exactly as `correct` does.
        __m256d v[4];
        __m128i floorV[4];
        unsigned inside = 0;
        for (int q = 0; q < 4; ++q) {
            v[q] = _mm256_sub_pd(_mm256_cvtepi32_pd(quarter(raw, q)), tk);
            const __m256d lq = _mm256_cvtepi32_pd(quarter(lo, q));
            const __m256d hq = _mm256_cvtepi32_pd(quarter(hi, q));
            const __m256d in = _mm256_and_pd(_mm256_cmp_pd(v[q], lq, _CMP_GT_OQ),
                                             _mm256_cmp_pd(v[q], hq, _CMP_LT_OQ));
            inside |= static_cast<unsigned>(_mm256_movemask_pd(in)) << (4 * q);
            // Inside (lo, hi) the value is positive and below 65535: truncation is its floor,
            // and an image value is at or below v exactly when it is at or below that floor.
            floorV[q] = _mm256_cvttpd_epi32(v[q]);
        }
        ok &= inside;

        __m256i result = zero;
        if (ok) {
            const __m256i okLanes = _mm256_cmpeq_epi16(
                _mm256_and_si256(_mm256_set1_epi16(static_cast<int16_t>(ok)), bits), bits);
            const __m256i f = _mm256_permute4x64_epi64(
                _mm256_packus_epi32(_mm256_set_m128i(floorV[1], floorV[0]),
                                    _mm256_set_m128i(floorV[3], floorV[2])),
                0xD8);
            // Start guesses of the search, in single precision: only the window depends on them.
            int gmin = n, gmax = -1;
            for (int h = 0; h < 2; ++h) {
                const __m256i sel = _mm256_cvtepi16_epi32(h ? _mm256_extracti128_si256(okLanes, 1)
                                                            : _mm256_castsi256_si128(okLanes));
                const __m128i r16 =
                    h ? _mm256_extracti128_si256(raw, 1) : _mm256_castsi256_si128(raw);
                const __m128i l16 =
                    h ? _mm256_extracti128_si256(lo, 1) : _mm256_castsi256_si128(lo);
                const __m128i h16 =
                    h ? _mm256_extracti128_si256(hi, 1) : _mm256_castsi256_si128(hi);
                const __m256 rf = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(r16));
                const __m256 lf = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(l16));
                const __m256 hf = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(h16));
                const __m256 g =
                    _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(rf, tkF), lf), imagesF),
                                  _mm256_rcp_ps(_mm256_sub_ps(hf, lf)));
                const __m256i gi = _mm256_cvttps_epi32(g);
                gmin = std::min(gmin, hmin8(_mm256_blendv_epi8(_mm256_set1_epi32(n), gi, sel)));
                gmax = std::max(gmax, hmax8(_mm256_blendv_epi8(_mm256_set1_epi32(-1), gi, sel)));
            }
            int first = std::max(0, std::min(gmin, n - 1) - 2);
            int last = std::min(n - 1, std::max(gmax, 0) + 2);
            if (first > last) first = 0, last = n - 1;
            PairCount pc = countPair(d, c, f, first, last);
            __m256i bad = zero;
            if (first > 0) bad = _mm256_cmpeq_epi16(pc.count, zero);
            if (last < n - 1) {
                bad = _mm256_or_si256(
                    bad, _mm256_cmpeq_epi16(
                             pc.count, _mm256_set1_epi16(static_cast<int16_t>(last - first + 1))));
            }
            if (!_mm256_testz_si256(bad, okLanes)) {
                first = 0;
                last = n - 1;
                pc = countPair(d, c, f, first, last);
            }
            const __m256i slot =
                _mm256_add_epi16(pc.count, _mm256_set1_epi16(static_cast<int16_t>(first - 1)));

            if (vectorInterpolation) {
                __m128i r32[4];
                for (int q = 0; q < 4; ++q) {
                    const __m256d kd = _mm256_cvtepi32_pd(quarter(slot, q));
                    const __m256d m0 = _mm256_cvtepi32_pd(quarter(pc.m0, q));
                    const __m256d m1 = _mm256_cvtepi32_pd(quarter(pc.m1, q));
                    const __m256d r =
                        _mm256_add_pd(_mm256_mul_pd(step, kd),
                                      _mm256_div_pd(_mm256_mul_pd(step, _mm256_sub_pd(v[q], m0)),
                                                    _mm256_sub_pd(m1, m0)));
                    // round(): halves away from zero, from the exact fraction of truncation.
                    const __m128i t = _mm256_cvttpd_epi32(r);
                    const __m256d frac = _mm256_sub_pd(r, _mm256_cvtepi32_pd(t));
                    const __m256d adjust = _mm256_sub_pd(
                        _mm256_and_pd(_mm256_cmp_pd(frac, half, _CMP_GE_OQ), one),
                        _mm256_and_pd(_mm256_cmp_pd(frac, minusHalf, _CMP_LE_OQ), one));
                    // The code is the result's low 16 bits.
                    r32[q] = _mm_and_si128(_mm_add_epi32(t, _mm256_cvttpd_epi32(adjust)), low16);
                }
                result = _mm256_set_m128i(_mm_packus_epi32(r32[2], r32[3]),
                                          _mm_packus_epi32(r32[0], r32[1]));
            } else {
                alignas(32) double vs[16];
                for (int q = 0; q < 4; ++q) _mm256_store_pd(vs + 4 * q, v[q]);
                _mm256_store_si256(reinterpret_cast<__m256i *>(slotOf), slot);
                for (int i = 0; i < 16; ++i) {
                    out[i] = ok >> i & 1u ? d.interpolate(vs[i], slotOf[i], c + i) : 0;
                }
                result = _mm256_load_si256(reinterpret_cast<const __m256i *>(out));
            }
        }

        if (ok == 0xFFFFu) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + j), result);
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i *>(out), result);
        alignas(32) uint16_t rawOf[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(rawOf), raw);
        for (int i = 0; i < 16; ++i) {
            const uint16_t r = rawOf[i];
            dst[j + i] = ok >> i & 1u ? out[i] : (r >= kCodeLowAmplitude ? r : d.correct(r, c + i));
        }
    }
    d.span(src, dst, j, j1, base);
}

__attribute__((target("avx2"))) inline __m256i atLeast(__m256i x, __m256i m) {
    return _mm256_cmpeq_epi16(_mm256_max_epu16(x, m), x);
}

// The phase offset sixteen codes at a time: (v + add) mod 30000 as (v mod 30000 + add) mod
// 30000 in 16 bits, markers kept.

__attribute__((target("avx2"))) int addOffsetAvx2(uint16_t *image, int pixels, uint16_t add) {
    const __m256i addV = _mm256_set1_epi16(static_cast<int16_t>(add));
    const __m256i period = _mm256_set1_epi16(static_cast<int16_t>(kCodesPerPeriod));
    const __m256i twoPeriods = _mm256_set1_epi16(static_cast<int16_t>(2 * kCodesPerPeriod));
    const __m256i low = _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude));
    const __m256i sat = _mm256_set1_epi16(static_cast<int16_t>(kCodeSaturation));
    const __m256i ovf = _mm256_set1_epi16(static_cast<int16_t>(kCodeAdcOverflow));
    int i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(image + i));
        __m256i r = _mm256_sub_epi16(v, _mm256_and_si256(atLeast(v, twoPeriods), twoPeriods));
        r = _mm256_sub_epi16(r, _mm256_and_si256(atLeast(r, period), period));
        r = _mm256_add_epi16(r, addV);
        r = _mm256_sub_epi16(r, _mm256_and_si256(atLeast(r, period), period));
        const __m256i marker =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(v, low), _mm256_cmpeq_epi16(v, sat)),
                            _mm256_cmpeq_epi16(v, ovf));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(image + i),
                            _mm256_blendv_epi8(r, v, marker));
    }
    return i;
}

#endif

}  // namespace

// ---- image corrections ----------------------------------------------------------------------

void calculationCorrectDRNU(uint16_t *image) {
    const ImageGeometry g = distanceImageGeometry();
    if (enableDRNU == 0 || !image || g.rows == 0) return;
    const double t = enableTemperature ? tempDiff() : 0.0;
    const double s = stepLSB(rangeMM(gSpeedOfLightDiv2));
    const double tshift = t * kDrnuLutTempSlope;
    // The table is indexed by the image position itself; pixels off the calibration grid keep
    // their value.
    const int rows = std::min(g.rows, calibrateGetHeight());
    const int cols = std::min(g.cols, calibrateGetWidth());
    for (int i = 0; i < rows; ++i) {
        uint16_t *line = image + i * g.cols;
        for (int j = 0; j < cols; ++j) {
            const uint16_t v = line[j];
            if (v >= kCodeLowAmplitude) continue;
            int64_t d = static_cast<int64_t>(v) - gOffsetDRNU;
            if (d < 0) d += kCodesPerPeriod;
            // round(d / S) clamped to the slots; no number (S of 0) gives slot 0.
            const double q = static_cast<double>(d) / s;
            const int n = q >= 0.0 && q < kCalMaxDistances - 0.5 ? roundInRange(q)
                          : q >= kCalMaxDistances - 0.5          ? kCalMaxDistances - 1
                                                                 : 0;
            const double lut = drnuLut[n][i][j];
            line[j] = enableTemperature ? roundToU16(v - lut - tshift) : roundToU16(v - lut);
        }
    }
}

void calculationCorrectDRNU2_opt(uint16_t *destination, uint16_t *source) {
    const ImageGeometry g = distanceImageGeometry();
    if (!destination || !source || g.rows == 0) return;
    const uint16_t rmm = rangeMM(gSpeedOfLightDiv2);
    const int set = calibrationCurrentSet();
    const int w = calibrateGetWidth();
    const int h = calibrateGetHeight();
    Drnu2 d;
    d.images = distImagesDRNU[set];
    d.lo = distImagesDRNUMin[set];
    d.hi = distImagesDRNUMax[set];
    d.plane = static_cast<size_t>(w) * static_cast<size_t>(h);
    d.n = calibrateGetNumDistances();
    d.s = stepLSB(rmm);
    d.tk = enableTemperature ? tempDiff() * tempSlope(rmm) : 0.0;
    // No temperature difference is no shift, even where the slope is infinite (no range).
    if (std::isnan(d.tk)) d.tk = 0.0;
    d.sorted = distImagesDRNUSorted[set];
#ifdef EPC_DRNU_AVX2
    // The counting path needs the order flags of exactly these images.
    const bool counting = cpuHasAvx2() && d.n >= 2 && d.n <= kSearchWindow + 2 &&
                          distImagesSortedCount[set] == d.n &&
                          distImagesSortedPlane[set] == static_cast<int>(d.plane);
    // Interpolated codes of a finite step stay far inside the 32-bit range.
    const bool vectorInterpolation = std::isfinite(d.s) && std::fabs(d.s) * d.n < 1e9;
#endif

    for (int r = 0; r < g.rows; ++r) {
        const uint16_t *src = source + r * g.cols;
        uint16_t *dst = destination + r * g.cols;
        CalRow cr{0, 0, 0};
        if (!calibrationRow(r, g.cols, cr)) {
            if (dst != src) memmove(dst, src, sizeof(uint16_t) * static_cast<size_t>(g.cols));
            continue;
        }
        for (int j = 0; j < cr.j0; ++j) dst[j] = src[j];
#ifdef EPC_DRNU_AVX2
        if (counting) {
            drnu2SpanAvx2(d, src, dst, cr.j0, cr.j1, cr.base, vectorInterpolation);
        } else {
            d.span(src, dst, cr.j0, cr.j1, cr.base);
        }
#else
        d.span(src, dst, cr.j0, cr.j1, cr.base);
#endif
        for (int j = cr.j1; j < g.cols; ++j) dst[j] = src[j];
    }
}

void calculationTemperatureCompensation(uint16_t *image) {
    if (!enableTemperature || !image) return;
    const char *f = "calculationTemperatureCompensation";
    bool fromHeader = false;
    const double t = tempDiff(&fromHeader);
    if (fromHeader) rk_log(RK_DBG, "[%s] tempDiff = %.2f\n", f, t);
    const int part = configGetPartType();
    print(1, 2, "calculationTemperatureCompensation: calibrateGetTempCoef= %2.6f\n",
          calibrateGetTempCoef(part));
    const double ks = std::round(tempSlope(rangeMM(gSpeedOfLightDiv2)) * t);
    const int32_t shift = !(ks == ks)           ? 0
                          : ks >= 2147483647.0  ? INT32_MAX
                          : ks <= -2147483648.0 ? INT32_MIN
                                                : static_cast<int32_t>(ks);
    const ImageGeometry g = distanceImageGeometry();
    for (int i = 0; i < g.pixels; ++i) {
        const uint16_t v = image[i];
        if (v <= kCodeLowAmplitude - 1) {
            image[i] = static_cast<uint16_t>(static_cast<int64_t>(v) - shift);
        }
    }
}

void calculationAddOffset(uint16_t *image) {
    if (!image) return;
    int64_t a;
    if (enableDRNU != 2) {
        a = offsetPhase;
    } else if (offsetPhaseDefaultEnabled == 1) {
        a = truncToInt(boxPhase());
    } else {
        a = static_cast<int64_t>(offsetPhase) + gOffsetDRNU;
    }
    a %= kCodesPerPeriod;
    if (a < 0) a += kCodesPerPeriod;
    const uint32_t add = static_cast<uint32_t>(a);
    const ImageGeometry g = distanceImageGeometry();
    int i = 0;
#ifdef EPC_DRNU_AVX2
    if (cpuHasAvx2()) i = addOffsetAvx2(image, g.pixels, static_cast<uint16_t>(add));
#endif
    for (; i < g.pixels; ++i) {
        const uint16_t v = image[i];
        if (v == kCodeLowAmplitude || v == kCodeSaturation || v == kCodeAdcOverflow) continue;
        image[i] = static_cast<uint16_t>((v + add) % kCodesPerPeriod);
    }
}

void calculateGrayscaleCorrection(uint16_t *image) {
    if (!image) return;
    const ImageGeometry g = planeImageGeometry();
    print(1, 2, "grayscale offsetX= %d offsetY=%d  width= %d  height = %d\n",
          readOutGetTopLeftX() - 4, readOutGetTopLeftY() - 6, g.cols, g.rows);
    for (int r = 0; r < g.rows; ++r) {
        CalRow cr{0, 0, 0};
        if (!calibrationRow(r, g.cols, cr)) continue;
        uint16_t *line = image + r * g.cols;
        for (int j = cr.j0; j < cr.j1; ++j) {
            const int c = cr.base + j;
            if (correctGrayscaleOffset && line[j] <= kCodeLowAmplitude - 1) {
                line[j] = roundToU16(line[j] - grayScaleOffset[c]);
            }
            if (correctGrayscaleGain && line[j] <= kCodeLowAmplitude - 1) {
                line[j] = roundToU16((line[j] - 2048) * grayScaleGain[c] + 2048);
            }
        }
    }
}

// ---- ambient light --------------------------------------------------------------------------

uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray) {
    int16_t a;
    if (isEpc635()) {
        a = roundToI16(((gray >> 4) - 2048) / gAmbientLightFactor);
        a = static_cast<int16_t>(a * 16);
    } else {
        a = roundToI16((gray - 2048) / gAmbientLightFactor);
    }
    return static_cast<uint16_t>(dcs - a);
}

void calculationCopyGrayscaleForAmbient() {
    memcpy(gAmpGrayscale, gTemperatureGrayscaleData, sizeof gAmpGrayscale);
}

void calculationAmbientDCSCorrection(uint16_t *image, int samplesPerPlane) {
    if (!image || samplesPerPlane <= 0) return;
    print(1, 2, "gAmbientLightFactor = %2.4f  pixelPerDCS= %d \n", gAmbientLightFactor,
          samplesPerPlane);
    // One gray value per sensor pixel; the second plane exists only with two DCS or more.
    const bool twoPlanes = pruGetNDCS() >= 2;
    int count = std::min(samplesPerPlane, kMaxPixels);
    if (twoPlanes) count = std::min(count, kRawOutSamples - samplesPerPlane);
    const bool epc635 = isEpc635();
    for (int i = 0; i < count; ++i) {
        const uint16_t gray =
            epc635 ? static_cast<uint16_t>(gAmpGrayscale[i] >> 4) : gAmpGrayscale[i];
        const int16_t a = roundToI16((gray - 2048) / gAmbientLightFactor);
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
    enableDRNU = mode;
    writeDrnuRegisters();
    if (mode == 0) {
        offsetPhaseDefault = calibrateGetoffsetPhaseDefaultFPN();
    } else {
        offsetPhase = offsetPhaseDefault = truncToInt(boxPhase() - gOffsetDRNU);
    }
    return mode;
}
int calculationGetEnableDRNU() {
    return enableDRNU;
}

int calculationSetEnableTemperature(int on) {
    enableTemperature = on;
    writeDrnuRegisters();
    return on;
}
int calculationGetEnableTemperature() {
    return enableTemperature;
}

int calculationSetEnableAmbientLight(int on) {
    enableAmbientLight = on;
    return on;
}
int calculationGetEnableAmbientLight() {
    return enableAmbientLight;
}

void calculationSetAmbientLightFactor(double factor) {
    gAmbientLightFactor = factor;
}
double calculationGetAmbientLightFactor() {
    return gAmbientLightFactor;
}
void calculationSetAmbientLightFactorOrg(double factor) {
    gAmbientLightFactorOrg = factor;
}
double calculationGetAmbientLightFactorOrg() {
    return gAmbientLightFactorOrg;
}
void calculationSetDiffTemp(int diff) {
    gTempDiff = static_cast<int16_t>(diff);
}

int setCorrectGrayscaleOffset(int on) {
    return correctGrayscaleOffset = on;
}
int setCorrectGrayscaleGain(int on) {
    return correctGrayscaleGain = on;
}
int getCorrectGrayscaleOffset() {
    return correctGrayscaleOffset;
}
int getCorrectGrayscaleGain() {
    return correctGrayscaleGain;
}

// ---- phase offset ---------------------------------------------------------------------------

int calibrationSetOffset(int centimetres, int) {
    const double rangeCm = gSpeedOfLightDiv2 / chip.modulationFrequency / 10.0;
    offsetPhase = truncToInt(centimetres * 30000.0 / rangeCm);
    return 0;
}

int calibrationGetOffset(int) {
    return truncToInt(offsetPhaseDefault / 30000.0 * gSpeedOfLightDiv2 / chip.modulationFrequency /
                      10.0);
}

void calibrationSetOffsetPhase(int phase) {
    offsetPhase = phase;
}
int calibrationGetOffsetPhase() {
    return offsetPhase;
}
void calibrationSetDefaultOffsetPhase(int phase) {
    offsetPhaseDefault = phase;
}

int calibrationEnableDefaultOffset(int on) {
    if (on) {
        offsetPhase = offsetPhaseDefault;
        offsetPhaseDefaultEnabled = 1;
    } else {
        offsetPhaseDefaultEnabled = 0;
    }
    return on;
}
int calibrationIsDefaultEnabled() {
    return offsetPhaseDefaultEnabled;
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
    (partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef) = coef;
}
double calibrateGetTempCoef(int partType) {
    return partType == 4 || partType == 5 ? gEpc635_TempCoef : gEpc660_TempCoef;
}
void calibrateSetSpeedOfLightDiv2(double value) {
    if (calibrateSpeedOfLightUsable(value)) gSpeedOfLightDiv2 = value;
}
double calibrateGetSpeedOfLightDiv2() {
    return gSpeedOfLightDiv2;
}
int calibrateGetoffsetPhaseDefaultFPN() {
    return 0;
}

}  // namespace epc

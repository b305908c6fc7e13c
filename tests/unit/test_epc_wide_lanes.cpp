// The sine kernel, DRNU mode 2, the image filters and the colour map at the AVX-512 width
// (thirty-two 16-bit lanes, sixteen 32-bit ones), built over the emulated lane operations of
// support/lanes_emulated.h, against the per-pixel code: the kernels' 32-lane logic (spans that
// fill no step, two tiles a block, the lanes' order through unpacks, packs, narrowing and the
// double-precision groups, the colour map's three-byte pixels) is tested on every processor. The
// AVX-512 builds themselves are compared with the per-pixel code where the processor has AVX-512
// (test_epc_vector, test_epc2_corrections, test_cmap, every level).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "driver/epc/atan_poly.h"
#include "driver/epc/calc_kernel.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/drnu2.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "imgproc/rk_cmap.h"
#include "rk_cpu.h"
#include "support/lanes_emulated.h"
#include "test_epc2_support.h"

namespace epc {
namespace wide_sine {
using O = lanes_emulated::Ops;
#define EPC_K
template <int NS, bool EPC635, bool SAT, int KIND>
void narrowSpan(const PixelSettings &s, const SpanPlanes &in, uint32_t slot0, uint32_t len,
                const SpanOut &out) {
    sineSpanScalar(s, NS, in, slot0, 0, len, out);
}
#include "driver/epc/calc_kernel_body.h"
#undef EPC_K
}  // namespace wide_sine

namespace wide_drnu {
using O = lanes_emulated::Ops;
#define EPC_K
#include "driver/epc/drnu2_kernel_body.h"
#undef EPC_K
}  // namespace wide_drnu

namespace wide_filters {
using O = lanes_emulated::Ops;
#define EPC_K
#include "driver/epc/filters_kernel_body.h"
#undef EPC_K
}  // namespace wide_filters
}  // namespace epc

namespace wide_cmap {
using O = lanes_emulated::Ops;
#define RK_K
#include "imgproc/rk_cmap_convert_body.h"
#undef RK_K
}  // namespace wide_cmap

namespace {

using epc2_test::Epc2Test;

struct SineCase {
    const char *name;
    int ns;
    epc::PixelSettings s;
    int upper, width;  // hysteresis
};

const SineCase kSineCases[] = {
    {"epc660 four planes", 4, {0x0FFF, 1, 4094, true, true, false, 2}, 400, 150},
    {"epc660 four planes, no checks", 4, {0x0FFF, 1, 4094, false, false, false, 2}, 0, 0},
    {"epc660 two planes, divider 1", 2, {0x0FFF, 1, 4094, true, true, false, 1}, 300, 100},
    {"epc660 two planes, divider 2", 2, {0x0FFF, 1, 4094, true, false, false, 2}, 30, 20},
    {"epc635 four planes", 4, {0xFFFF, 16, 65503, true, true, true, 2}, 400, 150},
    {"epc635 two planes", 2, {0xFFFF, 16, 65503, true, true, true, 1}, 30, 20},
};

// A sample: mostly in range, now and then saturated or beyond the limits.
uint16_t sample(std::mt19937 &rng, const epc::PixelSettings &s) {
    const unsigned r = rng() % 64;
    if (r == 0) return epc::kSaturationValue;
    if (r == 1) return static_cast<uint16_t>(s.adcMax + 1 + rng() % 8);
    if (r == 2) return static_cast<uint16_t>(rng() % std::max(1, int{s.adcMin}));
    const uint16_t v = static_cast<uint16_t>(rng() & s.mask);
    return s.epc635 ? std::max<uint16_t>(v, s.adcMin) : v;
}

TEST_F(Epc2Test, SineKernelAtThirtyTwoLanesGivesThePerPixelValues) {
    epc::atan2lut_Init();
    if (!epc::sineKernelTableExact()) GTEST_SKIP() << "no AVX2: the polynomials are not checked";
    std::mt19937 rng(77);
    int compared = 0;
    for (const SineCase &c : kSineCases) {
        epc::hysteresisSetThresholds(c.upper, c.width);
        for (int kind = 0; kind <= 2; ++kind) {
            for (uint32_t len : {31u, 32u, 33u, 45u, 64u, 100u, 320u}) {
                std::vector<uint16_t> planes[4];
                for (auto &p : planes) {
                    p.resize(len);
                    for (uint16_t &v : p) v = sample(rng, c.s);
                }
                const epc::SpanPlanes in{
                    {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()}};
                const uint32_t slot0 = 7;
                uint8_t *map = epc::pipe().hysteresis.hysteresisMap;
                for (uint32_t i = 0; i < len; ++i) map[slot0 + i] = static_cast<uint8_t>(rng() % 2);
                const std::vector<uint8_t> verdicts(map + slot0, map + slot0 + len);
                const uint32_t q = len + 5;
                std::vector<uint16_t> plain(2 * q + 8, 0xEEEE), wide = plain;
                epc::sineSpanScalar(c.s, c.ns, in, slot0, 0, len,
                                    epc::SpanOut{plain.data(), 3, q, kind});
                const std::vector<uint8_t> plainVerdicts(map + slot0, map + slot0 + len);
                std::copy(verdicts.begin(), verdicts.end(), map + slot0);
                epc::wide_sine::spanFn(c.ns, c.s, kind)(c.s, in, slot0, len,
                                                        epc::SpanOut{wide.data(), 3, q, kind});
                const std::vector<uint8_t> wideVerdicts(map + slot0, map + slot0 + len);
                for (size_t i = 0; i < plain.size(); ++i) {
                    ASSERT_EQ(wide[i], plain[i])
                        << c.name << " kind " << kind << " length " << len << " value " << i;
                }
                ASSERT_TRUE(wideVerdicts == plainVerdicts) << c.name << " length " << len;
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 6 * 3 * 7);
}

void setHeaderTemperature(int16_t t) {
    uint8_t b[8];
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = static_cast<uint8_t>(t & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>((t >> 8) & 0xFF);
    }
    epc::temperatureSetTemperatureByFrameHeader(b);
}

// Frames of a drifting scene through the 32-lane blocks, row by row, against the per-pixel rule
// and the offset after it: pairs that hold, move and are counted, pixels without calibration or
// with images out of order, markers, readout windows whose rows start on a tile boundary.
TEST_F(Epc2Test, DrnuAtThirtyTwoLanesGivesThePerPixelCodes) {
    std::mt19937 rng(41);
    const std::vector<uint16_t> images = epc2_test::noisyDistanceImages(rng);
    epc2_test::writeImages(1, images);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableDRNU(2);
    epc::calculationSetEnableTemperature(1);
    setHeaderTemperature(313);
    struct Window {
        int left, cols, rowsPerHalf;
    };
    int compared = 0;
    for (const Window &w : {Window{4, 320, 120}, Window{20, 200, 20}}) {
        epc::readOutSetROI(w.left, w.left + w.cols - 1, 6, 6 + w.rowsPerHalf - 1,
                           epc::kChipAddress);
        smallImage(w.cols, w.rowsPerHalf);
        epc::CorrectionPlan plan;
        epc::correctionsPrepare(plan, 2);
        ASSERT_EQ(plan.step, epc::kStepDrnuImages);
        if (!plan.drnu2Vector) GTEST_SKIP() << "the block kernel does not serve this processor";
        const int rows = 2 * w.rowsPerHalf, x0 = w.left - 4;
        for (int t = 0; t < 12; ++t) {
            for (int r = 0; r < rows; ++r) {
                std::vector<uint16_t> src(static_cast<size_t>(w.cols));
                for (int j = 0; j < w.cols; ++j) {
                    const double v = 1000 + 9000 * (1 + std::sin((x0 + j) / 40.0 + t * 0.06) *
                                                            std::cos(r / 30.0));
                    src[j] = static_cast<uint16_t>(v + static_cast<int>(rng() % 81) - 40);
                    if (t % 5 == 3 && j % 37 == 0) src[j] = static_cast<uint16_t>(rng() % 28000);
                    if (j % 53 == 0) src[j] = 65300 + 100 * static_cast<uint16_t>(j % 3);
                }
                const int base = r * 320 + x0;  // the grid index of column 0
                std::vector<uint16_t> plain(src.size()), wide(src.size());
                plan.drnu2.span(src.data(), plain.data(), 0, w.cols, base);
                for (uint16_t &v : plain) v = epc::phaseOffsetOf(v, plan.add);
                const int end = epc::wide_drnu::wholeBlocks(plan.drnu2, plan.drnu2Fast, src.data(),
                                                            wide.data(), 0, w.cols, base);
                ASSERT_EQ(end, w.cols / 32 * 32);
                for (int j = 0; j < end; ++j) {
                    ASSERT_EQ(wide[j], plain[j]) << "window " << w.cols << " frame " << t << " row "
                                                 << r << " column " << j << " in " << src[j];
                }
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 2 * 12);
}

// A distance image's codes: any value, the dark marker often (so that the spatial filter's
// counts reach and miss its limits), and the other two markers.
uint16_t filterCode(std::mt19937 &rng) {
    const unsigned r = rng() % 16;
    if (r < 4) return epc::kCodeLowAmplitude;
    if (r == 4) return static_cast<uint16_t>(65400 + 100 * (rng() % 2));
    return static_cast<uint16_t>(rng() % 65536);
}

std::vector<uint16_t> filterFrame(std::mt19937 &rng, size_t n) {
    std::vector<uint16_t> v(n);
    for (uint16_t &x : v) x = filterCode(rng);
    return v;
}

// Pixels [i0, i1) of the image, both ends anywhere near its ends.
struct PixelRange {
    int i0, i1;
};
PixelRange anyRange(std::mt19937 &rng, int pixels) {
    return {static_cast<int>(rng() % 40), pixels - static_cast<int>(rng() % 40)};
}

// Runs fn with the vector kernels off: the per-pixel code.
template <class Fn>
void perPixel(Fn fn) {
    rk_cpu_vector_disable(true);
    fn();
    rk_cpu_vector_disable(false);
}

// Widths whose interior columns fill one step exactly, leave a tail, or several steps.
constexpr int kFilterWidths[] = {34, 35, 63, 101, 320};

// The interior rows of both modes at thirty-two columns a step (the last step again over the
// last columns) against the per-pixel filter.
TEST_F(Epc2Test, SpatialFilterAtThirtyTwoLanesGivesThePerPixelValues) {
    std::mt19937 rng(23);
    int compared = 0;
    for (int cols : kFilterWidths) {
        smallImage(cols, 4);
        const int w = epc::distanceImageGeometry().cols, h = epc::distanceImageGeometry().rows;
        ASSERT_EQ(w, cols);
        for (int mode : {1, 2}) {
            const std::vector<uint16_t> frame = filterFrame(rng, static_cast<size_t>(w) * h);
            epc::imageSetProcessing(mode);
            std::vector<uint16_t> plain = frame, wide = frame;
            perPixel([&] { epc::imageProcess(plain.data()); });
            const uint16_t *copy = epc::pipe().filters.actualFrame;
            for (int r = 2; r <= h - 3; ++r) {
                if (mode == 1) epc::wide_filters::spatialRow<1>(wide.data(), copy, w, r, 1, w - 1);
                if (mode == 2) epc::wide_filters::spatialRow<2>(wide.data(), copy, w, r, 1, w - 1);
                for (int c = 1; c < w - 1; ++c) {
                    const size_t i = static_cast<size_t>(r) * w + c;
                    ASSERT_EQ(wide[i], plain[i])
                        << "width " << w << " mode " << mode << " row " << r << " column " << c;
                }
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 5 * 2);
}

// The temporal average at sixteen 32-bit lanes against the per-pixel loop: restarts, depths up
// to the vector code's limit, ranges that start anywhere.
TEST_F(Epc2Test, AverageAtSixteenLanesGivesThePerPixelValues) {
    std::mt19937 rng(31);
    smallImage(320, 120);
    const int pixels = epc::distanceImageGeometry().pixels;
    uint16_t *plainLast = epc::pipe().filters.lastFrame;
    for (uint32_t depth : {2u, 3u, 16u, 1023u}) {
        epc::imageSetNumberOfPicture(static_cast<int>(depth));
        std::vector<uint16_t> plain = filterFrame(rng, static_cast<size_t>(pixels)), wide = plain;
        std::vector<uint16_t> last = filterFrame(rng, static_cast<size_t>(pixels));
        for (size_t i = 0; i < last.size(); i += 7) last[i] = epc::kNoAverageYet;
        std::copy(last.begin(), last.end(), plainLast);
        const PixelRange r = anyRange(rng, pixels);
        perPixel([&] { epc::imageAverageRange(plain.data(), r.i0, r.i1); });
        const int end =
            epc::wide_filters::averageRange(wide.data(), last.data(), r.i0, r.i1, depth);
        ASSERT_EQ(end, r.i0 + (r.i1 - r.i0) / 16 * 16);
        for (int i = r.i0; i < end; ++i) {
            ASSERT_EQ(wide[i], plain[i]) << "depth " << depth << " pixel " << i;
            ASSERT_EQ(last[i], plainLast[i]) << "depth " << depth << " pixel " << i;
        }
    }
}

// The change mask at thirty-two 16-bit lanes against the per-pixel loop, for thresholds that
// mask nothing, some pixels, or every pixel.
TEST_F(Epc2Test, ChangeMaskAtThirtyTwoLanesGivesThePerPixelValues) {
    std::mt19937 rng(37);
    smallImage(320, 120);
    const int pixels = epc::distanceImageGeometry().pixels;
    for (int threshold : {-4, 0, 1, 50, 65535, 65536, 90000}) {
        epc::imageDifferenceSetThreshold(threshold);
        std::vector<uint16_t> plain = filterFrame(rng, static_cast<size_t>(pixels)), wide = plain;
        uint16_t *stored = epc::pipe().filters.storedFrame;
        for (int i = 0; i < pixels; ++i) {
            const int moved = rng() % 2 ? static_cast<int>(rng() % 101) - 50 : 0;
            stored[i] = static_cast<uint16_t>(plain[static_cast<size_t>(i)] + moved);
        }
        const PixelRange r = anyRange(rng, pixels);
        perPixel(
            [&] { epc::imageDifferenceRange(plain.data(), epc::kDifferenceMask, r.i0, r.i1); });
        const int end =
            epc::wide_filters::differenceRange(wide.data(), stored, r.i0, r.i1, threshold);
        ASSERT_EQ(end, r.i0 + (r.i1 - r.i0) / 32 * 32);
        for (int i = r.i0; i < end; ++i) {
            ASSERT_EQ(wide[i], plain[i]) << "threshold " << threshold << " pixel " << i;
        }
    }
}

// Distances the colour map treats specially: markers, the ends of int32 millimetres, NaN and
// infinities, values beside the range ends.
float cmapDistance(std::mt19937 &rng) {
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {65.3f,      65.4f,      65.5f,       65.2999f,    NAN,  -NAN,
                           inf,        -inf,       1e30f,       -1e30f,      0.0f, -0.0f,
                           2147483.5f, 2147484.0f, -2147483.6f, -2147484.0f, 0.5f, 5.0f,
                           4.999f,     5.001f,     -0.001f,     1e-40f};
    if (rng() % 4 == 0) return edges[rng() % std::size(edges)];
    return std::uniform_real_distribution<float>(-1.0f, 8.0f)(rng);
}

// The colour words at sixteen pixels a step, in every layout, against the per-pixel rule; and
// nothing written beyond the pixels the step reports.
TEST(CmapAtWideLanes, ConversionGivesThePerPixelBytes) {
    rk_cmap_t map{};
    ASSERT_TRUE(rk_cmap_init(&map, 30000));
    struct Range {
        int32_t lo, hi;
    };
    const Range ranges[] = {{500, 5000},
                            {-3000, 2000},
                            {0, 30000},
                            {0, 1},
                            {INT32_MIN, INT32_MAX},
                            {65300, 65500},
                            {5000, 5001},
                            {INT32_MIN, INT32_MIN + 7}};
    std::mt19937 rng(13);
    int compared = 0;
    for (const Range &r : ranges) {
        rk_cmap_set_range(&map, r.lo, r.hi);
        for (bool hiNegative : {false, true}) {
            rk_cmap_view_t view(&map);
            if (hiNegative) view.range_hi = -5;  // no value is in range
            for (int layout : {RK_CMAP_RGB, RK_CMAP_RGB32, RK_CMAP_BGR}) {
                for (int n : {15, 16, 17, 47, 48, 1000}) {
                    std::vector<float> src(static_cast<size_t>(n));
                    for (float &d : src) d = cmapDistance(rng);
                    const int bpp = layout == RK_CMAP_RGB32 ? 4 : 3;
                    std::vector<uint8_t> plain(static_cast<size_t>(n) * bpp + 64, 0xEE);
                    std::vector<uint8_t> wide = plain;
                    rk_cmap_convert_scalar(view, src.data(), 0, n, plain.data(), layout);
                    const int end = wide_cmap::convert(view, src.data(), n, wide.data(), layout);
                    ASSERT_EQ(end, n / 16 * 16);
                    for (size_t i = 0; i < wide.size(); ++i) {
                        const uint8_t expect = i < static_cast<size_t>(end) * bpp ? plain[i] : 0xEE;
                        ASSERT_EQ(wide[i], expect)
                            << "range " << r.lo << ".." << r.hi << " layout " << layout << " n "
                            << n << " byte " << i << " (" << src[std::min(i / bpp, src.size() - 1)]
                            << " m)";
                    }
                    ++compared;
                }
            }
        }
    }
    rk_cmap_uninit(&map);
    EXPECT_EQ(compared, 8 * 2 * 3 * 6);
}

}  // namespace

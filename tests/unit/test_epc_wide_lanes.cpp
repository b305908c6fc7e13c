// The sine kernel and DRNU mode 2 at the AVX-512 width (thirty-two 16-bit lanes), built over
// the emulated lane operations of support/lanes_emulated.h, against the per-pixel code: the
// kernels' 32-lane logic (spans that fill no step, two tiles a block, the lanes' order through
// unpacks, packs and the double-precision groups) is tested on every processor. The AVX-512
// builds themselves are compared with the per-pixel code where the processor has AVX-512
// (test_epc_vector, test_epc2_corrections, every level).
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/epc/atan_poly.h"
#include "driver/epc/calc_kernel.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/drnu2.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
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
}  // namespace epc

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
    std::vector<uint16_t> images(30 * 76800);
    for (int p = 0; p < 76800; ++p) {
        const int base = 500 + (p * 37) % 300;
        for (int k = 0; k < 30; ++k) {
            images[k * 76800 + p] = static_cast<uint16_t>(base + 700 * k + rng() % 101);
        }
        if (p % 997 == 0) {
            for (int k = 0; k < 30; ++k) images[k * 76800 + p] = 3000;
        }
        if (p % 1009 == 0) std::swap(images[3 * 76800 + p], images[20 * 76800 + p]);
    }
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

}  // namespace

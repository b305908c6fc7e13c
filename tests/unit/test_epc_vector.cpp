// The vector kernels of the frame calculation against the scalar code they stand for: the same
// frames and settings give the same values with the vector kernels switched off, in every
// readout geometry, for every output kind and thread count, on random frames and on frames that
// walk the phase components through their whole range.
#include <cfenv>
#include <cstdlib>
#include <random>
#include <string>

#include "driver/epc/calc_kernel.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "rk_cpu.h"
#include "support/isa_levels.h"
#include "test_epc2_support.h"

using epc2_test::Epc2Test;

namespace {

struct Geometry {
    const char *name;
    int part;
    int cols, rowsPerHalf;
};

const Geometry kGeometries[] = {
    {"320x240", 2, 320, 120},       {"328x252", 2, 328, 126},    {"odd_window", 2, 101, 37},
    {"binned_164x126", 2, 164, 63}, {"row_reduced", 2, 320, 30}, {"epc635", 4, 160, 60},
    {"epc635_odd", 4, 23, 11},      {"narrow", 2, 14, 9},        {"sixteen", 2, 16, 3},
};

// Pixel settings of one comparison.
struct Setting {
    const char *name;
    bool overflow, saturation;
    int adcMin, adcMax;  // EPC660 limits; the EPC635 scales them by 16
    int upper, width;    // hysteresis
};

const Setting kSettings[] = {
    {"camera", true, false, 1, 4094, 30, 20},
    {"saturation", true, true, 1, 4094, 400, 150},
    {"no_checks", false, false, 1, 4094, 0, 0},
    {"saturation_only", false, true, 1, 4094, 30, 20},
    {"narrow_limits", true, false, 1500, 2600, 60, 50},
    {"crossed_limits", true, false, 3000, 1000, 30, 20},
    {"thresholds_below", true, false, 1, 4094, -40000, 5},
    {"thresholds_above", true, false, 1, 4094, 40000, 100},
};

// Random samples with the values the checks look at among them.
std::vector<uint16_t> randomFrame(std::mt19937 &rng, size_t n, bool epc635) {
    const int scale = epc635 ? 16 : 1;
    std::vector<uint16_t> f(n);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> any(0, epc635 ? 65535 : 4095);
    std::uniform_int_distribution<int> mid(1500, 2600);
    for (auto &v : f) {
        const int c = pick(rng);
        if (c == 0) {
            v = 4095;
        } else if (c == 1) {
            v = 0;
        } else if (c == 2) {
            v = static_cast<uint16_t>(rng() % 2 ? 1 : 4094);
        } else if (c < 30) {
            v = static_cast<uint16_t>(any(rng));
        } else {
            v = static_cast<uint16_t>(mid(rng) * scale + static_cast<int>(rng() % scale));
        }
    }
    return f;
}

// Samples whose components walk through every first component with second components chosen
// from the axes, the diagonals and beside them, and random ones (frame t picks the set).
std::vector<uint16_t> sweepFrame(std::mt19937 &rng, size_t n, int ndcs, bool epc635, int t) {
    const size_t p = n / static_cast<size_t>(ndcs);
    const int scale = epc635 ? 16 : 1;
    const int span = ndcs == 4 ? 4095 : 2047;
    std::vector<uint16_t> f(n);
    for (size_t i = 0; i < p; ++i) {
        const int a1 =
            -span + static_cast<int>((i + static_cast<size_t>(t) * 977) % (2 * span + 1));
        int a2;
        switch ((i / (2 * span + 1) + static_cast<size_t>(t)) % 8) {
            case 0:
                a2 = 0;
                break;
            case 1:
                a2 = a1;
                break;
            case 2:
                a2 = -a1;
                break;
            case 3:
                a2 = a1 + 1;
                break;
            case 4:
                a2 = -a1 - 1;
                break;
            case 5:
                a2 = span;
                break;
            case 6:
                a2 = -span;
                break;
            default:
                a2 = static_cast<int>(rng() % (2 * span + 1)) - span;
                break;
        }
        a2 = std::clamp(a2, -span, span);
        auto sample = [&](int v) {
            return static_cast<uint16_t>(v * scale + static_cast<int>(rng() % scale));
        };
        if (ndcs == 4) {
            // a1 = d3 - d1, a2 = d2 - d0
            const int d1 = std::max(0, -a1) + static_cast<int>(rng() % (4096 - std::abs(a1)));
            const int d0 = std::max(0, -a2) + static_cast<int>(rng() % (4096 - std::abs(a2)));
            f[i] = sample(d0);
            f[p + i] = sample(d1);
            f[2 * p + i] = sample(d0 + a2);
            f[3 * p + i] = sample(d1 + a1);
        } else {
            // a2 = 2048 - d0, a1 = 2048 - d1
            f[i] = sample(2048 - a2);
            f[p + i] = sample(2048 - a1);
        }
    }
    return f;
}

// The vector levels this processor runs (the scalar one is the reference).
std::vector<rk_isa> vectorLevels() {
    std::vector<rk_isa> v = isaLevels();
    v.erase(v.begin());
    return v;
}

class EpcVector : public Epc2Test {
  protected:
    void TearDown() override {
        rk_cpu_vector_disable(false);
        epc::calcWorkersSetCount(1);
        Epc2Test::TearDown();
    }

    void useGeometry(const Geometry &g, int ndcs) {
        epc::configSetPartType(g.part);
        epc::calculatorSetPixelMask(g.part == 4 ? 0xFFFF : 0x0FFF);
        epc::pruInit();
        epc::pruSetSize(g.cols, g.rowsPerHalf);
        epc::pruSetDCS(ndcs);
        samples = static_cast<size_t>(epc::pruGetExpectedBytes() / 2);
    }

    static void useSetting(const Setting &s, bool epc635) {
        const int scale = epc635 ? 16 : 1;
        epc::adcOverflowEnable(s.overflow);
        epc::adcOverflowSetMin(static_cast<uint16_t>(s.adcMin * scale));
        epc::adcOverflowSetMax(static_cast<uint16_t>(std::min(65535, s.adcMax * scale)));
        epc::saturationEnable(s.saturation);
        epc::hysteresisSetThresholds(s.upper, s.width);
    }

    // One frame through the variant of `ndcs` samples: the values and the verdicts after it,
    // from the given verdicts.
    std::vector<uint16_t> run(std::vector<uint16_t> &frame, int ndcs, int kind,
                              const std::vector<uint8_t> &verdicts) {
        epc::hysteresisSettle(epc::pipe().hysteresis);  // no clear left pending over these
        std::copy(verdicts.begin(), verdicts.end(), epc::pipe().hysteresis.hysteresisMap);
        ravik_frame_t rec = {};
        rec.info.frame_size = static_cast<uint32_t>(frame.size() * 2);
        rec.frame_data = reinterpret_cast<uint8_t *>(frame.data());
        epc::pruSetImage(&rec);
        uint16_t *out = nullptr;
        const int n = ndcs == 4 ? epc::calcDefPiDelayGetDataSorted(kind, &out)
                                : epc::calcDefNoPiDelayGetDataSorted(kind, &out);
        std::vector<uint16_t> all(out, out + n);
        const uint8_t *map = epc::pipe().hysteresis.hysteresisMap;
        all.insert(all.end(), map, map + epc::kHysteresisSlots);
        return all;
    }

    size_t samples = 0;
};

TEST_F(EpcVector, ArctangentPolynomialsAreCheckedAgainstTheTable) {
    if (!rk_cpu_avx2()) GTEST_SKIP() << "no AVX2: the scalar code runs";
    EXPECT_TRUE(epc::sineKernelTableExact());
    ++epc::atanLUT[1794];
    epc::sineKernelTableChanged();
    EXPECT_FALSE(epc::sineKernelTableExact());
    epc::atan2lut_Init();
    EXPECT_TRUE(epc::sineKernelTableExact());
    rk_cpu_vector_disable(true);
    epc::atan2lut_Init();
    EXPECT_FALSE(epc::sineKernelTableExact());
    rk_cpu_vector_disable(false);
    epc::atan2lut_Init();
}

TEST_F(EpcVector, SortingKernelsGiveTheScalarValues) {
    std::mt19937 rng(2024);
    int compared = 0;
    for (const Geometry &g : kGeometries) {
        for (int ndcs : {4, 2}) {
            useGeometry(g, ndcs);
            const bool epc635 = g.part == 4;
            for (size_t si = 0; si < std::size(kSettings); ++si) {
                const Setting &s = kSettings[si];
                useSetting(s, epc635);
                std::vector<uint8_t> verdicts(epc::kHysteresisSlots);
                for (auto &v : verdicts) v = static_cast<uint8_t>(rng() % 2);
                // The camera's setting with both frames, every kind and several threads; the
                // other settings with one frame each.
                const bool full = si == 0;
                for (int t = full ? 0 : static_cast<int>(si % 2);
                     t < (full ? 2 : 1 + static_cast<int>(si % 2)); ++t) {
                    std::vector<uint16_t> frame =
                        t == 0 ? randomFrame(rng, samples, epc635)
                               : sweepFrame(rng, samples, ndcs, epc635, static_cast<int>(si));
                    for (int kind = full ? 0 : 2; kind <= 2; ++kind) {
                        rk_cpu_vector_disable(true);
                        epc::calcWorkersSetCount(1);
                        const std::vector<uint16_t> plain = run(frame, ndcs, kind, verdicts);
                        rk_cpu_vector_disable(false);
                        for (int threads : {1, 3}) {
                            if (threads > 1 && !full) break;
                            epc::calcWorkersSetCount(threads);
                            for (rk_isa level : vectorLevels()) {
                                IsaCap cap(level);
                                const std::vector<uint16_t> fast = run(frame, ndcs, kind, verdicts);
                                ASSERT_EQ(fast.size(), plain.size());
                                size_t bad = 0;
                                while (bad < plain.size() && fast[bad] == plain[bad]) ++bad;
                                ASSERT_EQ(bad, plain.size())
                                    << isaName(level) << " " << g.name << " ndcs " << ndcs << " "
                                    << s.name << " frame " << t << " kind " << kind << " threads "
                                    << threads << ": value " << bad << " is " << fast[bad]
                                    << " instead of " << plain[bad];
                            }
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(compared, 9 * 2 * (2 * 3 * 2 + 7));
}

// A distance image of frame t: a surface that moves and jumps, with noise, markers of every kind
// and the extreme codes.
std::vector<uint16_t> filterImage(std::mt19937 &rng, int cols, int rows, int t) {
    std::vector<uint16_t> img(static_cast<size_t>(cols) * rows);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const double surface = 15000 + 9000 * std::sin(x / 19.0 + t * 0.4) * std::cos(y / 11.0);
            int v = static_cast<int>(surface) + static_cast<int>(rng() % 41) - 20;
            if ((x / 8 + y / 5 + t) % 9 == 0) v += 3000;  // patches that jump between frames
            switch (rng() % 40) {
                case 0:
                    v = 65300;
                    break;
                case 1:
                    v = 65400;
                    break;
                case 2:
                    v = 65500;
                    break;
                case 3:
                    v = static_cast<int>(rng() % 3 == 0 ? 0 : (rng() % 2 ? 29999 : 30000));
                    break;
                case 4:
                    v = 65535;
                    break;
                default:
                    break;
            }
            img[static_cast<size_t>(y) * cols + x] = static_cast<uint16_t>(std::clamp(v, 0, 65535));
        }
    }
    return img;
}

struct Kalman {
    int mode = 0;
    double k = 0.1, kDiff = 0.1, q = 2.0;
    int threshold = 500, threshold2 = 500, numCheck = 0;
};

struct FilterCase {
    const char *name;
    int spatial, average, difference;
    Kalman kalman;
};

const FilterCase kFilterCases[] = {
    {"spatial4", 1, 1, 0, {}},
    {"spatial8", 2, 1, 0, {}},
    {"average2", 0, 2, 0, {}},
    {"average4", 0, 4, 0, {}},
    {"average1023", 0, 1023, 0, {}},
    {"average1024", 0, 1024, 0, {}},
    {"average_huge", 0, 70000, 0, {}},
    {"change1", 0, 1, 1, {}},
    {"change50", 0, 1, 50, {}},
    {"change65535", 0, 1, 65535, {}},
    {"change_big", 0, 1, 90000, {}},
    {"change_negative", 0, 1, -4, {}},
    {"kalman1", 0, 1, 0, {1}},
    {"kalman1_confirm", 0, 1, 0, {1, 0.3, 0.1, 2.0, 40, 500, 2}},
    {"kalman1_wide_gain", 0, 1, 0, {1, 1.7, 0.1, 2.0, 3000, 500, -1}},
    {"kalman2", 0, 1, 0, {2}},
    {"kalman2_confirm", 0, 1, 0, {2, 0.1, 0.1, 0.5, 500, 60, 3}},
    {"kalman2_no_noise", 0, 1, 0, {2, 0.1, 0.1, 0.0, 500, 4000, 1}},
    {"kalman3", 0, 1, 0, {3}},
    {"kalman3_confirm", 0, 1, 0, {3, 0.4, 25.0, 2.0, 100, 500, 2}},
    {"everything", 1, 3, 30, {2, 0.1, 0.1, 2.0, 500, 500, 2}},
};

// A few frames (twelve for mode 2, beyond its ten samples) through the filters from a fresh state,
// rows cut into three bands; every value.
std::vector<uint16_t> filterRun(const FilterCase &f, int cols, int rows, int frames = 0) {
    epc::imageFiltersResetState();
    epc::imageSetProcessing(f.spatial);
    epc::imageSetNumberOfPicture(f.average);
    epc::imageDifferenceSetThreshold(f.difference);
    epc::calculationEnableKalman(f.kalman.mode);
    epc::calculationSetKalmanK(f.kalman.k);
    epc::calculationSetKalmanKdiff(f.kalman.kDiff);
    epc::calculationSetKalmanQ(f.kalman.q);
    epc::calculationSetKalmanThreshold(1, f.kalman.threshold);
    epc::calculationSetKalmanThreshold(2, f.kalman.threshold2);
    epc::calculationSetKalmanNumCheck(f.kalman.numCheck);
    std::mt19937 rng(77);
    std::vector<uint16_t> all;
    // Mode 2 changes its threshold after ten samples; the other filters need a few frames.
    if (frames == 0) frames = f.kalman.mode == 2 ? 12 : (f.kalman.mode != 0 ? 5 : 3);
    for (int t = 0; t < frames; ++t) {
        std::vector<uint16_t> img = filterImage(rng, cols, rows, t);
        const bool spatial = epc::imageProcessBegin(img.data());
        const int difference = epc::imageDifferenceBegin();
        double gain = 0;
        bool any = false;
        for (int b = 0; b < 3; ++b) {
            const int r0 = rows * b / 3, r1 = rows * (b + 1) / 3;
            if (spatial) epc::imageProcessRows(img.data(), r0, r1);
            epc::imageAverageRange(img.data(), r0 * cols, r1 * cols);
            epc::imageDifferenceRange(img.data(), difference, r0 * cols, r1 * cols);
            epc::calculationFalmanFilteringRange(img.data(), r0 * cols, r1 * cols, gain, any);
        }
        epc::imageDifferenceEnd(difference);
        all.insert(all.end(), img.begin(), img.end());
        // The gain of the last filtered pixel, bit for bit.
        uint16_t bits[4];
        std::memcpy(bits, &gain, sizeof gain);
        all.insert(all.end(), bits, bits + 4);
        all.push_back(any);
    }
    return all;
}

TEST_F(EpcVector, FiltersGiveTheScalarValues) {
    for (const Geometry &g : kGeometries) {
        const std::string name = g.name;
        if (name == "binned_164x126" || name == "row_reduced") {
            continue;  // as 320 x 240 for the filters, which see only the image
        }
        // The Kalman filters walk the pixels in a line: the image with the traced pixel, one
        // whose end leaves a partial block and the narrow one.
        const bool kalman = name == "320x240" || name == "odd_window" || name == "narrow";
        useGeometry(g, 4);
        const int cols = g.cols, rows = g.rowsPerHalf * (g.part == 4 ? 1 : 2);
        const size_t frame = static_cast<size_t>(cols) * rows + 5;  // image, gain, any
        for (const FilterCase &f : kFilterCases) {
            if (f.kalman.mode != 0 && !kalman) continue;
            rk_cpu_vector_disable(true);
            const std::vector<uint16_t> plain = filterRun(f, cols, rows);
            rk_cpu_vector_disable(false);
            for (rk_isa level : vectorLevels()) {
                IsaCap cap(level);
                const std::vector<uint16_t> fast = filterRun(f, cols, rows);
                ASSERT_EQ(fast.size(), plain.size());
                size_t bad = 0;
                while (bad < plain.size() && fast[bad] == plain[bad]) ++bad;
                ASSERT_EQ(bad, plain.size())
                    << isaName(level) << " " << g.name << " " << f.name << ": frame " << bad / frame
                    << " value " << bad % frame << " is " << fast[bad] << " instead of "
                    << plain[bad];
            }
        }
    }
}

// The traced pixel prints the same messages with the vector kernels as without.
TEST_F(EpcVector, KalmanTracePixelPrintsAsThePerPixelCode) {
    useGeometry(kGeometries[0], 4);
    epc::configSetPrint(2);
    for (const FilterCase &f : kFilterCases) {
        if (f.kalman.mode == 0) continue;
        rk_cpu_vector_disable(true);
        const std::string plain = epc2_test::captureStdout([&] { filterRun(f, 320, 240, 3); });
        rk_cpu_vector_disable(false);
        const std::string fast = epc2_test::captureStdout([&] { filterRun(f, 320, 240, 3); });
        EXPECT_NE(plain.find("4500"), std::string::npos) << f.name;
        EXPECT_EQ(fast, plain) << f.name;
    }
    epc::configSetPrint(0);
}

// In another rounding mode the kernels whose exactness needs rounding to nearest leave the work
// to the per-pixel code: the values stay the same.
TEST_F(EpcVector, AnotherRoundingModeGivesTheScalarValues) {
    useGeometry(kGeometries[0], 4);
    useSetting(kSettings[0], false);
    std::mt19937 rng(5);
    std::vector<uint16_t> frame = sweepFrame(rng, samples, 4, false, 1);
    const std::vector<uint8_t> verdicts(epc::kHysteresisSlots, 0);
    const FilterCase filters = {"kalman1_everything", 1, 3, 30, {1, 0.5, 0.1, 2.0, 500, 500, 0}};
    for (int mode : {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        rk_cpu_vector_disable(true);
        const std::vector<uint16_t> plain = run(frame, 4, 2, verdicts);
        const std::vector<uint16_t> plainFilters = filterRun(filters, 320, 240, 4);
        rk_cpu_vector_disable(false);
        const std::vector<uint16_t> fast = run(frame, 4, 2, verdicts);
        const std::vector<uint16_t> fastFilters = filterRun(filters, 320, 240, 4);
        std::fesetround(FE_TONEAREST);
        EXPECT_TRUE(fast == plain) << "rounding mode " << mode;
        EXPECT_TRUE(fastFilters == plainFilters) << "rounding mode " << mode;
    }
}

}  // namespace

// Run by the ctest entry "unit_no_vector" with RAVIK_NO_VECTOR=1 (and by CI's per-pixel pass
// over all unit tests): the environment keeps every kernel off.
TEST(CpuFeatures, EnvironmentCanTurnTheVectorKernelsOff) {
    const char *v = std::getenv("RAVIK_NO_VECTOR");
    if (!v || !*v || std::string(v) == "0") GTEST_SKIP() << "RAVIK_NO_VECTOR is not set";
    EXPECT_FALSE(rk_cpu_avx2());
}

// Run by the ctest entry "unit_vector_avx2" with RAVIK_VECTOR=avx2 (and by CI's AVX2 pass over
// all unit tests): an AVX-512 processor keeps to the AVX2 kernels.
TEST(CpuFeatures, EnvironmentCanKeepTheKernelsToAvx2) {
    const char *v = std::getenv("RAVIK_VECTOR");
    if (!v || std::string(v) != "avx2") GTEST_SKIP() << "RAVIK_VECTOR is not avx2";
    EXPECT_FALSE(rk_cpu_avx512());
    EXPECT_LE(rk_cpu_detected(), rk_isa::avx2);
}

// A test's cap lowers the level and never raises it past what the processor has.
TEST(CpuFeatures, ACapLowersTheLevelAndLiftingItRestoresIt) {
    const rk_isa detected = rk_cpu_detected();
    rk_cpu_limit(rk_isa::scalar);
    EXPECT_FALSE(rk_cpu_avx2());
    EXPECT_FALSE(rk_cpu_avx512());
    rk_cpu_limit(rk_isa::avx2);
    EXPECT_EQ(rk_cpu_avx2(), detected >= rk_isa::avx2);
    EXPECT_FALSE(rk_cpu_avx512());
    rk_cpu_limit(rk_isa::avx512);
    EXPECT_EQ(rk_cpu_isa(), detected);
    rk_cpu_vector_disable(true);
    EXPECT_EQ(rk_cpu_isa(), rk_isa::scalar);
    rk_cpu_vector_disable(false);
    EXPECT_EQ(rk_cpu_isa(), detected);
}

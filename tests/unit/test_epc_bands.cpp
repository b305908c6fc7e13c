// The frame calculation on several threads and the vector DRNU search against their references:
// the same frames give the same images for every thread count, with every filter and with the
// calibration on or off, in each readout geometry; and DRNU mode 2 gives the per-pixel rule's
// codes in geometries whose rows do not start on the grid's tiles, frame after frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "driver/epc/calc_workers.h"
#include "ravik/ravik.h"
#include "test_epc2_support.h"

using epc2_test::Epc2Test;
using epc2_test::writeImages;

namespace {

void setHeaderTemperature(int16_t t) {
    uint8_t b[8];
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = static_cast<uint8_t>(t & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>((t >> 8) & 0xFF);
    }
    epc::temperatureSetTemperatureByFrameHeader(b);
}

struct Geometry {
    const char *name;
    int part;
    int cols, rowsPerHalf;
    int left, top;         // readout window
    int calCols, calRows;  // calibration grid
};

const Geometry kGeometries[] = {
    {"320x240", 2, 320, 120, 4, 6, 320, 240},
    {"328x252", 2, 328, 126, 0, 0, 320, 240},
    {"odd_window", 2, 101, 37, 17, 9, 320, 240},
    {"epc635", 4, 160, 60, 4, 6, 160, 60},
};

class EpcBands : public Epc2Test {
  protected:
    void TearDown() override {
        epc::calcWorkersSetCount(1);
        Epc2Test::TearDown();
    }

    void useGeometry(const Geometry &g) {
        epc::configSetPartType(g.part);
        const bool epc635 = g.part == 4;
        epc::calculatorSetPixelMask(epc635 ? 0xFFFF : 0x0FFF);
        epc::adcOverflowSetMin(epc635 ? 16 : 1);
        epc::adcOverflowSetMax(epc635 ? 65503 : 4094);
        epc::adcOverflowEnable(1);
        epc::pruInit();
        epc::pruSetSize(g.cols, g.rowsPerHalf);
        epc::pruSetDCS(4);
        epc::readOutSetROI(g.left, g.left + g.cols - 1, g.top, g.top + g.rowsPerHalf - 1,
                           epc::kChipAddress);
        epc::calibrateSetWidth(g.calCols);
        epc::calibrateSetHeight(g.calRows);
        epc::calibrateSetNumDistances(30);
        std::mt19937 rng(3);
        const int pixels = g.calCols * g.calRows;
        std::vector<uint16_t> images(static_cast<size_t>(30) * pixels);
        for (int p = 0; p < pixels; ++p) {
            for (int k = 0; k < 30; ++k) {
                images[static_cast<size_t>(k) * pixels + p] =
                    static_cast<uint16_t>(400 + 700 * k + (p * 13) % 300 + rng() % 31);
            }
            if (p % 101 == 0) std::swap(images[p], images[static_cast<size_t>(9) * pixels + p]);
            if (p % 211 == 0) {
                for (int k = 0; k < 30; ++k) images[static_cast<size_t>(k) * pixels + p] = 5000;
            }
        }
        writeImages(1, images);
        ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
        epc::pipe().calibration.gStepCalMM = 298.2;
        epc::pipe().calibration.gTempCal = 300;
        frameSamples = static_cast<size_t>(g.cols) * g.rowsPerHalf * (epc635 ? 1 : 2) * 4;
    }

    // A smooth surface that moves from frame to frame, with dark, saturated and stray samples.
    std::vector<uint16_t> frame(const Geometry &g, int t) {
        std::mt19937 rng(static_cast<uint32_t>(100 + t));
        const size_t p = frameSamples / 4;
        const int scale = g.part == 4 ? 16 : 1;
        std::vector<uint16_t> f(frameSamples);
        for (size_t i = 0; i < p; ++i) {
            const double x = static_cast<double>(i % static_cast<size_t>(g.cols));
            const double y = static_cast<double>(i / static_cast<size_t>(g.cols));
            const double theta = std::sin(x / 17.0 + t * 0.3) * std::cos(y / 13.0) * 2.5 + t * 0.1;
            const double a = rng() % 9 == 0 ? 20 : 600 + rng() % 400;
            const double c = a * std::cos(theta) / 2, s = a * std::sin(theta) / 2;
            auto sample = [&](double v) { return static_cast<uint16_t>((2048 + v) * scale); };
            f[i] = sample(-c);
            f[p + i] = sample(-s);
            f[2 * p + i] = sample(c);
            f[3 * p + i] = sample(s);
            if (rng() % 97 == 0) f[i] = static_cast<uint16_t>(rng() % 2 ? 0 : 4095 * scale);
        }
        return f;
    }

    // Two frames through the distance-and-amplitude calculation from a fresh filter state.
    std::vector<uint16_t> run(const Geometry &g, int threads) {
        EXPECT_EQ(epc::calcWorkersSetCount(threads), threads);
        epc::imageFiltersResetState();
        epc::hysteresisSetThresholds(30, 20);
        std::vector<uint16_t> all;
        for (int t = 0; t < 2; ++t) {
            std::vector<uint16_t> f = frame(g, t);
            ravik_frame_t rec = {};
            rec.info.frame_size = static_cast<uint32_t>(f.size() * 2);
            rec.frame_data = reinterpret_cast<uint8_t *>(f.data());
            epc::pruSetImage(&rec);
            uint16_t *out = nullptr;
            const int n = epc::calculationDistanceAndAmplitudeSorted(&out);
            all.insert(all.end(), out, out + n);
        }
        return all;
    }

    size_t frameSamples = 0;
};

enum Filter { kNone, kSpatial4, kSpatial8, kAverage, kChange, kKalman1, kKalman2, kKalman3 };

void useFilter(int f) {
    epc::imageSetProcessing(f == kSpatial4 ? 1 : f == kSpatial8 ? 2 : 0);
    epc::imageSetNumberOfPicture(f == kAverage ? 4 : 1);
    epc::imageDifferenceSetThreshold(f == kChange ? 15 : 0);
    epc::calculationEnableKalman(f >= kKalman1 ? f - kKalman1 + 1 : 0);
}

TEST_F(EpcBands, EveryThreadCountGivesTheImagesOfOne) {
    for (const Geometry &g : kGeometries) {
        useGeometry(g);
        for (int drnu : {0, 2}) {
            epc::calculationSetEnableDRNU(drnu);
            epc::calculationSetEnableTemperature(1);
            setHeaderTemperature(311);
            for (int f = kNone; f <= kKalman3; ++f) {
                useFilter(f);
                const std::vector<uint16_t> one = run(g, 1);
                for (int threads : {3, 8}) {
                    const std::vector<uint16_t> many = run(g, threads);
                    ASSERT_EQ(many.size(), one.size());
                    size_t bad = 0;
                    while (bad < one.size() && many[bad] == one[bad]) ++bad;
                    ASSERT_EQ(bad, one.size())
                        << g.name << " drnu " << drnu << " filter " << f << " threads " << threads
                        << ": " << many[bad] << " instead of " << one[bad];
                }
            }
        }
    }
}

// A clear of the verdicts (a new minimum amplitude, before every decode) is left to the next
// calculation's bands: whatever the thread count, a frame whose amplitudes lie between the
// thresholds comes out dark after it, and no slot keeps a verdict, those beyond a smaller
// frame's pixels too.
TEST_F(EpcBands, ClearedVerdictsAreClearedOnEverySlot) {
    const Geometry &g = kGeometries[0];
    useGeometry(g);
    epc::calculationSetEnableDRNU(0);
    useFilter(kNone);
    auto uniform = [&](size_t pixels, double a) {
        std::vector<uint16_t> f(4 * pixels);
        const double c = a * std::cos(0.5) / 2, s = a * std::sin(0.5) / 2;
        const double dcs[4] = {-c, -s, c, s};
        for (int k = 0; k < 4; ++k)
            std::fill_n(f.begin() + static_cast<long>(k * pixels), pixels,
                        static_cast<uint16_t>(2048 + dcs[k]));
        return f;
    };
    auto calculate = [&](std::vector<uint16_t> &f, int kind) {
        ravik_frame_t rec = {};
        rec.info.frame_size = static_cast<uint32_t>(f.size() * 2);
        rec.frame_data = reinterpret_cast<uint8_t *>(f.data());
        epc::pruSetImage(&rec);
        uint16_t *out = nullptr;
        const int n = epc::calculationSortedByKind(kind, &out);
        return std::vector<uint16_t>(out, out + n);
    };
    auto verdictsKept = [] {
        int kept = 0;
        for (int slot = 0; slot < epc::kHysteresisSlots; ++slot)
            kept += epc::hysteresisIsEnabled(slot);
        return kept;
    };
    const size_t full = frameSamples / 4;
    std::vector<uint16_t> bright = uniform(full, 1000), dim = uniform(full, 300),
                          dimHalf = uniform(full / 2, 300);
    const uint16_t dimAmplitude = calculate(dim, epc::kOutAmplitude).at(0);
    ASSERT_LT(dimAmplitude, epc::kCodeLowAmplitude);
    for (int threads : {1, 4}) {
        ASSERT_EQ(epc::calcWorkersSetCount(threads), threads);
        for (std::vector<uint16_t> *after : {&dim, &dimHalf}) {
            epc::hysteresisSetThresholds(dimAmplitude + 1, 2);
            calculate(bright, epc::kOutDistance);
            ASSERT_EQ(verdictsKept(), static_cast<int>(full));
            epc::hysteresisUpdateThresholds(dimAmplitude + 1);
            // The smaller frame comes from a window of half the rows.
            if (after == &dimHalf) epc::pruSetSize(g.cols, g.rowsPerHalf / 2);
            calculate(*after, epc::kOutAmplitude);  // records no verdict: leaves the clear
            const std::vector<uint16_t> image = calculate(*after, epc::kOutDistance);
            epc::pruSetSize(g.cols, g.rowsPerHalf);
            ASSERT_EQ(image.size(), after->size() / 4);
            if (after == &dim) {
                EXPECT_EQ(std::count(image.begin(), image.end(), epc::kCodeLowAmplitude),
                          static_cast<long>(full))
                    << threads << " threads";
            }
            EXPECT_EQ(verdictsKept(), 0) << threads << " threads, frame of " << after->size() / 4;
        }
    }
}

// The amplitude image (the gray decode) runs on the bands too: four-DCS and two-DCS frames give
// the image of one thread with every count.
TEST_F(EpcBands, AmplitudeOfEveryThreadCountIsThatOfOne) {
    auto amplitude = [&](const Geometry &g, int ndcs, int threads) {
        EXPECT_EQ(epc::calcWorkersSetCount(threads), threads);
        std::vector<uint16_t> f = frame(g, 1);
        f.resize(frameSamples / 4 * static_cast<size_t>(ndcs));
        ravik_frame_t rec = {};
        rec.info.frame_size = static_cast<uint32_t>(f.size() * 2);
        rec.frame_data = reinterpret_cast<uint8_t *>(f.data());
        epc::pruSetImage(&rec);
        uint16_t *out = nullptr;
        const int n = epc::calculationAmplitudeSorted(&out);
        return std::vector<uint16_t>(out, out + n);
    };
    for (const Geometry &g : kGeometries) {
        useGeometry(g);
        for (int ndcs : {4, 2}) {
            epc::pruSetDCS(ndcs);
            epc::calculationEnablePiDelay(ndcs == 4);
            const std::vector<uint16_t> one = amplitude(g, ndcs, 1);
            ASSERT_EQ(one.size(), frameSamples / 4) << g.name << " " << ndcs << " DCS";
            for (int threads : {3, 8}) {
                const std::vector<uint16_t> many = amplitude(g, ndcs, threads);
                ASSERT_EQ(many.size(), one.size());
                size_t bad = 0;
                while (bad < one.size() && many[bad] == one[bad]) ++bad;
                ASSERT_EQ(bad, one.size())
                    << g.name << " " << ndcs << " DCS, " << threads << " threads: " << many[bad]
                    << " instead of " << one[bad];
            }
        }
    }
}

// The vector search against the per-pixel rule (the same images with their order flags
// dropped), over consecutive frames so that pairs kept from the last frame are used and missed.
TEST_F(EpcBands, DrnuSearchMatchesThePerPixelRuleInEveryGeometry) {
    for (const Geometry &g : kGeometries) {
        useGeometry(g);
        epc::calculationSetEnableDRNU(2);
        for (int header : {300, 311, 287}) {
            epc::calculationSetEnableTemperature(header != 300);
            setHeaderTemperature(static_cast<int16_t>(header));
            for (int t = 0; t < 4; ++t) {
                std::mt19937 rng(static_cast<uint32_t>(t));
                const size_t p = frameSamples / 4;
                std::vector<uint16_t> in(p);
                for (size_t i = 0; i < p; ++i) {
                    const double x = static_cast<double>(i % static_cast<size_t>(g.cols));
                    in[i] = static_cast<uint16_t>(12000 + 11000 * std::sin(x / 23.0 + t * 0.2) +
                                                  rng() % 60);
                    if (rng() % 53 == 0) in[i] = static_cast<uint16_t>(65300 + 100 * (rng() % 3));
                    if (rng() % 61 == 0) in[i] = static_cast<uint16_t>(rng() % 800);
                }
                const auto [fast, plain] = epc2_test::drnu2BothWays(in);
                size_t bad = 0;
                while (bad < p && fast[bad] == plain[bad]) ++bad;
                ASSERT_EQ(bad, p) << g.name << " header " << header << " frame " << t << ": pixel "
                                  << bad << " in " << in[bad] << " gives " << fast[bad]
                                  << " instead of " << plain[bad];
            }
        }
    }
}

TEST(CalcWorkers, CountIsCheckedAndEveryBandRunsOnce) {
    EXPECT_EQ(epc::calcWorkersSetCount(0), -1);
    EXPECT_EQ(epc::calcWorkersSetCount(epc::kMaxCalcThreads + 1), -1);
    EXPECT_EQ(epc::calcWorkersCount(), 1);
    for (int threads : {1, 2, 5, 16}) {
        ASSERT_EQ(epc::calcWorkersSetCount(threads), threads);
        for (int bands : {1, 3, 16, 40}) {
            std::vector<int> hits(static_cast<size_t>(bands), 0);
            auto job = [&](int b) { ++hits[static_cast<size_t>(b)]; };
            for (int round = 0; round < 20; ++round) epc::calcWorkersForEach(bands, job);
            for (int h : hits) EXPECT_EQ(h, 20) << threads << " threads, " << bands << " bands";
        }
    }
    epc::calcWorkersStop();
    EXPECT_EQ(epc::calcWorkersCount(), 16);  // joined, not forgotten
    EXPECT_EQ(epc::calcWorkersSetCount(1), 1);
}

// Runs of changing band counts, back to back: workers that arrive late for a run (with short
// bands most do) must take nothing of a later one, and every band of every run runs once.
TEST(CalcWorkers, BackToBackRunsOfChangingSizeRunEachBandOnce) {
    for (int threads : {3, 8}) {
        ASSERT_EQ(epc::calcWorkersSetCount(threads), threads);
        std::atomic<int> hits[epc::kMaxCalcBands];
        for (int round = 0; round < 2000; ++round) {
            const int bands = 1 + (round * 37) % epc::kMaxCalcBands;
            for (int b = 0; b < bands; ++b) hits[b].store(0, std::memory_order_relaxed);
            auto job = [&](int b) { hits[b].fetch_add(1, std::memory_order_relaxed); };
            epc::calcWorkersForEach(bands, job);
            for (int b = 0; b < bands; ++b) {
                ASSERT_EQ(hits[b].load(std::memory_order_relaxed), 1)
                    << threads << " threads, round " << round << ", band " << b << " of " << bands;
            }
        }
    }
    EXPECT_EQ(epc::calcWorkersSetCount(1), 1);
}

// States of the calculation's worker threads ('S' asleep, 'R' running or runnable), from /proc.
std::string workerStates() {
    std::string states;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != epc::kCalcWorkerName) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');  // the state follows the name in parentheses
        if (close != std::string::npos && close + 2 < line.size()) states += line[close + 2];
    }
    return states;
}

// Workers woken for a frame whose decode never comes, and workers after a run, fall asleep
// within the bounded spin and stay asleep while nothing comes: a thread that kept spinning
// would be seen running or runnable.
TEST(CalcWorkers, WorkersSleepWhileNoFrameComes) {
    ASSERT_EQ(epc::calcWorkersSetCount(4), 4);
    std::atomic<int> ran{0};
    auto job = [&](int) { ran.fetch_add(1, std::memory_order_relaxed); };
    epc::calcWorkersForEach(32, job);
    ASSERT_TRUE(epc::calcWorkersStarted());
    for (int arrival = 0; arrival < 2; ++arrival) {
        epc::calcWorkersExpectRun();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past any spin
        for (int look = 0; look < 20; ++look) {
            EXPECT_EQ(workerStates(), "SSS") << "arrival " << arrival << ", look " << look;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(ran.load(), 32);
    epc::calcWorkersStop();
    EXPECT_FALSE(epc::calcWorkersStarted());
    EXPECT_EQ(workerStates(), "");
    EXPECT_EQ(epc::calcWorkersSetCount(1), 1);
}

// Workers woken by an arrival warm the memory their bands noted; a stop (a device close, a new
// thread count) that comes meanwhile ends them all, wherever in the warm-up it finds them.
TEST(CalcWorkers, AStopDuringTheWarmUpEndsTheWorkers) {
    std::vector<uint8_t> noted(64u << 20);
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(epc::calcWorkersSetCount(4), 4);
        auto job = [&](int b) {
            for (int r = 0; r < epc::kWarmRangesPerBand; ++r) {
                const size_t at = (size_t(b) * epc::kWarmRangesPerBand + size_t(r)) << 16;
                epc::calcWorkersNoteWarm(b, r, noted.data() + at % noted.size(), 1 << 16);
            }
        };
        epc::calcWorkersForEach(32, job);
        epc::calcWorkersExpectRun();
        // A warm-up takes some tens of microseconds: the stop comes within them.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
        while (std::chrono::steady_clock::now() < until) {
        }
        epc::calcWorkersStop();  // hangs if a worker missed the stop
        ASSERT_FALSE(epc::calcWorkersStarted());
    }
    EXPECT_EQ(epc::calcWorkersSetCount(1), 1);
}

TEST(CalcWorkers, PublicSettingQueriesAndRefuses) {
    EXPECT_EQ(ravik_calc_threads_cfg(0), 1);
    EXPECT_EQ(ravik_calc_threads_cfg(4), 4);
    EXPECT_EQ(ravik_calc_threads_cfg(17), -1);
    EXPECT_EQ(ravik_calc_threads_cfg(-2), -1);
    EXPECT_EQ(ravik_calc_threads_cfg(0), 4);
    EXPECT_EQ(ravik_calc_threads_cfg(1), 1);
}

}  // namespace

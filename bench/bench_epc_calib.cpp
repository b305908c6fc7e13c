// EPC frame calculation of a calibrated camera on four-DCS frames of a moving scene: DRNU from
// the distance images (mode 2), temperature compensation and the phase offset, as the camera
// runs after open with its calibration present; then the same with each image filter switched
// on, and the corrections alone. Each case runs over a ring of frames larger than the
// last-level cache (ring:1) and, for the main cases, over one frame kept in cache (ring:0); the
// calibrated case also for the three sensor geometries and 1, 2, 4 and 8 threads. Each case is
// timed beside memcpy of its input and its floor (the calculation's floor, then the DRNU and
// temperature floor of bench/floor_epc_drnu.cpp; checked to give the library's codes on the
// first frames): with a filter on, the floor is that of the decode without it. The vector
// floors (bench/floor_epc_vec.cpp, bench/floor_epc_drnu_vec.cpp) are timed beside them, checked
// likewise (the benchmark stops if they differ).
//
// The scene lies inside the calibrated span, so every pixel is looked up in the distance images
// (none is cut off as below the minimum or above the maximum).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/epc/calculation.h"
#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "epc_bench_support.h"
#include "floor_average_vec.h"
#include "floor_change_vec.h"
#include "floor_epc_drnu.h"
#include "floor_epc_drnu_vec.h"
#include "floor_spatial_vec.h"

namespace {

using epc_bench::Geometry;
using epc_bench::kGeometries;
constexpr int kImages = 30;

// The distance images last loaded, as the file holds them (the floor's calibration).
std::vector<uint16_t> &loadedImages() {
    static std::vector<uint16_t> images;
    return images;
}

// Distance images of a flat target, 700 codes apart, with a fixed per-pixel pattern and noise;
// written to a scratch folder and loaded as the camera's calibration.
void loadCalibration(const Geometry &g) {
    static const Geometry *loaded = nullptr;
    epc::calibrateSetWidth(g.calCols);
    epc::calibrateSetHeight(g.calRows);
    epc::calibrateSetNumDistances(kImages);
    if (loaded == &g) return;
    loaded = &g;
    const int pixels = g.calCols * g.calRows;
    std::mt19937 rng(99);
    std::vector<uint16_t> &images = loadedImages();
    images.assign(static_cast<size_t>(kImages) * pixels, 0);
    for (int p = 0; p < pixels; ++p) {
        const int pattern = (p * 37) % 200;
        for (int k = 0; k < kImages; ++k) {
            images[static_cast<size_t>(k) * pixels + p] =
                static_cast<uint16_t>(1000 + 700 * k + pattern + rng() % 21);
        }
    }
    const std::filesystem::path old = std::filesystem::current_path();
    char tmpl[] = "/tmp/bench-epc-calib-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    std::filesystem::current_path(tmpl);
    char name[256];
    epc::calibrationGetDistanceImagesName(name, 1);
    if (FILE *f = fopen(name, "wb")) {
        fwrite(images.data(), 2, images.size(), f);
        fclose(f);
    }
    epc::calibrationLoadDistanceImages(1);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

constexpr double kStepMM = 298.2;
constexpr int kTempCal = 300, kHeaderTemperature = 306;

// The floor's corrections for the geometry as setUpCamera leaves the camera.
epc_floor::DrnuSettings drnuSettingsOf(const Geometry &g) {
    epc_floor::DrnuSettings d;
    d.stepMM = kStepMM;
    d.tempCoef = epc_bench::isEpc635(g) ? 1.56131 : 1.7;
    d.temperatureDiff = kHeaderTemperature - kTempCal;
    d.left = g.left;
    d.top = g.top;
    return d;
}

// One value per run. The digits of kSpatial4 and kSpatial8 are not the processing modes, which are
// 1 and 2.
enum Filter {
    kNone,
    kDefects,
    kSpatial4,
    kSpatial8,
    kAverage,
    kChange,
    kKalman1,
    kKalman2,
    kKalman3
};

// The floor of a calibrated or uncorrected decode: the calculation's codes, then (calibrated)
// DRNU mode 2 with temperature and the box offset on the distance image. The scalar floors or,
// with `vector`, the vector ones (where epc_floor::hasVectorFloor()).
struct DecodeFloor {
    Geometry g;
    bool calibrated;
    bool vector;
    epc_bench::CalcFloor calc;
    epc_floor::DrnuImages images;
    epc_floor::DrnuPlanes planes;
    epc_floor::DrnuSettings drnu;
    // The vector floor's filter between the calculation and the corrections (as the camera
    // after switchFilter runs it).
    Filter filter = kNone;
    std::vector<uint16_t> copy;
    epc_floor::AverageState average{4, {}};
    epc_floor::ChangeState change{20, {}};

    DecodeFloor(const Geometry &geometry, int kind, bool cal, bool vectorFloor = false,
                Filter f = kNone)
        : g(geometry),
          calibrated(cal),
          vector(vectorFloor),
          calc(geometry, 4, kind, cal ? 0 : epc::calibrationGetOffsetPhase(), vectorFloor),
          drnu(drnuSettingsOf(geometry)) {
        if (calibrated)
            images =
                epc_floor::DrnuImages::of(loadedImages().data(), g.calCols, g.calRows, kImages);
        if (calibrated && vector) planes = epc_floor::DrnuPlanes::of(images);
        filter = f;
    }
    // Whether the vector floor has the filter.
    static bool filters(Filter f) {
        return f == kNone || f == kSpatial4 || f == kSpatial8 || f == kAverage || f == kChange;
    }
    void filtered(uint16_t *image, int w, int h) {
        const int p = w * h;
        switch (filter) {
            case kSpatial4:
            case kSpatial8:
                // The filter reads a copy of the image.
                copy.assign(image, image + p);
                epc_floor::spatialFilterVec(copy.data(), image, w, h, filter == kSpatial4 ? 4 : 8);
                break;
            case kAverage:
                epc_floor::temporalAverageVec(average, image, p);
                break;
            case kChange:
                epc_floor::changeMaskVec(change, image, p);
                break;
            default:
                break;
        }
    }
    void run(const std::vector<uint16_t> &frame) {
        calc.run(frame);
        const int rows = g.rowsPerHalf * epc_bench::halvesOf(g);
        if (vector) filtered(calc.out.data(), g.cols, rows);
        if (!calibrated) return;
        if (vector)
            epc_floor::drnuCorrectVec(planes, drnu, drnu.boxOffset(), calc.out.data(), g.cols,
                                      rows);
        else
            epc_floor::drnuCorrect(images, drnu, drnu.boxOffset(), calc.out.data(), g.cols, rows);
    }
    std::vector<uint16_t> codesOf(const std::vector<uint16_t> &frame) {
        run(frame);
        return calc.out;
    }
};

// The camera after open, filters off; the calibration of the geometry loaded.
void setUpCamera(const Geometry &g, int threads) {
    epc_bench::setUpPipeline(g, 4, threads);
    loadCalibration(g);
    epc::pipe().calibration.gStepCalMM = kStepMM;
    epc::pipe().calibration.gTempCal = kTempCal;
    const uint8_t header[8] = {0x32, 0x01, 0x32, 0x01, 0x32, 0x01, 0x32, 0x01};  // 306
    epc::temperatureSetTemperatureByFrameHeader(header);
    epc::imageCorrectionEnable(0);
    epc::imageSetProcessing(0);
    epc::imageSetNumberOfPicture(1);
    epc::imageDifferenceSetThreshold(0);
    epc::calculationEnableKalman(0);
    epc::imageFiltersResetState();
}

// Switches the distance image correction and the temperature compensation together. The default
// offset is enabled in both cases, so the uncorrected runs have it too.
void setCalibrated(bool on) {
    epc::calculationSetEnableDRNU(on ? 2 : 0);
    epc::calculationSetEnableTemperature(on ? 1 : 0);
    epc::calibrationEnableDefaultOffset(1);
}

void switchFilter(Filter f) {
    switch (f) {
        case kDefects: {
            // 1024 defects spread over the sensor, each replaced by its north neighbour.
            char path[] = "/tmp/bench-epc-defects-XXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0) break;
            FILE *fp = fdopen(fd, "w");
            for (int i = 0; i < 1024; ++i) {
                fprintf(fp, "%03d %03d N\n", 10 + (i * 7) % 300, 10 + i % 230);
            }
            fclose(fp);
            epc::imageCorrectionLoad(path);
            std::remove(path);
            epc::imageCorrectionEnable(1);
            break;
        }
        case kSpatial4:
            epc::imageSetProcessing(1);
            break;
        case kSpatial8:
            epc::imageSetProcessing(2);
            break;
        case kAverage:
            epc::imageSetNumberOfPicture(4);
            break;
        case kChange:
            epc::imageDifferenceSetThreshold(20);
            break;
        case kKalman1:
            epc::calculationEnableKalman(1);
            break;
        case kKalman2:
            epc::calculationEnableKalman(2);
            break;
        case kKalman3:
            epc::calculationEnableKalman(3);
            break;
        case kNone:
            break;
    }
}

// The library's codes of one frame.
template <int (*Calc)(uint16_t **)>
std::vector<uint16_t> codesOf(const std::vector<uint16_t> &f) {
    epc_bench::registerFrame(f);
    uint16_t *out = nullptr;
    const int n = Calc(&out);
    return std::vector<uint16_t>(out, out + (n > 0 ? n : 0));
}

// Arguments: geometry, ring, threads, filter. Kind: 0 distance, 2 distance and amplitude.
template <int (*Calc)(uint16_t **), int Kind>
void runCalc(benchmark::State &state, bool calibrated) {
    const Geometry &g = kGeometries[state.range(0)];
    const auto filter = static_cast<Filter>(state.range(3));
    setUpCamera(g, static_cast<int>(state.range(2)));
    setCalibrated(calibrated);
    epc_bench::FrameSet &frames = epc_bench::frameSet(g, 4, state.range(1) != 0);
    // The floor of the decode without filter: checked before any is switched on.
    DecodeFloor floor(g, Kind, calibrated);
    epc_bench::Yardsticks y;
    y.inputBytes = frames.frames[0].size() * sizeof(uint16_t);
    if (filter == kNone) {
        y.floorSame = epc_bench::sameValues(frames, 3, codesOf<Calc>,
                                            [&](const auto &f) { return floor.codesOf(f); });
    }
    switchFilter(filter);
    // With a filter the vector floor is the calculation's, the filter's and the corrections'
    // (checked with the filter on); uncorrected, the phase offset follows the filter, so only
    // the calibrated decode (whose offset comes with the corrections) has one.
    const bool vectorCase = DecodeFloor::filters(filter) && (filter == kNone || calibrated) &&
                            epc_floor::hasVectorFloor();
    DecodeFloor vectorFloor(g, Kind, calibrated, true, filter);
    if (vectorCase) {
        // Both from cleared verdicts, as the check of the scalar floor began.
        epc::hysteresisSetThresholds(30, 20);
        epc_bench::requireSame(
            epc_bench::sameValues(frames, 3, codesOf<Calc>,
                                  [&](const auto &f) { return vectorFloor.codesOf(f); }),
            calibrated ? "vector floor of the calibrated EPC calculation"
                       : "vector floor of the EPC calculation");
        y.vectorFloor = [&](const std::vector<uint16_t> &f) { vectorFloor.run(f); };
    }
    y.floor = [&](const std::vector<uint16_t> &f) { floor.run(f); };
    uint16_t *out = nullptr;
    epc_bench::measure(state, g, frames, y, [&](const std::vector<uint16_t> &f) {
        epc_bench::registerFrame(f);
        benchmark::DoNotOptimize(Calc(&out));
    });
    setUpCamera(g, 1);
}

void BM_DistAmp_Uncorrected(benchmark::State &s) {
    runCalc<epc::calculationDistanceAndAmplitudeSorted, 2>(s, false);
}
void BM_DistAmp_Calibrated(benchmark::State &s) {
    runCalc<epc::calculationDistanceAndAmplitudeSorted, 2>(s, true);
}
// The filters on the uncorrected distance: what a filter adds, without its effect on the time
// of the DRNU search (which depends on the values the filter leaves).
void BM_Distance_Uncorrected(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted, 0>(s, false);
}
void BM_Distance_Calibrated(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted, 0>(s, true);
}

// The corrections alone on a sorted image: DRNU mode 2 with temperature, then the offset. Its
// input is the sorted phase image; its floor the DRNU floor on a copy of it.
void BM_Corrections_Drnu2TemperatureOffset(benchmark::State &state) {
    const Geometry &g = kGeometries[epc_bench::kGeo320];
    setUpCamera(g, 1);
    epc_bench::FrameSet &frames = epc_bench::frameSet(g, 4, state.range(1) != 0);
    const size_t p = static_cast<size_t>(epc_bench::pixelsOf(g));
    // The sorted phase images of the frames, then corrected in place one after the other.
    setCalibrated(false);
    epc::calibrationSetOffsetPhase(0);
    epc::calibrationEnableDefaultOffset(0);
    std::vector<std::vector<uint16_t>> phases;
    for (const auto &f : frames.frames) {
        epc_bench::registerFrame(f);
        uint16_t *sorted = nullptr;
        epc::calcDefPiDelayGetDataSorted(epc::kOutDistance, &sorted);
        phases.emplace_back(sorted, sorted + p);
    }
    setCalibrated(true);
    std::vector<uint16_t> img(p), floorImg(p);
    const epc_floor::DrnuImages images =
        epc_floor::DrnuImages::of(loadedImages().data(), g.calCols, g.calRows, kImages);
    const epc_floor::DrnuSettings drnu = drnuSettingsOf(g);
    auto floorOf = [&](const std::vector<uint16_t> &phase) {
        floorImg = phase;
        epc_floor::drnuCorrect(images, drnu, drnu.boxOffset(), floorImg.data(), g.cols,
                               2 * g.rowsPerHalf);
    };
    epc_bench::Yardsticks y;
    y.inputBytes = p * sizeof(uint16_t);
    y.floorSame = 1;
    for (size_t i = 0; i < 3 && i < phases.size(); ++i) {
        epc::calculationCorrectDRNU2_opt(img.data(), phases[i].data());
        epc::calculationAddOffset(img.data());
        floorOf(phases[i]);
        if (img != floorImg) y.floorSame = 0;
    }
    size_t next = 0, across = phases.size() / 2;
    y.floor = [&](const std::vector<uint16_t> &) {
        floorOf(phases[across]);
        across = (across + 1) % phases.size();
    };
    const epc_floor::DrnuPlanes planes = epc_floor::DrnuPlanes::of(images);
    std::vector<uint16_t> vectorImg(p);
    auto vectorOf = [&](const std::vector<uint16_t> &phase) {
        vectorImg = phase;
        return epc_floor::drnuCorrectVec(planes, drnu, drnu.boxOffset(), vectorImg.data(), g.cols,
                                         2 * g.rowsPerHalf);
    };
    if (vectorOf(phases[0])) {
        for (size_t i = 0; i < 3 && i < phases.size(); ++i) {
            epc::calculationCorrectDRNU2_opt(img.data(), phases[i].data());
            epc::calculationAddOffset(img.data());
            vectorOf(phases[i]);
            epc_bench::requireSame(img == vectorImg, "vector floor of DRNU mode 2");
        }
        y.vectorFloor = [&, vectorAcross = across](const std::vector<uint16_t> &) mutable {
            vectorOf(phases[vectorAcross]);
            vectorAcross = (vectorAcross + 1) % phases.size();
        };
    }
    epc_bench::measure(state, g, frames, y, [&](const std::vector<uint16_t> &) {
        const auto &ph = phases[next];
        next = (next + 1) % phases.size();
        epc::calculationCorrectDRNU2_opt(img.data(), const_cast<uint16_t *>(ph.data()));
        epc::calculationAddOffset(img.data());
    });
}

// geo: 0 160 x 60 (EPC635), 1 320 x 240, 2 328 x 252; ring: 1 ring of frames, 0 one frame.
void calibratedCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads", "filter"});
    for (int ring : {1, 0}) {
        for (int geo : {0, 1, 2}) b->Args({geo, ring, 1, kNone});
    }
    for (int ring : {1, 0})
        for (int threads : {2, 4, 8}) b->Args({1, ring, threads, kNone});
}
void filterCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads", "filter"});
    for (int f = kNone; f <= kKalman3; ++f) b->Args({1, 1, 1, f});
    for (int f = kNone; f <= kKalman3; ++f) b->Args({1, 1, 4, f});
}
void filterCasesOneThread(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads", "filter"});
    for (int f = kNone; f <= kKalman3; ++f) b->Args({1, 1, 1, f});
    // The Kalman state (1.7 to 3.7 MB) with the frame in cache: what its own traffic costs.
    for (int f : {kNone, kKalman1, kKalman2, kKalman3}) b->Args({1, 0, 1, f});
}
void at320(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads", "filter"});
    b->Args({1, 1, 1, kNone})->Args({1, 0, 1, kNone});
}

BENCHMARK(BM_DistAmp_Uncorrected)->Apply(at320)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistAmp_Calibrated)
    ->Apply(calibratedCases)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Uncorrected)
    ->Apply(filterCasesOneThread)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated)
    ->Apply(filterCases)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Corrections_Drnu2TemperatureOffset)
    ->Apply(at320)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    return epc_bench::runWithTable(argc, argv);
}

// EPC frame calculation of a calibrated camera on a 320 x 240 four-DCS frame: DRNU from the
// distance images (mode 2), temperature compensation and the phase offset, as the camera runs
// after open with its calibration present; then the same with each image filter switched on,
// and the corrections alone. Reports time per pixel and frames per second.
//
// The scene is a smooth surface inside the calibrated span, so every pixel is looked up in the
// distance images (none is cut off as below the minimum or above the maximum).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/temperature.h"

#include "epc_bench_support.h"

namespace {

using epc_bench::kH;
using epc_bench::kPixels;
using epc_bench::kW;
// Image k lies around 1000 + 700 * k, so 30 images reach from 1000 to 21519 with pattern and
// noise. A change here must keep the scene of makeFrame, 1500 to 19500, inside that span and the
// values within 16 bits.
constexpr int kImages = 30;
constexpr double kPi = 3.14159265358979323846;

// Distance images of a flat target, 700 codes apart, with a fixed per-pixel pattern and noise;
// written to a scratch folder and loaded as the camera's calibration.
void loadCalibration() {
    std::mt19937 rng(99);
    std::vector<uint16_t> images(static_cast<size_t>(kImages) * kPixels);
    for (int p = 0; p < kPixels; ++p) {
        // Depends on the pixel alone, so a pixel has the same offset, 0 to 199, in all images.
        // Pixel 6 gets 222 % 200 = 22.
        const int pattern = (p * 37) % 200;
        for (int k = 0; k < kImages; ++k) {
            // The images lie one after the other, each kPixels long. Pixel 6 of image 2 becomes
            // 1000 + 1400 + 22 plus 0 to 20 of noise, so 2422 to 2442. The noise is far below the
            // step of 700, so each pixel's values rise strictly from image to image.
            images[static_cast<size_t>(k) * kPixels + p] =
                static_cast<uint16_t>(1000 + 700 * k + pattern + rng() % 21);
        }
    }
    // The loader takes a number and no path, so the file is offered to it through the working
    // directory. That is state of the whole process, so it is kept here and put back before the
    // scratch folder is removed.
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

// Four DCS planes whose phase follows a smooth surface between 1500 and 19500 codes.
std::vector<uint16_t> makeFrame() {
    std::mt19937 rng(2024);
    std::vector<uint16_t> f(static_cast<size_t>(kPixels) * 4);
    for (int i = 0; i < kPixels; ++i) {
        const int x = i % kW, y = i / kW;
        // The product of sine and cosine stays within -1 and 1, which gives the limits 1500 and
        // 19500. Pixel 0 has sin 0 and lands in the middle, at 10500.
        const double code = 1500 + 9000 * (1 + std::sin(x / 50.0) * std::cos(y / 40.0));
        // A full turn is 30000 codes, with phase zero at 15000. Code 10500 gives -4500 / 30000 of
        // a turn, which is -54 degrees.
        const double theta = (code - 15000) / 30000.0 * 2 * kPi;
        const double a2 = 1000 * std::cos(theta), a1 = 1000 * std::sin(theta);
        const int n = static_cast<int>(rng() % 5) - 2;
        // Planes 0 and 2 move in opposite directions around 2048, as do planes 1 and 3, so their
        // differences give back a2 and a1. For pixel 0, without noise, the planes are 1754, 2452,
        // 2341 and 1643. The noise n, -2 to 2, is added to plane 0 and taken from plane 3.
        f[i] = static_cast<uint16_t>(2048 - a2 / 2 + n);
        f[kPixels + i] = static_cast<uint16_t>(2048 - a1 / 2);
        f[2 * kPixels + i] = static_cast<uint16_t>(2048 + a2 / 2);
        f[3 * kPixels + i] = static_cast<uint16_t>(2048 + a1 / 2 - n);
    }
    return f;
}

// No camera behind the register bridge: every access succeeds, reads give 0.
bool anyRead(ravik_dev_t *, uint8_t, uint32_t, uint32_t *val, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) val[i] = 0;
    return true;
}
bool anyWrite(ravik_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) {
    return true;
}
bool anyReset(ravik_dev_t *, uint32_t) {
    return true;
}
bool anyParamSet(ravik_dev_t *, const ravik_param_item_t *, int) {
    return true;
}
bool anyParamGet(ravik_dev_t *, ravik_param_item_t *, int) {
    return false;
}
// The functions must stand in the order of BridgeTransport's members. At namespace scope the table
// outlives every use of the pointer handed to i2cSetTransport.
const epc::BridgeTransport kNoCamera = {anyRead, anyWrite, anyReset, anyParamSet, anyParamGet};

// The camera after open: overflow check, minimum amplitude 30, hysteresis 20, 12 MHz.
void setUpCamera() {
    // runCalc comes through here twice per benchmark, while the 4.6 MB of distance images need to
    // be built and loaded only once per process.
    static bool calibrated = false;
    epc::i2cSetTransport(&kNoCamera);
    epc_bench::setUpPipeline(true);
    // Size and image count are set ahead of the load and must match the file that loadCalibration
    // writes.
    epc::calibrateSetWidth(kW);
    epc::calibrateSetHeight(kH);
    epc::calibrateSetNumDistances(kImages);
    if (!calibrated) {
        loadCalibration();
        calibrated = true;
    }
    epc::gStepCalMM = 298.2;
    epc::gTempCal = 300;
    // Four equal readings, low byte first: 0x0132 is 306. That is 6 away from gTempCal, so the
    // temperature compensation has a difference to work on.
    const uint8_t header[8] = {0x32, 0x01, 0x32, 0x01, 0x32, 0x01, 0x32, 0x01};  // 306
    epc::temperatureSetTemperatureByFrameHeader(header);
    // From here on, everything switchFilter can turn on is turned off. A filter added there needs
    // its counterpart here, or it would stay on in the benchmarks that follow.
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

// Only turns things on and relies on setUpCamera having cleared the rest; a second call would add
// its filter to the first.
void switchFilter(Filter f) {
    switch (f) {
        case kDefects: {
            // 1024 defects spread over the sensor, each replaced by its north neighbour.
            char path[] = "/tmp/bench-epc-defects-XXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0) break;
            FILE *fp = fdopen(fd, "w");
            // The first number runs from 10 to 309 and the second from 10 to 239, so each defect
            // lies on the sensor and has a north neighbour. The lines start with 010 010 N and 017
            // 011 N. The pairs would repeat only after 6900 steps, so all 1024 are different.
            for (int i = 0; i < 1024; ++i)
                fprintf(fp, "%03d %03d N\n", 10 + (i * 7) % 300, 10 + i % 230);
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

// Calc is a template argument, so each benchmark gets its own loop with a direct call. Registering
// the frame happens inside the loop and is part of the measured time.
template <int (*Calc)(uint16_t **)>
void runCalc(benchmark::State &state, bool calibrated, Filter filter) {
    setUpCamera();
    setCalibrated(calibrated);
    std::vector<uint16_t> frame = makeFrame();
    // Has to come after setUpCamera, which switches all filters off.
    switchFilter(filter);
    uint16_t *out = nullptr;
    for (auto _ : state) {
        epc_bench::registerFrame(frame);
        benchmark::DoNotOptimize(Calc(&out));
        benchmark::ClobberMemory();
    }
    epc_bench::reportPerPixel(state);
    // Leaves no filter or filter history behind for the next benchmark.
    setUpCamera();
}

void BM_Distance_Uncorrected(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, false, kNone);
}
void BM_Distance_Calibrated(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kNone);
}
void BM_DistanceAmplitude_Calibrated(benchmark::State &s) {
    runCalc<epc::calculationDistanceAndAmplitudeSorted>(s, true, kNone);
}
// The filter runs keep the calibration on, so a filter's cost is the difference from
// BM_Distance_Calibrated.
void BM_Distance_Calibrated_Defects(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kDefects);
}
void BM_Distance_Calibrated_Spatial4(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kSpatial4);
}
void BM_Distance_Calibrated_Spatial8(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kSpatial8);
}
void BM_Distance_Calibrated_Average(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kAverage);
}
// The same frame is registered in every iteration, so the filters that compare or combine frames
// see a still scene.
void BM_Distance_Calibrated_ChangeMask(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kChange);
}
void BM_Distance_Calibrated_Kalman1(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kKalman1);
}
void BM_Distance_Calibrated_Kalman2(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kKalman2);
}
void BM_Distance_Calibrated_Kalman3(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted>(s, true, kKalman3);
}

// The corrections alone on a sorted image: DRNU mode 2 with temperature, then the offset.
void BM_Corrections_Drnu2TemperatureOffset(benchmark::State &state) {
    setUpCamera();
    setCalibrated(true);
    std::vector<uint16_t> frame = makeFrame();
    epc_bench::registerFrame(frame);
    // The input has to be the sorted image before DRNU and temperature compensation, so both are
    // off for this one calculation and on again before the loop.
    setCalibrated(false);
    uint16_t *sorted = nullptr;
    epc::calculationDistanceSorted(&sorted);
    const std::vector<uint16_t> phase(sorted, sorted + kPixels);
    setCalibrated(true);
    std::vector<uint16_t> img(kPixels);
    for (auto _ : state) {
        // The corrections work in place, so without a fresh copy each pass would correct the
        // result of the last one. The copy is part of the measured time.
        std::copy(phase.begin(), phase.end(), img.begin());
        epc::calculationCorrectDRNU2_opt(img.data(), img.data());
        epc::calculationAddOffset(img.data());
        benchmark::ClobberMemory();
    }
    epc_bench::reportPerPixel(state);
}

BENCHMARK(BM_Distance_Uncorrected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistanceAmplitude_Calibrated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Corrections_Drnu2TemperatureOffset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Defects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Spatial4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Spatial8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Average)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_ChangeMask)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Kalman1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Kalman2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Calibrated_Kalman3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The EPC driver against the virtual EPC660 through the real libusb:
//  - open to ready (attach and start-up of the pipeline), with the calibration files already in
//    the working folder and without any (no package fetch either way), and for comparison with
//    the package fetched and unpacked at open;
//  - one public distance decode of a calibrated 320 x 240 frame, against the pipeline's frame
//    calculation alone on the same frame: the difference is the driver's own work (frame
//    registration, switches, minimum amplitude, conversion to metres).
// At the end, the yardstick table: the decodes and open each interleaved with memcpy of its input
// and its floor, and the processor they ran on.
//
//   ./bench_epc_driver            (re-runs itself under umockdev-wrapper)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "calibration_files.h"
#include "driver/epc/adapter/adapter.h"
#include "epc_camera_floor.h"
#include "ravik/ravik.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"
#include "testbed.h"
#include "yardstick.h"

namespace {

using namespace ravik::sim;

constexpr uint32_t kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;

std::unique_ptr<Testbed> g_tb;
Camera *g_calibrated = nullptr;    // bus 1: its files are in the working folder
Camera *g_uncalibrated = nullptr;  // bus 2: stores no package

constexpr int kChipTemperature = 371;

CameraConfig sensor(int bus, bool calibrated) {
    CameraConfig cfg;
    cfg.bus = bus;
    cfg.port = 1;
    cfg.addr = 2;
    cfg.product = "RVK-E1-0001";
    cfg.chip_info = ChipInfo{3, uint16_t(100 + bus), 7};
    cfg.stream.fps = 0;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.temperature = kChipTemperature;
    cfg.epc.calibration = calibrated;
    cfg.scene = Scene::tilted_wall(2.0, 30.0, 0.8);
    return cfg;
}

// A handle for the camera on `bus`.
ravik_dev_t handleOn(int bus) {
    ravik_dev_t devs[4];
    const int n = ravik_dev_list(devs, 4);
    for (int i = 0; i < n; ++i)
        if (devs[i].usb_bus == bus) return devs[i];
    return {};
}

void BM_OpenToReady(benchmark::State &state) {
    const int bus = int(state.range(0));
    Camera *cam = bus == 1 ? g_calibrated : g_uncalibrated;
    cam->clear_commands();
    const ravik_dev_t listed = handleOn(bus);
    if (!listed.loc_valid) return state.SkipWithError("camera not listed");
    for (auto _ : state) {
        ravik_dev_t dev = listed;
        if (ravik_dev_open(&dev) != &dev) return state.SkipWithError("open failed");
        state.PauseTiming();
        ravik_dev_close(&dev);
        state.ResumeTiming();
    }
    // Control transfers the camera saw per open and close (status queries included).
    state.counters["transfers"] =
        benchmark::Counter(double(cam->commands().size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenToReady)
    ->ArgName("bus")
    ->Arg(1)  // calibration files present: distance-image correction on
    ->Arg(2)  // no calibration
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The same camera as bus 1 without its files in the folder: every open fetches the package.
void BM_OpenToReadyWithPackageFetch(benchmark::State &state) {
    const ravik_dev_t listed = handleOn(1);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(g_calibrated->epc_image_file());
        std::filesystem::remove(g_calibrated->epc_param_file());
        ravik_dev_t dev = listed;
        state.ResumeTiming();
        if (ravik_dev_open(&dev) != &dev) return state.SkipWithError("open failed");
        state.PauseTiming();
        const bool fetched = std::filesystem::exists(g_calibrated->epc_image_file());
        ravik_dev_close(&dev);
        state.ResumeTiming();
        if (!fetched) return state.SkipWithError("no package fetched");
    }
}
BENCHMARK(BM_OpenToReadyWithPackageFetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// One frame of the calibrated camera, taken once.
struct CalibratedFrame {
    ravik_dev_t dev{};
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrameBytes);
    ravik_frame_info_t info{};
    bool ok = false;
    CalibratedFrame() {
        dev = handleOn(1);
        if (ravik_dev_open(&dev) != &dev) return;
        ravik_cap_set_frame_buffer(&dev, nullptr, 10 * kFrameBytes);
        ok = ravik_cap_start(&dev) &&
             ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1 &&
             apiIsEnabledDRNUCorrection() != 0;
        ravik_cap_stop(&dev);
    }
    ~CalibratedFrame() {
        if (dev.lldev) ravik_dev_close(&dev);
    }
};

void BM_PublicDistanceDecode(benchmark::State &state) {
    CalibratedFrame f;
    if (!f.ok) return state.SkipWithError("no calibrated frame");
    std::vector<float> dist(kPixels);
    for (auto _ : state) {
        const int n = ravik_frame_get_distance(&f.dev, dist.data(), int(kPixels), f.raw.data(),
                                               int(f.info.frame_size), &f.info);
        if (n != int(kPixels)) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(dist.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PublicDistanceDecode)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_PipelineDistanceOnly(benchmark::State &state) {
    CalibratedFrame f;
    if (!f.ok) return state.SkipWithError("no calibrated frame");
    // The state a decode of this frame leaves: format 2 switches, minimum amplitude 0.
    std::vector<float> dist(kPixels);
    ravik_frame_get_distance(&f.dev, dist.data(), int(kPixels), f.raw.data(),
                             int(f.info.frame_size), &f.info);
    ravik_frame_t frame{};
    frame.info = f.info;
    frame.frame_data = f.raw.data();
    uint16_t *codes = nullptr;
    for (auto _ : state) {
        epc::pruSetImage(&frame);
        if (apiGetDistanceSorted(&codes) != int(kPixels)) return state.SkipWithError("calc");
        benchmark::DoNotOptimize(codes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PipelineDistanceOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Both calls on the same frame, one after the other in every iteration so that both see the
// same machine load; the counter is the median of the per-iteration ratios.
void BM_DriverOverhead(benchmark::State &state) {
    CalibratedFrame f;
    if (!f.ok) return state.SkipWithError("no calibrated frame");
    std::vector<float> dist(kPixels);
    ravik_frame_t frame{};
    frame.info = f.info;
    frame.frame_data = f.raw.data();
    uint16_t *codes = nullptr;
    std::vector<double> ratios;
    using clock = std::chrono::steady_clock;
    bool publicFirst = false;
    for (auto _ : state) {
        // Whichever runs second finds the frame and the tables in the cache: alternate.
        publicFirst = !publicFirst;
        double tPublic = 0, tPipeline = 0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = clock::now();
            if ((k == 0) == publicFirst) {
                ravik_frame_get_distance(&f.dev, dist.data(), int(kPixels), f.raw.data(),
                                         int(f.info.frame_size), &f.info);
                tPublic = std::chrono::duration<double>(clock::now() - t0).count();
            } else {
                epc::pruSetImage(&frame);
                apiGetDistanceSorted(&codes);
                tPipeline = std::chrono::duration<double>(clock::now() - t0).count();
            }
        }
        benchmark::DoNotOptimize(codes);
        benchmark::DoNotOptimize(dist.data());
        ratios.push_back(tPublic / tPipeline);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["overhead_%"] = (ratios[ratios.size() / 2] - 1.0) * 100.0;
}
BENCHMARK(BM_DriverOverhead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The yardstick table: each figure's call interleaved with memcpy of its input and its floor,
// one call of each per round. The decodes' input is the raw frame and their floor the
// calibrated decode's (bench/epc_camera_floor.h, checked against the public decode's image);
// open's input is the calibration's distance-image file and its floor reading the camera's
// files and finding each pixel's images, minimum and maximum (the least an open needs of them).
void printYardsticks() {
    yardstick::printProcessor();
    CalibratedFrame f;
    if (!f.ok) return;
    const epc_floor::CameraCalibration cal(*g_calibrated, kChipTemperature);
    epc_floor::CameraFloors floors;
    floors.cal = &cal;
    std::vector<float> dist(kPixels);
    ravik_frame_get_distance(&f.dev, dist.data(), int(kPixels), f.raw.data(),
                             int(f.info.frame_size), &f.info);
    floors.run(0, f.raw.data());
    const bool same = cal.ok && floors.same(dist.data());
    epc_floor::CameraFloors vectorFloors;
    vectorFloors.cal = &cal;
    vectorFloors.vector = true;
    const bool hasVector = epc_floor::hasVectorFloor();
    if (hasVector) {
        vectorFloors.run(0, f.raw.data());
        if (!cal.ok || !vectorFloors.same(dist.data())) {
            std::fprintf(stderr,
                         "vector floor of the calibrated decode: its values differ from "
                         "the library's\n");
            std::exit(1);
        }
    }
    ravik_frame_t frame{};
    frame.info = f.info;
    frame.frame_data = f.raw.data();
    uint16_t *codes = nullptr;
    yardstick::Interleaved decodes;
    decodes.add("public distance decode", [&] {
        ravik_frame_get_distance(&f.dev, dist.data(), int(kPixels), f.raw.data(),
                                 int(f.info.frame_size), &f.info);
    });
    decodes.add("pipeline alone", [&] {
        epc::pruSetImage(&frame);
        apiGetDistanceSorted(&codes);
    });
    decodes.add("memcpy raw frame", yardstick::frameCopy(kFrameBytes));
    decodes.add("floor", [&] { floors.run(0, f.raw.data()); });
    decodes.add("vector floor", [&] {
        if (hasVector) vectorFloors.run(0, f.raw.data());
    });
    decodes.rounds(400);
    ravik_dev_close(&f.dev);
    f.dev = {};

    const ravik_dev_t listed = handleOn(1);
    const size_t imageBytes = std::filesystem::file_size(g_calibrated->epc_image_file());
    yardstick::Interleaved opens;
    opens.add("open to ready", [&] {
        ravik_dev_t dev = listed;
        if (ravik_dev_open(&dev) == &dev) ravik_dev_close(&dev);
    });
    opens.add("memcpy distance images", yardstick::frameCopy(imageBytes));
    opens.add("floor", [&] {
        const epc_floor::CameraCalibration c(*g_calibrated, kChipTemperature);
        benchmark::DoNotOptimize(c.images.lo.data());
    });
    opens.rounds(10);

    std::printf(
        "\n| figure | us | memcpy input us | x memcpy | floor us | x floor | floor = library | "
        "vector floor us | x vector floor |\n"
        "|---|---:|---:|---:|---:|---:|---|---:|---:|\n");
    for (size_t c : {size_t{0}, size_t{1}}) {
        const double us = decodes.median(c), vectorUs = decodes.median(4);
        std::printf("| %s | %.1f | %.1f | %.2f | %.1f | %.2f | %s |", decodes.name(c).c_str(), us,
                    decodes.median(2), us / decodes.median(2), decodes.median(3),
                    us / decodes.median(3), c == 0 ? (same ? "yes" : "NO") : "codes, not metres");
        if (hasVector)
            std::printf(" %.1f | %.2f |\n", vectorUs, us / vectorUs);
        else
            std::printf(" - | - |\n");
    }
    // Open and close: the close is part of each round (a camera opens once).
    const double us = opens.median(0);
    std::printf(
        "| open to ready and close (calibration files present) | %.0f | %.1f | %.0f | "
        "%.1f | %.0f | reads the same files | - | - |\n",
        us, opens.median(1), us / opens.median(1), opens.median(2), us / opens.median(2));
}

}  // namespace

int main(int argc, char **argv) {
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    yardstick::processor();  // before the test bed takes over /sys
    // The working folder receives "./config.txt" and the calibration files.
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-bench-epc-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::current_path(tmpl);
    g_tb = std::make_unique<Testbed>();
    g_calibrated = &g_tb->add_camera(sensor(1, true));
    g_uncalibrated = &g_tb->add_camera(sensor(2, false));
    if (!write_epc_calibration_files(*g_calibrated)) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printYardsticks();
    g_tb.reset();
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return 0;
}

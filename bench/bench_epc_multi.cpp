// Several EPC cameras in one process: calibrated distance decodes per second with 1, 2 and 4
// cameras, each camera decoded on a thread of its own, with one and with four calculation
// threads; and the resident memory each open camera adds (attach, calibration, first decodes).
//
//   ./bench_epc_multi [seconds per row]      (re-runs itself under umockdev-wrapper)
//
// Each camera's frame is fetched once; the threads then decode it over and over for the time
// given (default 2 s), so the figures are the library's decode alone. "x one" compares the
// total rate with one camera on one thread and one calculation thread. Every eight decodes each
// thread also times memcpy of the raw frame and the calibrated decode's floor
// (bench/epc_camera_floor.h, checked against each camera's decode); the rates count the decodes'
// own time.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "driver/epc/pipeline.h"
#include "epc_camera_floor.h"
#include "ravik/ravik.h"
#include "rk_log.h"
#include "testbed.h"
#include "yardstick.h"

namespace {

using namespace ravik::sim;
using Clock = std::chrono::steady_clock;

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kMaxCameras = 4;

constexpr int kChipTemperature = 371;

struct Cam {
    ravik_dev_t dev{};
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrameBytes);
    ravik_frame_info_t info{};
    std::unique_ptr<epc_floor::CameraCalibration> cal;  // the floor's, when its files were read
};

CameraConfig sensor(int n) {
    CameraConfig cfg;
    cfg.bus = 1;
    cfg.port = 1 + n;
    cfg.addr = 2 + n;
    cfg.product = "RVK-E1-0001";
    cfg.serial = {'S', 'N', 'B', uint8_t('0' + n)};
    cfg.chip_info = ChipInfo{3, uint16_t(100 + n), 7};
    cfg.stream.fps = 0;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.pixel_seed = uint32_t(7 + n);
    cfg.epc.temperature = kChipTemperature;
    cfg.scene = Scene::tilted_wall(1.0 + 0.5 * n, 30.0, 0.8);
    return cfg;
}

// Resident KiB of the cameras' pipelines: the anonymous mappings of a pipeline's size.
long pipelinesResidentKiB() {
    const long size = long((sizeof(epc::Pipeline) + 4095) / 4096 * 4);  // KiB
    std::ifstream in("/proc/self/smaps");
    long total = 0;
    bool match = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Size:", 0) == 0) match = std::atol(line.c_str() + 5) == size;
        if (match && line.rfind("Rss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
    return total;
}

long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

bool openAndFetch(Cam &c, const ravik_dev_t &listed) {
    c.dev = listed;
    if (ravik_dev_open(&c.dev) != &c.dev) return false;
    ravik_cap_set_frame_buffer(&c.dev, nullptr, 4 * kFrameBytes);
    if (!ravik_cap_start(&c.dev)) return false;
    const bool got = ravik_cap_get_frames(&c.dev, 1, c.raw.data(), kFrameBytes, &c.info) == 1;
    ravik_cap_stop(&c.dev);
    return got;
}

// Per camera count: decodes per second over all cameras, and the medians of one decode, of
// memcpy of the raw frame and of the calibrated decode's floor, timed in the same loops.
struct Rate {
    double perSecond = 0, decodeUs = 0, copyUs = 0, floorUs = 0;
};

// Each camera on its own thread for `seconds`: rounds of kDecodesPerRound decodes timed
// together, then one memcpy and one floor (each thread its own buffers).
constexpr int kDecodesPerRound = 8;

Rate decodeRate(std::vector<Cam> &cams, int count, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const size_t n = static_cast<size_t>(count);
    std::vector<std::vector<double>> decodeUs(n), copyUs(n), floorUs(n);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            std::vector<float> d(kPixels);
            Cam &c = cams[size_t(i)];
            epc_floor::CameraFloors floors;
            floors.cal = c.cal.get();
            const auto copy = yardstick::frameCopy(kFrameBytes);
            while (!stop.load(std::memory_order_relaxed)) {
                decodeUs[size_t(i)].push_back(yardstick::timeUs([&] {
                                                  for (int k = 0; k < kDecodesPerRound; ++k)
                                                      ravik_frame_get_distance(
                                                          &c.dev, d.data(), kPixels, c.raw.data(),
                                                          int(c.info.frame_size), &c.info);
                                              }) /
                                              kDecodesPerRound);
                copyUs[size_t(i)].push_back(yardstick::timeUs(copy));
                if (floors.cal)
                    floorUs[size_t(i)].push_back(
                        yardstick::timeUs([&] { floors.run(0, c.raw.data()); }));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) t.join();
    Rate r;
    std::vector<double> allDecodes, allCopies, allFloors;
    for (int i = 0; i < count; ++i) {
        // A camera's rate: decodes over the time they took (the yardsticks' time left out).
        double total = 0;
        for (double us : decodeUs[size_t(i)]) total += us;
        if (total > 0) r.perSecond += double(decodeUs[size_t(i)].size()) / (total * 1e-6);
        allDecodes.insert(allDecodes.end(), decodeUs[size_t(i)].begin(), decodeUs[size_t(i)].end());
        allCopies.insert(allCopies.end(), copyUs[size_t(i)].begin(), copyUs[size_t(i)].end());
        allFloors.insert(allFloors.end(), floorUs[size_t(i)].begin(), floorUs[size_t(i)].end());
    }
    r.decodeUs = yardstick::medianOf(allDecodes);
    r.copyUs = yardstick::medianOf(allCopies);
    r.floorUs = yardstick::medianOf(allFloors);
    return r;
}

// The camera's floor from its package's files (written to a folder of their own), checked
// against the library's decode of its frame.
bool attachFloor(Cam &c, const Camera &cam, int n) {
    const std::string folder = "floor-" + std::to_string(n) + "/";
    std::filesystem::create_directories(folder);
    if (!write_epc_calibration_files(cam, folder)) return false;
    c.cal = std::make_unique<epc_floor::CameraCalibration>(cam, kChipTemperature, folder);
    if (!c.cal->ok) return false;
    std::vector<float> d(kPixels);
    ravik_frame_get_distance(&c.dev, d.data(), kPixels, c.raw.data(), int(c.info.frame_size),
                             &c.info);
    epc_floor::CameraFloors floors;
    floors.cal = c.cal.get();
    floors.run(0, c.raw.data());
    return floors.same(d.data());
}

}  // namespace

int main(int argc, char **argv) {
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    yardstick::printProcessor();  // before the test bed takes over /sys
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-multi-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::current_path(tmpl);
    int rc = 0;
    {
        Testbed tb;
        for (int n = 0; n < kMaxCameras; ++n) tb.add_camera(sensor(n));
        ravik_dev_t listed[kMaxCameras] = {};
        const int found = ravik_dev_list(listed, kMaxCameras);
        std::vector<Cam> cams(kMaxCameras);
        std::printf("resident memory: %ld KiB before any camera\n", residentKiB());
        for (int n = 0; n < kMaxCameras && n < found; ++n) {
            const long before = residentKiB();
            if (!openAndFetch(cams[size_t(n)], listed[n])) {
                std::fprintf(stderr, "camera %d did not open\n", n);
                rc = 1;
                break;
            }
            std::vector<float> d(kPixels);
            for (int k = 0; k < 3; ++k)
                ravik_frame_get_distance(
                    &cams[size_t(n)].dev, d.data(), kPixels, cams[size_t(n)].raw.data(),
                    int(cams[size_t(n)].info.frame_size), &cams[size_t(n)].info);
            std::printf(
                "camera %d: +%ld KiB resident (open and three decodes); pipelines %ld KiB\n", n + 1,
                residentKiB() - before, pipelinesResidentKiB());
        }
        bool floorsSame = rc == 0;
        for (int n = 0; rc == 0 && n < kMaxCameras; ++n) {
            // The listing's order is not the test bed's: the port tells the camera (1 + n).
            const size_t added = size_t(cams[size_t(n)].dev.usb_port - 1);
            const bool same =
                added < size_t(kMaxCameras) && attachFloor(cams[size_t(n)], tb.camera(added), n);
            floorsSame = floorsSame && same;
        }
        if (rc == 0) {
            std::printf(
                "\nfloor (calibrated decode, bench/epc_camera_floor.h) = library: %s\n"
                "\n| cameras | calc threads | decodes/s | x one | decode us | memcpy raw frame us "
                "| "
                "x memcpy | floor us | x floor |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
                floorsSame ? "yes" : "NO");
            double one = 0;
            for (int workers : {1, 4}) {
                ravik_calc_threads_cfg(workers);
                for (int count : {1, 2, 4}) {
                    const Rate r = decodeRate(cams, count, seconds);
                    if (one == 0) one = r.perSecond;
                    std::printf("| %d | %d | %.0f | %.2f | %.1f | %.1f | %.2f | %.1f | %.2f |\n",
                                count, workers, r.perSecond, r.perSecond / one, r.decodeUs,
                                r.copyUs, r.decodeUs / r.copyUs, r.floorUs, r.decodeUs / r.floorUs);
                }
            }
        }
        for (Cam &c : cams)
            if (c.dev.lldev) ravik_dev_close(&c.dev);
    }
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return rc;
}

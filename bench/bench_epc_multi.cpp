// Several EPC cameras in one process: calibrated distance decodes per second with 1, 2 and 4
// cameras, each camera decoded on a thread of its own, with one and with four calculation
// threads; and the resident memory each open camera adds (attach, calibration, first decodes).
//
//   ./bench_epc_multi [seconds per row]      (re-runs itself under umockdev-wrapper)
//
// Each camera's frame is fetched once; the threads then decode it over and over for the time
// given (default 2 s), so the figures are the library's decode alone. "x one" compares the
// total rate with one camera on one thread and one calculation thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/epc/pipeline.h"
#include "ravik/ravik.h"
#include "rk_log.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;
using Clock = std::chrono::steady_clock;

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kMaxCameras = 4;

struct Cam {
    ravik_dev_t dev{};
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrameBytes);
    ravik_frame_info_t info{};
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
    cfg.epc.temperature = 371;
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

// Decodes per second over all cameras, each on its own thread, for `seconds`.
double decodeRate(std::vector<Cam> &cams, int count, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> decodes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            std::vector<float> d(kPixels);
            long n = 0;
            Cam &c = cams[size_t(i)];
            while (!stop.load(std::memory_order_relaxed)) {
                ravik_frame_get_distance(&c.dev, d.data(), kPixels, c.raw.data(),
                                         int(c.info.frame_size), &c.info);
                ++n;
            }
            decodes += n;
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(decodes.load()) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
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
        if (rc == 0) {
            std::printf("\ncameras  calc threads  decodes/s  x one\n");
            double one = 0;
            for (int workers : {1, 4}) {
                ravik_calc_threads_cfg(workers);
                for (int count : {1, 2, 4}) {
                    const double rate = decodeRate(cams, count, seconds);
                    if (one == 0) one = rate;
                    std::printf("%7d  %12d  %9.0f  %5.2f\n", count, workers, rate, rate / one);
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

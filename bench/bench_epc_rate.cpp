// Decodes at camera rates: a calibrated virtual EPC660 (320 x 240) streams at 30 and at 10
// frames per second, and every frame is decoded through the public calls as it arrives, the
// distance image of one frame and the gray image of the next, with one and with four
// calculation threads. Between frames the calculation's workers have 33 or 100 ms to fall
// asleep, so the figures include waking them, as an application sees it. For comparison the
// same decodes back to back (one frame decoded over and over).
//
// Beside each decode, in the same loop: memcpy of the raw frame and the floor kernel of the
// stage (bench/floor_epc.cpp: the amplitude image for gray, the uncorrected distance for
// distance). Last, the processor time the process spends over one second with the camera open
// and idle, and with the camera streaming at 30 frames per second and nothing decoded.
//
//   ./bench_epc_rate [passes]      (re-runs itself under umockdev-wrapper; default 2 passes)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "floor_epc.h"
#include "ravik/ravik.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"
#include "testbed.h"
#include "yardstick.h"

namespace {

using namespace ravik::sim;

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kKinds = 2;  // 0 distance, 1 gray

CameraConfig sensor(int bus, double fps) {
    CameraConfig cfg;
    cfg.bus = bus;
    cfg.port = 1;
    cfg.addr = 2;
    cfg.product = "RVK-E1-0001";
    cfg.chip_info = ChipInfo{3, uint16_t(100 + bus), 7};
    cfg.stream.fps = fps;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.temperature = 371;
    cfg.epc.calibration = true;
    cfg.scene = Scene::tilted_wall(2.0, 30.0, 0.8);
    return cfg;
}

ravik_dev_t handleOn(int bus) {
    ravik_dev_t devs[4];
    const int n = ravik_dev_list(devs, 4);
    for (int i = 0; i < n; ++i)
        if (devs[i].usb_bus == bus) return devs[i];
    return {};
}

double processSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int decode(ravik_dev_t &dev, int kind, std::vector<float> &out, const std::vector<uint8_t> &raw,
           const ravik_frame_info_t &info) {
    return kind == 0 ? ravik_frame_get_distance(&dev, out.data(), kPixels, raw.data(),
                                                int(info.frame_size), &info)
                     : ravik_frame_get_gray(&dev, out.data(), kPixels, raw.data(),
                                            int(info.frame_size), &info);
}

// Per kind: the decode's times, memcpy's and the floor's, one of each per frame.
struct Columns {
    std::vector<double> decode[kKinds], copy[kKinds], floor[kKinds];
};

struct Floors {
    epc_floor::Settings settings;
    std::vector<uint16_t> codes = std::vector<uint16_t>(2 * kPixels);
    std::vector<float> out = std::vector<float>(kPixels);
    bool grayDiffers = false;
    void run(int kind, const std::vector<uint8_t> &raw) {
        const auto *samples = reinterpret_cast<const uint16_t *>(raw.data());
        if (kind == 0)
            epc_floor::distanceMetres(settings, samples, 320, 240, out.data());
        else
            epc_floor::gray(settings, samples, 320, 240, out.data());
    }
};

// `frames` frames as they arrive, distance and gray in turn.
bool atCameraRate(ravik_dev_t &dev, int frames, Columns &c, Floors &floors) {
    std::vector<uint8_t> raw(kFrameBytes);
    std::vector<float> out(kPixels);
    const auto copy = yardstick::frameCopy(kFrameBytes);
    ravik_frame_info_t info{};
    if (!ravik_cap_start(&dev)) return false;
    bool ok = true;
    for (int i = -4; i < frames && ok; ++i) {  // four frames to settle
        ok = ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
        if (!ok) break;
        const int kind = (i + 4) % kKinds;
        const double us = yardstick::timeUs([&] { ok = decode(dev, kind, out, raw, info) > 0; });
        if (i < 0) continue;
        c.decode[kind].push_back(us);
        c.copy[kind].push_back(yardstick::timeUs(copy));
        c.floor[kind].push_back(yardstick::timeUs([&] { floors.run(kind, raw); }));
        if (kind == 1 && std::memcmp(out.data(), floors.out.data(), sizeof(float) * kPixels) != 0)
            floors.grayDiffers = true;
    }
    ravik_cap_stop(&dev);
    return ok;
}

// One frame decoded `frames` times in a row per kind.
bool backToBack(ravik_dev_t &dev, int frames, Columns &c, Floors &floors) {
    std::vector<uint8_t> raw(kFrameBytes);
    std::vector<float> out(kPixels);
    const auto copy = yardstick::frameCopy(kFrameBytes);
    ravik_frame_info_t info{};
    if (!ravik_cap_start(&dev)) return false;
    const bool got = ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
    ravik_cap_stop(&dev);
    if (!got) return false;
    for (int kind = 0; kind < kKinds; ++kind) {
        for (int i = 0; i < frames; ++i) {
            c.decode[kind].push_back(yardstick::timeUs([&] { decode(dev, kind, out, raw, info); }));
            c.copy[kind].push_back(yardstick::timeUs(copy));
            c.floor[kind].push_back(yardstick::timeUs([&] { floors.run(kind, raw); }));
        }
    }
    return true;
}

const char *kKindName[kKinds] = {"calibrated distance", "gray"};

void printRows(const char *when, const Columns one, const Columns &four) {
    using yardstick::medianOf;
    using yardstick::percentileOf;
    for (int k = 0; k < kKinds; ++k) {
        const double d1 = medianOf(one.decode[k]), d4 = medianOf(four.decode[k]);
        std::printf(
            "| %s | %s | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.2f | %.1f | %.1f | %.2f | %.2f "
            "|\n",
            kKindName[k], when, d1, percentileOf(one.decode[k], 0.1),
            percentileOf(one.decode[k], 0.9), d4, percentileOf(four.decode[k], 0.1),
            percentileOf(four.decode[k], 0.9), d1 / d4, medianOf(one.copy[k]),
            medianOf(one.floor[k]), d1 / medianOf(one.floor[k]), d1 / medianOf(one.copy[k]));
    }
}

// Processor time of the process over `seconds`, in percent of one processor.
double cpuPercentOver(double seconds) {
    const double c0 = processSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (processSeconds() - c0) / seconds * 100.0;
}

// Refused decodes: a raw frame one byte shorter than its record (refused by the accessor), and
// a record that announces fewer bytes than the format needs (refused by the driver).
void refusals() {
    ravik_dev_t dev = handleOn(1);
    if (ravik_dev_open(&dev) != &dev) return;
    ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes);
    std::vector<uint8_t> raw(kFrameBytes);
    std::vector<float> out(kPixels);
    ravik_frame_info_t info{};
    bool got =
        ravik_cap_start(&dev) && ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
    ravik_cap_stop(&dev);
    if (got) {
        ravik_frame_info_t shortRecord = info;
        shortRecord.frame_size -= 2;
        yardstick::Interleaved r;
        r.add("short buffer", [&] {
            ravik_frame_get_distance(&dev, out.data(), kPixels, raw.data(),
                                     int(info.frame_size) - 1, &info);
        });
        r.add("short record", [&] {
            ravik_frame_get_distance(&dev, out.data(), kPixels, raw.data(),
                                     int(shortRecord.frame_size), &shortRecord);
        });
        r.add("decode", [&] {
            ravik_frame_get_distance(&dev, out.data(), kPixels, raw.data(), int(info.frame_size),
                                     &info);
        });
        r.rounds(500);
        std::printf(
            "\nrefused decodes (1 thread, us, medians of 500): raw frame one byte short %.2f, "
            "record of a wrong size %.2f; a decode %.1f\n",
            r.median(0), r.median(1), r.median(2));
    }
    ravik_dev_close(&dev);
}

int run(int passes) {
    Testbed tb;
    Camera &fast = tb.add_camera(sensor(1, 30.0));
    Camera &slow = tb.add_camera(sensor(2, 10.0));
    if (!write_epc_calibration_files(fast) || !write_epc_calibration_files(slow)) return 1;
    Floors floors;
    std::printf(
        "\n| decode | frames | 1 thread us (p10-p90) | 4 threads us (p10-p90) | x (1 / 4) | "
        "memcpy raw frame us | floor us | 1 thread x floor | 1 thread x memcpy |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    struct Rate {
        Camera *cam;
        int bus;
        int frames;
        const char *name;
    } rates[] = {{&fast, 1, 40, "33 ms apart"}, {&slow, 2, 20, "100 ms apart"}};
    for (const Rate &r : rates) {
        ravik_dev_t dev = handleOn(r.bus);
        if (ravik_dev_open(&dev) != &dev) return 1;
        ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes);
        if (apiIsEnabledDRNUCorrection() == 0) {
            std::fprintf(stderr, "camera %d is not calibrated\n", r.bus);
            return 1;
        }
        floors.settings = epc_floor::Settings::ofCameraAfterOpen();
        Columns c[2];
        for (int pass = 0; pass < passes; ++pass) {
            for (int t = 0; t < 2; ++t) {
                ravik_calc_threads_cfg(t == 0 ? 1 : 4);
                if (!atCameraRate(dev, r.frames, c[t], floors)) return 1;
            }
        }
        printRows(r.name, c[0], c[1]);
        if (r.bus == 1) {
            Columns b[2];
            for (int t = 0; t < 2; ++t) {
                ravik_calc_threads_cfg(t == 0 ? 1 : 4);
                if (!backToBack(dev, 200 * passes, b[t], floors)) return 1;
            }
            printRows("back to back", b[0], b[1]);
        }
        ravik_dev_close(&dev);
    }

    refusals();

    // Processor time with four calculation threads configured, after decodes.
    ravik_dev_t dev = handleOn(1);
    if (ravik_dev_open(&dev) != &dev) return 1;
    ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes);
    ravik_calc_threads_cfg(4);
    Columns warm;
    if (!atCameraRate(dev, 4, warm, floors)) return 1;
    const double idle = cpuPercentOver(1.0);
    ravik_cap_start(&dev);
    const double streaming = cpuPercentOver(1.0);
    ravik_cap_stop(&dev);
    if (floors.grayDiffers) std::printf("\nthe gray floor's values differ from the library's\n");
    std::printf(
        "\nprocess CPU, 4 calculation threads: %.2f %% of a processor with the camera open and "
        "idle, %.2f %% with it streaming 30 frames/s and nothing decoded\n",
        idle, streaming);
    ravik_dev_close(&dev);
    ravik_calc_threads_cfg(1);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    yardstick::printProcessor();
    std::printf("medians of %d passes; calibrated camera (DRNU mode 2, temperature, offset)\n",
                passes);
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-bench-rate-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::current_path(tmpl);
    const int rc = run(passes);
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return rc;
}

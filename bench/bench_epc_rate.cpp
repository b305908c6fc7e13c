// Decodes at camera rates: a calibrated virtual EPC660 (320 x 240) streams at 30 and at 10
// frames per second, and every frame is decoded through the public calls as it arrives, the
// distance image of one frame and the gray image of the next, with 1, 2, 4 and 8 calculation
// threads (as many of these as the processors the process may use). Between frames the
// calculation's workers have 33 or 100 ms to fall asleep, so the figures include waking them,
// as an application sees it. For comparison the same decodes back to back (one frame decoded
// over and over), and kept frames decoded 33 ms apart with no capture running, so that no
// arrival wakes the workers (a recording played at the camera's rate).
//
// The thread counts take turns in short blocks of frames (the first pair after a change not
// counted), so that a change of the machine's load reaches every count alike.
//
// Beside each decode, in the same loop: memcpy of the raw frame and the floor kernel of the
// stage (bench/floor_epc.cpp: the amplitude image for gray; the calculation's codes, DRNU mode 2
// with temperature and offset from bench/floor_epc_drnu.cpp and the conversion to metres for
// distance), each checked against the library's image of the first frame. The floor runs after
// the decode, on the frame the decode has just read. Last, the processor time the process
// spends over one second with the camera open and idle, and streaming with nothing decoded.
//
//   ./bench_epc_rate [passes]      (re-runs itself under umockdev-wrapper; default 2 passes)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "epc_camera_floor.h"
#include "ravik/ravik.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"
#include "testbed.h"
#include "yardstick.h"

namespace {

using namespace ravik::sim;

constexpr int kW = 320, kH = 240, kPixels = kW * kH;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kKinds = 2;  // 0 distance, 1 gray
constexpr int kCounts[] = {1, 2, 4, 8};
constexpr int kMaxCounts = 4;
// Frames per block of one thread count (distance and gray in turn); the first pair of a block
// follows the change of count and is not counted.
constexpr int kBlockFrames = 6;
constexpr int kSettleFrames = 2;
constexpr int16_t kChipTemperature = 371;

CameraConfig sensor(int bus, double fps) {
    CameraConfig cfg;
    cfg.bus = bus;
    cfg.port = 1;
    cfg.addr = 2;
    cfg.product = "RVK-E1-0001";
    cfg.chip_info = ChipInfo{3, uint16_t(100 + bus), 7};
    cfg.stream.fps = fps;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.temperature = kChipTemperature;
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

// The thread counts measured: those the process has processors for.
std::vector<int> threadCounts() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<int> counts;
    for (int c : kCounts)
        if (c == 1 || c <= cpus) counts.push_back(c);
    return counts;
}

int decode(ravik_dev_t &dev, int kind, std::vector<float> &out, const std::vector<uint8_t> &raw,
           const ravik_frame_info_t &info) {
    return kind == 0 ? ravik_frame_get_distance(&dev, out.data(), kPixels, raw.data(),
                                                int(info.frame_size), &info)
                     : ravik_frame_get_gray(&dev, out.data(), kPixels, raw.data(),
                                            int(info.frame_size), &info);
}

// Per thread count and kind: the decode's times, memcpy's, the floor's and the vector floor's,
// one of each per frame counted.
struct Columns {
    std::vector<double> decode[kMaxCounts][kKinds], copy[kMaxCounts][kKinds],
        floor[kMaxCounts][kKinds], vectorFloor[kMaxCounts][kKinds];
};

// The floors of both kinds, each checked once against the library's image of the same frame;
// the vector floors (where the processor has them) too, the benchmark stopping if one differs.
struct Floors {
    epc_floor::CameraFloors floors, vectorFloors;
    bool hasVector = epc_floor::hasVectorFloor();
    bool differs[kKinds] = {false, false};
    bool checked[kKinds] = {false, false};

    void setCalibration(const epc_floor::CameraCalibration *cal) {
        floors.cal = vectorFloors.cal = cal;
        vectorFloors.vector = true;
    }
    void run(int kind, const std::vector<uint8_t> &raw) { floors.run(kind, raw.data()); }
    void runVector(int kind, const std::vector<uint8_t> &raw) {
        if (hasVector) vectorFloors.run(kind, raw.data());
    }
    void check(int kind, const std::vector<float> &library) {
        if (checked[kind]) return;
        checked[kind] = true;
        differs[kind] = !floors.same(library.data());
        if (hasVector && !vectorFloors.same(library.data())) {
            std::fprintf(stderr,
                         "vector floor of the %s decode: its values differ from the "
                         "library's\n",
                         kind == 0 ? "calibrated distance" : "gray");
            std::exit(1);
        }
    }
};

// Decodes and their yardsticks, recorded under thread-count slot t.
struct Recorder {
    Columns &c;
    Floors &floors;
    std::function<void()> copy = yardstick::frameCopy(kFrameBytes);
    std::vector<float> out = std::vector<float>(kPixels);

    bool decodeOnly(ravik_dev_t &dev, int t, int kind, const std::vector<uint8_t> &raw,
                    const ravik_frame_info_t &info, bool counted) {
        bool ok = false;
        const double us = yardstick::timeUs([&] { ok = decode(dev, kind, out, raw, info) > 0; });
        if (counted) c.decode[t][kind].push_back(us);
        return ok;
    }
    // memcpy of the raw frame and the floor, the floor checked against the last decode of its
    // kind.
    void yardsticks(int t, int kind, const std::vector<uint8_t> &raw, bool counted) {
        const double copyUs = yardstick::timeUs(copy);
        const double floorUs = yardstick::timeUs([&] { floors.run(kind, raw); });
        const double vectorUs = yardstick::timeUs([&] { floors.runVector(kind, raw); });
        floors.check(kind, out);
        if (counted) {
            c.copy[t][kind].push_back(copyUs);
            c.floor[t][kind].push_back(floorUs);
            c.vectorFloor[t][kind].push_back(vectorUs);
        }
    }
    bool step(ravik_dev_t &dev, int t, int kind, const std::vector<uint8_t> &raw,
              const ravik_frame_info_t &info, bool counted) {
        const bool ok = decodeOnly(dev, t, kind, raw, info, counted);
        yardsticks(t, kind, raw, counted);
        return ok;
    }
};

// Blocks of frames as they arrive, the thread counts in turn.
bool atCameraRate(ravik_dev_t &dev, const std::vector<int> &counts, int blocks, Recorder &rec) {
    std::vector<uint8_t> raw(kFrameBytes);
    ravik_frame_info_t info{};
    if (!ravik_cap_start(&dev)) return false;
    bool ok = true;
    for (int b = 0; b < blocks && ok; ++b) {
        for (size_t t = 0; t < counts.size() && ok; ++t) {
            ravik_calc_threads_cfg(counts[t]);
            for (int i = 0; i < kBlockFrames && ok; ++i) {
                ok = ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1 &&
                     rec.step(dev, int(t), i % kKinds, raw, info, i >= kSettleFrames);
            }
        }
    }
    ravik_cap_stop(&dev);
    return ok;
}

// One kept frame decoded in blocks, the thread counts in turn; `gapMs` between decodes. No
// capture runs, so nothing announces the decodes. Back to back (gapMs 0) a block's decodes
// follow each other, its yardsticks run after them (the floors take longer than the gaps the
// workers spin through).
bool keptFrame(ravik_dev_t &dev, const std::vector<int> &counts, int blocks, int gapMs,
               Recorder &rec) {
    std::vector<uint8_t> raw(kFrameBytes);
    ravik_frame_info_t info{};
    if (!ravik_cap_start(&dev)) return false;
    const bool got = ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
    ravik_cap_stop(&dev);
    if (!got) return false;
    const int perBlock = gapMs > 0 ? kBlockFrames : 20;
    for (int b = 0; b < blocks; ++b) {
        for (size_t t = 0; t < counts.size(); ++t) {
            ravik_calc_threads_cfg(counts[t]);
            for (int kind = 0; gapMs == 0 && kind < kKinds; ++kind) {
                for (int i = 0; i < perBlock; ++i) {
                    if (!rec.decodeOnly(dev, int(t), kind, raw, info, i >= kSettleFrames))
                        return false;
                }
                for (int i = 0; i < perBlock; ++i)
                    rec.yardsticks(int(t), kind, raw, i >= kSettleFrames);
            }
            for (int i = 0; gapMs > 0 && i < perBlock; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                if (!rec.step(dev, int(t), i % kKinds, raw, info, i >= kSettleFrames)) return false;
            }
        }
    }
    return true;
}

const char *kKindName[kKinds] = {"calibrated distance", "gray"};

void printHeader(const std::vector<int> &counts) {
    std::printf("\n| decode | frames | 1 thread us (p10-p90) |");
    for (size_t t = 1; t < counts.size(); ++t)
        std::printf(" %d threads us | x (1 / %d) |", counts[t], counts[t]);
    std::printf(
        " memcpy raw frame us | floor us | 1 thread x memcpy | 1 thread x floor | vector floor us "
        "| 1 thread x vector floor |\n|---|---|---:|");
    for (size_t t = 1; t < counts.size(); ++t) std::printf("---:|---:|");
    std::printf("---:|---:|---:|---:|---:|---:|\n");
}

void printRows(const char *when, const Columns &c, const std::vector<int> &counts) {
    using yardstick::medianOf;
    using yardstick::percentileOf;
    for (int k = 0; k < kKinds; ++k) {
        const double d1 = medianOf(c.decode[0][k]);
        std::printf("| %s | %s | %.1f (%.1f-%.1f) |", kKindName[k], when, d1,
                    percentileOf(c.decode[0][k], 0.1), percentileOf(c.decode[0][k], 0.9));
        for (size_t t = 1; t < counts.size(); ++t) {
            const double dn = medianOf(c.decode[t][k]);
            std::printf(" %.1f | %.2f |", dn, d1 / dn);
        }
        const double copy = medianOf(c.copy[0][k]), floor = medianOf(c.floor[0][k]);
        std::printf(" %.1f | %.1f | %.2f | %.2f |", copy, floor, d1 / copy, d1 / floor);
        // Without a vector floor here its times are those of an empty call.
        const double vectorFloor = medianOf(c.vectorFloor[0][k]);
        if (epc_floor::hasVectorFloor())
            std::printf(" %.1f | %.2f |\n", vectorFloor, d1 / vectorFloor);
        else
            std::printf(" - | - |\n");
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
    ravik_calc_threads_cfg(1);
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
    const std::vector<int> counts = threadCounts();
    printHeader(counts);
    struct Rate {
        Camera *cam;
        int bus;
        int blocks;
        const char *name;
    } rates[] = {{&fast, 1, 6, "33 ms apart"}, {&slow, 2, 3, "100 ms apart"}};
    bool floorsDiffer[kKinds] = {false, false};
    for (const Rate &r : rates) {
        const epc_floor::CameraCalibration cal(*r.cam, kChipTemperature);
        if (!cal.ok) return 1;
        Floors floors;
        floors.setCalibration(&cal);
        ravik_dev_t dev = handleOn(r.bus);
        if (ravik_dev_open(&dev) != &dev) return 1;
        ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes);
        if (apiIsEnabledDRNUCorrection() == 0) {
            std::fprintf(stderr, "camera %d is not calibrated\n", r.bus);
            return 1;
        }
        Columns c;
        Recorder rec{c, floors};
        if (!atCameraRate(dev, counts, r.blocks * passes, rec)) return 1;
        printRows(r.name, c, counts);
        if (r.bus == 1) {
            Columns b, kept;
            Recorder backRec{b, floors}, keptRec{kept, floors};
            if (!keptFrame(dev, counts, 5 * passes, 0, backRec)) return 1;
            printRows("back to back", b, counts);
            if (!keptFrame(dev, counts, 3 * passes, 33, keptRec)) return 1;
            printRows("33 ms apart, not announced", kept, counts);
        }
        for (int k = 0; k < kKinds; ++k) floorsDiffer[k] |= floors.differs[k] || !floors.checked[k];
        ravik_dev_close(&dev);
    }
    for (int k = 0; k < kKinds; ++k) {
        std::printf("\nthe %s floor's values %s the library's\n", kKindName[k],
                    floorsDiffer[k] ? "DIFFER from" : "equal");
    }

    refusals();

    // Processor time with four calculation threads configured, after decodes.
    ravik_dev_t dev = handleOn(1);
    if (ravik_dev_open(&dev) != &dev) return 1;
    ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes);
    const epc_floor::CameraCalibration cal(fast, kChipTemperature);
    Floors floors;
    floors.setCalibration(&cal);
    Columns warm;
    Recorder warmRec{warm, floors};
    if (!atCameraRate(dev, {4}, 1, warmRec)) return 1;
    const double idle = cpuPercentOver(1.0);
    ravik_cap_start(&dev);
    const double streaming = cpuPercentOver(1.0);
    ravik_cap_stop(&dev);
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
    std::printf(
        "medians of %d passes; calibrated camera (DRNU mode 2, temperature, offset); thread "
        "counts in turn, blocks of %d frames\n",
        passes, kBlockFrames);
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-bench-rate-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::current_path(tmpl);
    const int rc = run(passes);
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return rc;
}

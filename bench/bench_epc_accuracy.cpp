// Depth accuracy of EPC frames decoded through the public interface, against the virtual
// camera's ground truth: a flat wall at 0.5 ... 12 m seen by a sensor with a delay, per-pixel
// offsets and a chip 10 units warmer than at its calibration, with and without the factory
// calibration the camera stores; the same at 24 MHz (period 6.245 m) with the calibration's
// 24 MHz set; and the spread of noisy frames against the rendered noise.
//
//   ./bench_epc_accuracy            (re-runs itself under umockdev-wrapper)
//
// Figures per case: valid pixels, mean error, p99 and largest absolute error, spread (standard
// deviation of the error), all in millimetres.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;

constexpr int kChipAddress = 32;
constexpr double kSpeedOfLightDiv2 = 149896229.0;

struct Case {
    double distance_m;
    bool calibrated;
    double noise_m;  // rendered distance noise (standard deviation)
    int mhz = 12;    // modulation frequency: 12 or 24
};

// Index of the frequency in the chip's table (96 MHz / 4 / 2^index).
int frequencyIndex(int mhz) {
    return mhz == 24 ? 0 : 1;
}

struct Figures {
    size_t valid = 0, pixels = 0;
    double mean_mm = 0, p99_mm = 0, max_mm = 0, spread_mm = 0;
    double within_1mm = 0;  // share of valid pixels within 1 mm of the truth
};

// The sensor of every case: the usual delay, +-300 phase units of pixel offsets (12 cm), the
// chip 10 units above the calibration temperature.
CameraConfig cameraFor(const Case &c) {
    CameraConfig cfg;
    cfg.product = "RVK-E1-0001";
    cfg.stream.fps = 0;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.calib_temperature = 361;
    cfg.epc.temperature = 371;
    cfg.epc.calibration = c.calibrated;
    Scene s = Scene::plane(c.distance_m, 0.9);
    s.with_noise(c.noise_m);
    cfg.scene = s;
    return cfg;
}

// Error of a decoded distance against the truth, taken across the wrap of the period.
double wrappedError(double decoded, double truth, double range) {
    double e = std::fmod(decoded - truth, range);
    if (e > range / 2) e -= range;
    if (e < -range / 2) e += range;
    return e;
}

Figures summarise(std::vector<double> &err, size_t pixels) {
    Figures f;
    f.pixels = pixels;
    f.valid = err.size();
    if (err.empty()) return f;
    double sum = 0, sq = 0;
    for (double e : err) sum += e;
    f.mean_mm = sum / err.size() * 1000;
    for (double e : err) sq += (e - sum / err.size()) * (e - sum / err.size());
    f.spread_mm = std::sqrt(sq / err.size()) * 1000;
    size_t close = 0;
    for (double &e : err) {
        e = std::fabs(e);
        close += e <= 0.001;
    }
    f.within_1mm = double(close) / double(err.size());
    std::sort(err.begin(), err.end());
    f.p99_mm = err[std::min(err.size() - 1, size_t(0.99 * err.size()))] * 1000;
    f.max_mm = err.back() * 1000;
    return f;
}

// Opens the camera in a fresh working folder, decodes `frames` frames and compares every valid
// pixel with the truth.
Figures measure(const Case &c, int frames) {
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-accuracy-XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    std::filesystem::current_path(tmpl);

    Figures out;
    {
        Testbed tb;
        // A calibrated camera stores its package; the open fetches and unpacks it.
        Camera &cam = tb.add_camera(cameraFor(c));
        ravik_dev_t dev{};
        if (ravik_dev_open(&dev) == &dev) {
            // Before the capture starts, so that every frame is taken at this frequency.
            if (c.mhz != 12) apiSetModulationFrequency(frequencyIndex(c.mhz), kChipAddress);
            ravik_cap_set_frame_buffer(&dev, nullptr, 10 * 614400);
            std::vector<uint8_t> raw(614400);
            std::vector<float> dist(76800);
            std::vector<double> err;
            if (ravik_cap_start(&dev)) {
                for (int i = 0; i < frames; ++i) {
                    ravik_frame_info_t info{};
                    if (ravik_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &info) != 1)
                        break;
                    if (ravik_frame_get_distance(&dev, dist.data(), int(dist.size()), raw.data(),
                                                 int(info.frame_size), &info) != 76800)
                        break;
                    for (int p = 0; p < 76800; ++p) {
                        const float d = dist[size_t(p)];
                        if (!(d > 0.0f && d < 60.0f)) continue;
                        err.push_back(wrappedError(d, cam.expected_distance(p % 320, p / 320),
                                                   kSpeedOfLightDiv2 / (c.mhz * 1e6)));
                    }
                }
                ravik_cap_stop(&dev);
            }
            out = summarise(err, size_t(frames) * 76800);
            ravik_dev_close(&dev);
        }
    }
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return out;
}

void printRow(const Case &c, const Figures &f) {
    std::printf("%3d MHz %6.2f m  %-5s  %6.1f mm  %7zu / %-7zu %9.3f %9.3f %9.3f %9.3f %8.2f%%\n",
                c.mhz, c.distance_m, c.calibrated ? "yes" : "no", c.noise_m * 1000, f.valid,
                f.pixels, f.mean_mm, f.p99_mm, f.max_mm, f.spread_mm, 100 * f.within_1mm);
}

}  // namespace

int main(int argc, char **argv) {
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    std::printf(
        "freq    distance  calib  noise     valid / pixels      mean mm    p99 |mm|  max |mm| "
        "spread mm  <=1 mm\n");
    for (bool calibrated : {true, false}) {
        for (double d : {0.5, 1.0, 2.0, 4.0, 8.0, 12.0}) {
            const Case c{d, calibrated, 0.0};
            printRow(c, measure(c, 1));
        }
    }
    for (double noise : {0.005, 0.02}) {
        const Case c{2.0, true, noise};
        printRow(c, measure(c, 4));
    }
    // 24 MHz: calibrated 0.295 ... 6.095 m; 6.15 m lies past that, 6.4 m past the period (its
    // phase wraps below the box), 7 m one period on (decodes as 0.755 m).
    for (double d : {0.5, 1.0, 2.0, 4.0, 6.0, 6.15, 6.4, 7.0}) {
        const Case c{d, true, 0.0, 24};
        printRow(c, measure(c, 1));
    }
    for (double noise : {0.005, 0.02}) {
        const Case c{2.0, true, noise, 24};
        printRow(c, measure(c, 4));
    }
    return 0;
}

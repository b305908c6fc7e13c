// Digests of EPC decodes under every mode and filter, for comparing two builds byte for byte:
// a change that must not alter any output value (a refactoring, a faster kernel) runs this
// before and after on the same recorded frames and compares the printed lines.
//
//   ./epc_decode_digest FRAMES.bin [CASE]    (re-runs itself under umockdev-wrapper)
//
// Without CASE every case runs, each in a process of its own, so that no case starts from what
// an earlier one left in the library; with CASE only that one runs, in this process.
//
// FRAMES.bin holds raw frames of the virtual EPC660 camera (a noisy tilted wall with per-pixel
// offsets and a warm chip); it is recorded on the first run and read on later ones, so both
// builds decode the very same bytes. Each case opens the camera afresh (its calibration files
// stay in a scratch folder), applies its settings, decodes every frame to distance and gray
// images with one and with four threads, and prints one FNV-1a digest per thread count.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;

constexpr int kFrames = 12;
constexpr uint32_t kFrameBytes = 320 * 240 * 8;
constexpr int kPixels = 320 * 240;
constexpr int kAddr = 32;

struct Recorded {
    std::vector<std::vector<uint8_t>> raw;
    std::vector<ravik_frame_info_t> info;
};

CameraConfig camera() {
    CameraConfig cfg;
    cfg.product = "RVK-E1-0001";
    cfg.stream.fps = 0;
    cfg.epc.pixel_offset_spread = 300;
    cfg.epc.calib_temperature = 361;
    cfg.epc.temperature = 371;
    cfg.epc.calibration = true;
    Scene s = Scene::tilted_wall(1.2, 30.0);
    s.with_noise(0.01);
    cfg.scene = s;
    return cfg;
}

uint64_t fnv(uint64_t h, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

bool readFrames(const std::string &path, Recorded &r) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = true;
    for (int i = 0; i < kFrames && ok; ++i) {
        ravik_frame_info_t info{};
        std::vector<uint8_t> raw(kFrameBytes);
        ok = std::fread(&info, sizeof info, 1, f) == 1 &&
             std::fread(raw.data(), 1, raw.size(), f) == raw.size();
        r.info.push_back(info);
        r.raw.push_back(std::move(raw));
    }
    std::fclose(f);
    return ok;
}

bool recordFrames(ravik_dev_t &dev, const std::string &path, Recorded &r) {
    ravik_cap_set_frame_buffer(&dev, nullptr, 10 * kFrameBytes);
    if (!ravik_cap_start(&dev)) return false;
    for (int i = 0; i < kFrames; ++i) {
        ravik_frame_info_t info{};
        std::vector<uint8_t> raw(kFrameBytes);
        if (ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) != 1) break;
        r.info.push_back(info);
        r.raw.push_back(std::move(raw));
    }
    ravik_cap_stop(&dev);
    if (r.raw.size() != size_t(kFrames)) return false;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    for (int i = 0; i < kFrames; ++i) {
        std::fwrite(&r.info[size_t(i)], sizeof r.info[0], 1, f);
        std::fwrite(r.raw[size_t(i)].data(), 1, kFrameBytes, f);
    }
    return std::fclose(f) == 0;
}

uint64_t decodeAll(ravik_dev_t &dev, const Recorded &r) {
    uint64_t h = 1469598103934665603ull;
    std::vector<float> img(kPixels);
    for (size_t i = 0; i < r.raw.size(); ++i) {
        const int src = int(r.info[i].frame_size);
        int n =
            ravik_frame_get_distance(&dev, img.data(), kPixels, r.raw[i].data(), src, &r.info[i]);
        h = fnv(h, &n, sizeof n);
        h = fnv(h, img.data(), img.size() * sizeof(float));
        n = ravik_frame_get_gray(&dev, img.data(), kPixels, r.raw[i].data(), src, &r.info[i]);
        h = fnv(h, &n, sizeof n);
        h = fnv(h, img.data(), img.size() * sizeof(float));
    }
    return h;
}

struct Case {
    const char *name;
    std::function<void(ravik_dev_t &)> apply;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"default", [](ravik_dev_t &) {}},
        {"lens", [](ravik_dev_t &d) { ravik_filter_enable(&d, 0, nullptr, 0); }},
        {"min_amplitude_200",
         [](ravik_dev_t &d) {
             uint32_t a = 200;
             ravik_filter_enable(&d, 4, &a, sizeof a);
         }},
        {"no_min_amplitude", [](ravik_dev_t &d) { ravik_filter_disable(&d, 4); }},
        {"drnu_off", [](ravik_dev_t &) { apiCorrectDRNU(0); }},
        {"drnu_mode1", [](ravik_dev_t &) { apiCorrectDRNU(1); }},
        {"temperature_off", [](ravik_dev_t &) { apiCorrectTemperature(0); }},
        {"ambient_light", [](ravik_dev_t &) { apiCorrectAmbientLight(1); }},
        {"offset_10cm", [](ravik_dev_t &) { apiSetOffset(10, kAddr); }},
        {"average_4", [](ravik_dev_t &) { apiSetImageAveraging(4); }},
        {"spatial_1", [](ravik_dev_t &) { apiSetImageProcessing(1); }},
        {"spatial_2", [](ravik_dev_t &) { apiSetImageProcessing(2); }},
        {"difference_50", [](ravik_dev_t &) { apiSetImageDifferenceThreshold(50); }},
        {"kalman_1", [](ravik_dev_t &) { apiEnableKalman(1); }},
        {"kalman_2", [](ravik_dev_t &) { apiEnableKalman(2); }},
        {"kalman_3", [](ravik_dev_t &) { apiEnableKalman(3); }},
        {"adc_overflow_off", [](ravik_dev_t &) { apiEnableAdcOverflow(0); }},
        {"saturation_on", [](ravik_dev_t &) { apiEnableSaturation(1); }},
        {"hysteresis_40", [](ravik_dev_t &) { apiSetHysteresis(40); }},
        {"sum_check_on", [](ravik_dev_t &) { apiEnableAddArgThreshold(1); }},
        {"kalman_2_average_2_spatial_1",
         [](ravik_dev_t &) {
             apiEnableKalman(2);
             apiSetImageAveraging(2);
             apiSetImageProcessing(1);
         }},
    };
    return c;
}

// Runs one case in this process: one open per thread count, from the library's start state.
int runCase(const Case &c, const std::string &frames) {
    Testbed tb;
    tb.add_camera(camera());
    Recorded rec;
    const bool have = readFrames(frames, rec);
    for (int threads : {1, 4}) {
        ravik_calc_threads_cfg(threads);
        ravik_dev_t dev{};
        if (ravik_dev_open(&dev) != &dev) return 1;
        if (!have && rec.raw.empty() && !recordFrames(dev, frames, rec)) {
            std::fprintf(stderr, "could not record frames\n");
            ravik_dev_close(&dev);
            return 1;
        }
        c.apply(dev);
        std::printf("%-30s threads %d  %016llx\n", c.name, threads,
                    static_cast<unsigned long long>(decodeAll(dev, rec)));
        std::fflush(stdout);
        ravik_dev_close(&dev);
    }
    return 0;
}

// Runs every case in a child process of its own.
int runAll(const char *self, const char *frames) {
    int rc = 0;
    for (const Case &c : cases()) {
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            execl(self, self, frames, c.name, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FRAMES.bin [CASE]\n", argv[0]);
        return 2;
    }
    if (!reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "%s needs umockdev-wrapper (package umockdev)\n", argv[0]);
        return 1;
    }
    const std::string frames = std::filesystem::absolute(argv[1]).string();
    if (argc < 3) return runAll("/proc/self/exe", frames.c_str());
    const Case *chosen = nullptr;
    for (const Case &c : cases())
        if (std::strcmp(c.name, argv[2]) == 0) chosen = &c;
    if (!chosen) {
        std::fprintf(stderr, "no case %s\n", argv[2]);
        return 2;
    }
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    const auto home = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-digest-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::current_path(tmpl);
    const int rc = runCase(*chosen, frames);
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    return rc;
}

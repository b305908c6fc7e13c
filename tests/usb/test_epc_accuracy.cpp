// Depth accuracy through the public interface against the virtual camera's ground truth: a flat
// wall seen by a sensor with a delay, per-pixel offsets and a chip 10 units warmer than at its
// factory calibration, at 12 MHz and at 24 MHz. With the calibration the camera stores, the
// decoded distances come back to the wall within the resolution of the 12-bit samples and the
// arctangent table; without it the offsets and the drift show. Noise in the scene shows up as
// its own spread. The calibration arrives the way it does for a user: the open fetches the
// camera's package, which holds a set for each frequency.
//
// At 24 MHz the period spans 6.245 m: a wall beyond it decodes where its phase wraps to, and
// the calibrated span (0.295 m to 6.095 m in steps of 200 mm) covers nearly all of it.
//
// The per-pixel limit is the quantisation: sample rounding (up to ~0.8 mm at this amplitude),
// the arctangent table's steps (up to ~0.7 mm) and the rounding of the corrected code. The mean
// stays well inside a millimetre.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ravik/ravik_epc_api.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr uint32_t kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kChipAddress = 32;
constexpr double kBoxM = 0.295;

// A modulation frequency: its index in the chip's table, its period in metres and the span its
// calibration covers, 30 images from the box on.
struct Frequency {
    int index;
    double range_m;
    double last_calibrated_m;
};
constexpr Frequency k12MHz{1, 149896229.0 / 12e6, kBoxM + 29 * 0.2982};
constexpr Frequency k24MHz{0, 149896229.0 / 24e6, kBoxM + 29 * 0.2};

struct AccuracyCase {
    const char *name;
    double distance_m;
    bool calibrated;
    double noise_m;
    Frequency freq = k12MHz;
};

// Names the case in test listings.
std::ostream &operator<<(std::ostream &os, const AccuracyCase &c) {
    return os << c.name;
}

struct Errors {
    std::vector<double> e;  // decoded - truth per valid pixel, metres
    size_t markers = 0;
    double mean() const {
        double s = 0;
        for (double v : e) s += v;
        return e.empty() ? 0 : s / double(e.size());
    }
    double spread() const {
        const double m = mean();
        double s = 0;
        for (double v : e) s += (v - m) * (v - m);
        return e.empty() ? 0 : std::sqrt(s / double(e.size()));
    }
    double quantile(double q) const {
        std::vector<double> a;
        for (double v : e) a.push_back(std::fabs(v));
        if (a.empty()) return 0;
        std::sort(a.begin(), a.end());
        return a[std::min(a.size() - 1, size_t(q * double(a.size())))];
    }
    double within(double limit, double centre = 0) const {
        size_t n = 0;
        for (double v : e) n += std::fabs(v - centre) <= limit;
        return e.empty() ? 0 : double(n) / double(e.size());
    }
};

// The library works with the period rounded down to whole millimetres (the calibration step in
// phase units) and whole centimetres (the box offset it adds): at 24 MHz 6245 mm and 624 cm for
// 6245.7 mm, four times the relative rounding of 12 MHz. A calibrated wall at distance d
// (within the period) then decodes this much too far: 0.2 mm at the box, 0.8 mm at 6 m.
double roundingBias(const Frequency &f, double d) {
    const double range_mm = f.range_m * 1000;
    const double rmm = std::floor(range_mm), rcm = std::floor(f.range_m * 100);
    const double box_offset = std::trunc(885000.0 / rcm), box_phase = kBoxM / f.range_m * 30000;
    return (box_offset - box_phase) / 30000 * f.range_m + (d - kBoxM) * (range_mm - rmm) / rmm;
}

class EpcAccuracy : public UsbTest, public ::testing::WithParamInterface<AccuracyCase> {
  protected:
    static CameraConfig sensor(const AccuracyCase &c) {
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        // Noisy frames are rendered afresh, which takes a while on a busy machine or under a
        // sanitizer: a low rate keeps the camera from rendering all the time (an unpaced
        // camera streams as fast as the host's transfers take frames, and these are dropped).
        cfg.stream.fps = c.noise_m > 0 ? 5 : 15;
        cfg.epc.pixel_offset_spread = 300;  // +-12 cm of non-uniformity
        cfg.epc.calib_temperature = 361;
        cfg.epc.temperature = 371;
        cfg.epc.calibration = c.calibrated;
        Scene s = Scene::plane(c.distance_m, 0.9);
        s.with_noise(c.noise_m);
        cfg.scene = s;
        return cfg;
    }

    // Decodes `frames` frames and compares each pixel with the scene.
    Errors measure(const AccuracyCase &c, int frames) {
        Errors out;
        Camera &cam = add_camera(sensor(c));
        // A calibrated camera stores its package; the open fetches and unpacks it.
        if (!open_first()) return out;
        EXPECT_EQ(std::filesystem::exists(cam.epc_image_file()), c.calibrated);
        // Before the capture starts, so that every frame is taken at this frequency.
        if (c.freq.index != k12MHz.index) {
            EXPECT_EQ(apiSetModulationFrequency(c.freq.index, kChipAddress), 0);
        }
        EXPECT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 10 * kFrameBytes));
        EXPECT_TRUE(ravik_cap_start(&dev));
        std::vector<uint8_t> raw(kFrameBytes);
        std::vector<float> d(kPixels);
        for (int f = 0; f < frames; ++f) {
            ravik_frame_info_t info{};
            if (ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) != 1) break;
            EXPECT_EQ(ravik_frame_get_distance(&dev, d.data(), int(kPixels), raw.data(),
                                               int(info.frame_size), &info),
                      int(kPixels));
            for (uint32_t p = 0; p < kPixels; ++p) {
                if (!(d[p] > 0.0f && d[p] < 60.0f)) {
                    ++out.markers;
                    continue;
                }
                out.e.push_back(double(d[p]) - cam.expected_distance(int(p % 320), int(p / 320)));
            }
        }
        ravik_cap_stop(&dev);
        return out;
    }
};

TEST_P(EpcAccuracy, FlatWall) {
    const AccuracyCase c = GetParam();
    const Errors e = measure(c, c.noise_m > 0 ? 4 : 1);
    const double mm = 1000;
    RecordProperty("mean_mm", std::to_string(e.mean() * mm));
    RecordProperty("p99_mm", std::to_string(e.quantile(0.99) * mm));
    RecordProperty("spread_mm", std::to_string(e.spread() * mm));

    // Where the wall's phase lands within the period.
    const double wrapped = std::fmod(c.distance_m, c.freq.range_m);
    if (c.calibrated && (wrapped > c.freq.last_calibrated_m || wrapped < kBoxM)) {
        // Outside the calibrated span every pixel is reported as such, none as a distance.
        EXPECT_TRUE(e.e.empty()) << e.e.size() << " pixels decoded";
        EXPECT_EQ(e.markers, kPixels);
        return;
    }
    ASSERT_EQ(e.markers, 0u);
    if (c.noise_m > 0) {
        // The measured spread is the rendered noise.
        EXPECT_NEAR(e.spread(), c.noise_m, 0.2 * c.noise_m);
        EXPECT_LT(std::fabs(e.mean()), 0.001);
    } else if (c.calibrated) {
        // At 12 MHz the rounding of the period stays within 0.2 mm and the limits hold around
        // the truth; at 24 MHz they hold around the bias it leaves.
        const double centre = c.freq.index == k24MHz.index ? roundingBias(c.freq, wrapped) : 0.0;
        RecordProperty("rounding_bias_mm", std::to_string(centre * mm));
        EXPECT_LT(std::fabs(e.mean() - centre), 0.0006);
        EXPECT_LT(e.quantile(0.99), 0.0015);
        EXPECT_LT(e.quantile(1.0), 0.0022);
        EXPECT_GT(e.within(0.001, centre), 0.88);
    } else {
        // Uncalibrated: the drift (10 units x 1.7 mm) and the +-12 cm of pixel offsets.
        EXPECT_NEAR(e.mean(), 0.017, 0.002);
        EXPECT_GT(e.quantile(0.99), 0.1);
        EXPECT_GT(e.spread(), 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Distances, EpcAccuracy,
    ::testing::Values(AccuracyCase{"cal_0m5", 0.5, true, 0}, AccuracyCase{"cal_1m", 1, true, 0},
                      AccuracyCase{"cal_2m", 2, true, 0}, AccuracyCase{"cal_4m", 4, true, 0},
                      AccuracyCase{"cal_8m", 8, true, 0}, AccuracyCase{"cal_12m", 12, true, 0},
                      AccuracyCase{"uncal_0m5", 0.5, false, 0},
                      AccuracyCase{"uncal_2m", 2, false, 0}, AccuracyCase{"uncal_8m", 8, false, 0},
                      AccuracyCase{"uncal_12m", 12, false, 0},
                      AccuracyCase{"cal_2m_noise_5mm", 2, true, 0.005},
                      AccuracyCase{"cal_2m_noise_20mm", 2, true, 0.02},
                      AccuracyCase{"cal_0m5_24mhz", 0.5, true, 0, k24MHz},
                      AccuracyCase{"cal_1m_24mhz", 1, true, 0, k24MHz},
                      AccuracyCase{"cal_2m_24mhz", 2, true, 0, k24MHz},
                      AccuracyCase{"cal_4m_24mhz", 4, true, 0, k24MHz},
                      AccuracyCase{"cal_6m_24mhz", 6, true, 0, k24MHz},
                      // Past the calibrated span, and past the period where the phase wraps
                      // below the box.
                      AccuracyCase{"cal_6m15_24mhz", 6.15, true, 0, k24MHz},
                      AccuracyCase{"cal_6m4_24mhz", 6.4, true, 0, k24MHz},
                      // One period on: the wall decodes where its phase wraps to (0.755 m).
                      AccuracyCase{"cal_7m_24mhz", 7, true, 0, k24MHz},
                      AccuracyCase{"cal_2m_noise_5mm_24mhz", 2, true, 0.005, k24MHz}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usb_test

// A camera switched to 24 MHz through the facade, through the real libusb: its calibration set
// for that frequency is loaded from the files its package unpacked, and a reload of the pixel
// calibration keeps the frequency; without that set's files the switch names them once and the
// camera decodes as with DRNU off, never through images it does not have; back at 12 MHz it is
// calibrated again.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ravik/ravik_epc_api.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kChipAddress = 32;
constexpr int k24MHz = 0, k12MHz = 1;  // indices of the chip's frequency table

struct Wall {
    size_t markers = 0;
    double mean = 0, spread = 0, p99 = 0;  // error against the truth, metres
};

Wall wallOf(const std::vector<float> &d, const Camera &cam) {
    Wall w;
    std::vector<double> err;
    for (int p = 0; p < kPixels; ++p) {
        const float v = d[size_t(p)];
        if (!(v > 0.0f && v < 60.0f)) {
            ++w.markers;
            continue;
        }
        err.push_back(double(v) - cam.expected_distance(p % 320, p / 320));
    }
    if (err.empty()) return w;
    for (double e : err) w.mean += e / double(err.size());
    for (double e : err) w.spread += (e - w.mean) * (e - w.mean) / double(err.size());
    w.spread = std::sqrt(w.spread);
    for (double &e : err) e = std::fabs(e);
    std::sort(err.begin(), err.end());
    w.p99 = err[size_t(0.99 * double(err.size() - 1))];
    return w;
}

class EpcFrequency : public UsbTest {
  protected:
    // A wall at 1.5 m, per-pixel offsets, the chip 10 units warmer than at calibration; the
    // package holds the 24 MHz set unless told otherwise.
    Camera &plug(bool with24MHz, double spread = 300) {
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cfg.stream.fps = 15;
        cfg.epc.pixel_offset_spread = spread;
        cfg.epc.calib_temperature = 361;
        cfg.epc.temperature = 371;
        cfg.epc.calib_24mhz = with24MHz;
        cfg.scene = Scene::plane(1.5, 0.9);
        return add_camera(cfg);
    }

    // The capture stops for the switch, so that every frame decoded after it is taken at the
    // new frequency.
    void switchTo(int index) {
        ravik_cap_stop(&dev);
        ASSERT_EQ(apiSetModulationFrequency(index, kChipAddress), 0);
        ASSERT_TRUE(ravik_cap_start(&dev));
    }

    bool decode(std::vector<float> &d) {
        std::vector<uint8_t> raw(kFrameBytes);
        ravik_frame_info_t info{};
        if (ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) != 1) return false;
        d.assign(kPixels, 0.0f);
        return ravik_frame_get_distance(&dev, d.data(), kPixels, raw.data(), int(info.frame_size),
                                        &info) == kPixels;
    }

    void openAndStart() {
        ASSERT_NE(open_first(), nullptr);
        ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes));
        ASSERT_TRUE(ravik_cap_start(&dev));
    }
};

void expectCalibrated(const Wall &w, const std::string &who) {
    EXPECT_EQ(w.markers, 0u) << who;
    EXPECT_LT(std::fabs(w.mean), 0.0006) << who;
    EXPECT_LT(w.p99, 0.0015) << who;
}

TEST_F(EpcFrequency, SwitchLoadsTheSetOfTheFrequencyAndAReloadKeepsIt) {
    Camera &cam = plug(true);
    openAndStart();
    EXPECT_TRUE(std::filesystem::exists(cam.epc_image_file(0)));
    EXPECT_TRUE(std::filesystem::exists(cam.epc_param_file(0)));
    std::vector<float> d;
    switchTo(k24MHz);
    ASSERT_TRUE(decode(d));
    expectCalibrated(wallOf(d, cam), "24 MHz");
    EXPECT_TRUE(log_has("[calibrationLoadDistanceImages] " + cam.epc_image_file(0)));
    // The pixel calibration reloaded at 24 MHz: files read again, frequency kept.
    uint8_t reload = 2;
    ASSERT_EQ(ravik_filter_enable(&dev, 1, &reload, 1), 1);
    ASSERT_TRUE(decode(d));
    expectCalibrated(wallOf(d, cam), "24 MHz after the reload");
    switchTo(k12MHz);
    ASSERT_TRUE(decode(d));
    expectCalibrated(wallOf(d, cam), "back at 12 MHz");
    EXPECT_FALSE(log_has("not loaded, missing"));
}

TEST_F(EpcFrequency, MissingSetIsNamedOnceAndDecodesAsWithDrnuOff) {
    // No pixel offsets: without DRNU the wall stays flat, off by what the 12 MHz constants leave.
    Camera &cam = plug(false, 0);
    openAndStart();
    ASSERT_FALSE(std::filesystem::exists(cam.epc_image_file(0)));
    std::vector<float> d;
    ASSERT_TRUE(decode(d));
    expectCalibrated(wallOf(d, cam), "12 MHz");

    const std::string named =
        "calibration set 0 for 24000 kHz not loaded, missing: " + cam.epc_image_file(0) + " " +
        cam.epc_param_file(0);
    switchTo(k24MHz);
    EXPECT_EQ(log_count(named), 1u) << log_text();
    std::vector<float> fallback;
    ASSERT_TRUE(decode(fallback));
    const Wall w = wallOf(fallback, cam);
    // Every pixel a distance, the wall flat: no value came from images of zeros.
    EXPECT_EQ(w.markers, 0u);
    EXPECT_LT(w.spread, 0.001);
    EXPECT_GT(std::fabs(w.mean), 0.1);  // uncorrected: the sensor's delay shows
    // The same image as with DRNU switched off.
    ASSERT_EQ(apiCorrectDRNU(0), 0);
    ASSERT_TRUE(decode(d));
    EXPECT_EQ(d, fallback);
    // Mode 2 switched on again at this frequency finds no set either, and says nothing more.
    ASSERT_EQ(apiCorrectDRNU(2), 2);
    ASSERT_TRUE(decode(d));
    EXPECT_EQ(d, fallback);

    switchTo(k12MHz);
    ASSERT_TRUE(decode(d));
    expectCalibrated(wallOf(d, cam), "back at 12 MHz");
    switchTo(k24MHz);
    ASSERT_TRUE(decode(d));
    EXPECT_EQ(d, fallback);
    EXPECT_EQ(log_count(named), 1u);
}

TEST_F(EpcFrequency, SlowerFrequenciesHaveNoSetAndSayItOnce) {
    Camera &cam = plug(true, 0);
    openAndStart();
    for (int index : {2, 3, 2}) {
        switchTo(index);
        std::vector<float> d;
        ASSERT_TRUE(decode(d));
        const Wall w = wallOf(d, cam);
        EXPECT_EQ(w.markers, 0u) << index;
        EXPECT_LT(w.spread, 0.005) << index;
    }
    EXPECT_EQ(log_count("no calibration set for"), 1u);
}

}  // namespace
}  // namespace usb_test

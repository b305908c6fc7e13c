// EPC cameras end to end through the real libusb: open (attach and start-up), capture through
// the ring of transfers, the driver's frame records, decoding into distance, gray and point
// clouds, the driver's filters, and frames the driver must refuse or cannot decode.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculation.h"
#include "driver/epc/config.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "ravik/ravik_epc_api.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr uint32_t kW = 320, kH = 240, kPixels = kW * kH;
constexpr uint32_t kFrameBytes = kPixels * 8;  // four DCS planes of 16-bit samples

bool isMarker(float v) {
    return v >= 65.2f;
}

class EpcCapture : public UsbTest {
  protected:
    // An EPC660 camera with the sensor delay the attach's default offset undoes, no pixel
    // offsets and the chip at its calibration temperature: uncalibrated frames decode to the
    // scene.
    static CameraConfig epcConfig(const char *product = "RVK-E1-0001") {
        CameraConfig cfg = default_config();
        cfg.product = product;
        cfg.stream.fps = 60;
        cfg.scene = Scene::plane(2.0, 0.8);
        cfg.epc.calibration = false;
        return cfg;
    }
    // A new bus for the next case of a table (the previous camera closed).
    void freshBus() {
        if (dev.lldev) ravik_dev_close(&dev);
        memset(&dev, 0, sizeof dev);
        tb.reset();
        tb = std::make_unique<Testbed>();
    }
    Camera &openCamera(CameraConfig cfg) {
        Camera &c = add_camera(std::move(cfg));
        EXPECT_TRUE(open_first());
        EXPECT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 20 * kFrameBytes));
        return c;
    }
    // Starts a capture and fetches one frame into raw; the record into info.
    bool grab(std::vector<uint8_t> &raw, ravik_frame_info_t &info) {
        raw.assign(kFrameBytes * 2, 0);
        if (!ravik_cap_is_ongoing(&dev) && !ravik_cap_start(&dev)) return false;
        const int n = ravik_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &info);
        return n == 1;
    }
    std::vector<float> distance(const std::vector<uint8_t> &raw, const ravik_frame_info_t &info,
                                int *n) {
        std::vector<float> d(kPixels, -1.0f);
        *n = ravik_frame_get_distance(&dev, d.data(), int(d.size()), raw.data(),
                                      int(info.frame_size), &info);
        return d;
    }
    std::vector<float> gray(const std::vector<uint8_t> &raw, const ravik_frame_info_t &info,
                            int *n) {
        std::vector<float> g(kPixels, -1.0f);
        *n = ravik_frame_get_gray(&dev, g.data(), int(g.size()), raw.data(), int(info.frame_size),
                                  &info);
        return g;
    }
};

// ---- open and frame records ---------------------------------------------------------------

TEST_F(EpcCapture, BothProductCodesOpenAnEpc660) {
    for (const char *product : {"RVK-E1-0001", "RVK-E2-0001"}) {
        SCOPED_TRACE(product);
        freshBus();
        Camera &cam = openCamera(epcConfig(product));
        EXPECT_EQ(cam.frame_bytes(), kFrameBytes);
        EXPECT_EQ(epc::configGetPartType(), 2);
        EXPECT_EQ(epc::pruGetExpectedBytes(), int(kFrameBytes));
        EXPECT_EQ(epc::pipe().bridge.dev, &dev);
        std::vector<uint8_t> raw;
        ravik_frame_info_t info{};
        ASSERT_TRUE(grab(raw, info));
        EXPECT_EQ(info.frame_size, kFrameBytes);
        EXPECT_EQ(info.width, kW);
        EXPECT_EQ(info.height, kH);
        EXPECT_EQ(info.pixel_bytes, 8);
        EXPECT_EQ(info.frame_format, 2);
        ravik_cap_stop(&dev);
        ravik_dev_close(&dev);
        EXPECT_EQ(epc::pipe().bridge.dev, nullptr);  // detached at close
        memset(&dev, 0, sizeof dev);
    }
}

TEST_F(EpcCapture, SeveralFramesInOneFetchComeBackToBackInOrder) {
    CameraConfig cfg = epcConfig();
    Scene s = Scene::plane(2.0, 0.8);
    s.with_noise(0.01);  // every frame differs
    s.seed = 42;
    cfg.scene = s;
    cfg.stream.fps = 0;  // each noisy frame is rendered afresh, as the host takes them
    Camera twin(cfg);    // off the bus: renders the same frames in the same order
    openCamera(cfg);
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(3 * kFrameBytes + 64, 0xEE);
    ravik_frame_info_t first{};
    ASSERT_EQ(ravik_cap_get_frames(&dev, 3, buf.data(), 3 * kFrameBytes, &first), 3);
    EXPECT_EQ(first.frame_idx, 0);
    EXPECT_EQ(first.frame_size, kFrameBytes);
    for (uint32_t k = 0; k < 3; ++k) {
        const std::vector<uint8_t> want = twin.render_frame(uint16_t(k));
        ASSERT_EQ(want.size(), kFrameBytes);
        EXPECT_EQ(memcmp(buf.data() + k * kFrameBytes, want.data(), kFrameBytes), 0)
            << "frame " << k;
    }
    EXPECT_EQ(buf[3 * kFrameBytes], 0xEE);
    // One frame per fetch: each with its own record, in order.
    for (uint16_t k = 3; k < 6; ++k) {
        ravik_frame_info_t info{};
        ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), 1);
        EXPECT_EQ(info.frame_idx, k);
        EXPECT_EQ(info.frame_size, kFrameBytes);
        EXPECT_EQ(memcmp(buf.data(), twin.render_frame(k).data(), kFrameBytes), 0) << k;
    }
    EXPECT_EQ(stream_state(&dev).frames_dropped, 0u);
}

TEST_F(EpcCapture, FrameTemperatureReachesThePipelineWhenTheFrameIsTaken) {
    CameraConfig cfg = epcConfig();
    cfg.stream.sensor_words = {400, 402, 398, 404};
    openCamera(cfg);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), 401);
}

// ---- decoding -----------------------------------------------------------------------------------

TEST_F(EpcCapture, ScenesDecodeToTheirDistancesAndAmplitudes) {
    struct Case {
        const char *name;
        Scene scene;
        double tolerance_m;
    };
    const Case cases[] = {
        {"plane at 0.5 m", Scene::plane(0.5, 0.8), 0.003},
        {"plane at 7 m", Scene::plane(7.0, 0.8), 0.003},
        {"tilted wall", Scene::tilted_wall(2.5, 35.0, 0.7), 0.003},
        {"box on a floor", Scene::box_on_floor(0.8, 1.5, 0.5, 4.0), 0.003},
        {"ambient light", Scene::plane(3.0, 0.6).with_ambient(0.4), 0.003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshBus();
        CameraConfig cfg = epcConfig();
        cfg.scene = c.scene;
        Camera &cam = openCamera(cfg);
        std::vector<uint8_t> raw;
        ravik_frame_info_t info{};
        ASSERT_TRUE(grab(raw, info));
        int n = 0, ng = 0;
        const std::vector<float> d = distance(raw, info, &n);
        const std::vector<float> g = gray(raw, info, &ng);
        ASSERT_EQ(n, int(kPixels));
        ASSERT_EQ(ng, int(kPixels));
        double worst = 0;
        for (uint32_t p = 0; p < kPixels; p += 7) {
            const int x = int(p % kW), y = int(p / kW);
            const double truth = cam.expected_distance(x, y);
            ASSERT_FALSE(isMarker(d[p])) << x << "," << y;
            worst = std::max(worst, std::fabs(d[p] - truth));
            const double amp = c.scene.reflectivity(x, y, int(kW), int(kH)) * 2000;
            ASSERT_NEAR(g[p], amp, 3.0) << x << "," << y;
        }
        EXPECT_LT(worst, c.tolerance_m);
        ravik_cap_stop(&dev);
        ravik_dev_close(&dev);
        memset(&dev, 0, sizeof dev);
    }
}

TEST_F(EpcCapture, TemporalAverageStartsAtTheFirstFrame) {
    openCamera(epcConfig());
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    int n = 0;
    const std::vector<float> plain = distance(raw, info, &n);
    ASSERT_EQ(n, int(kPixels));
    ASSERT_EQ(apiSetImageAveraging(3), 3);
    // The same frame again and again: its average is the frame itself from the first on.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(distance(raw, info, &n), plain);
    }
    apiSetImageAveraging(1);
}

TEST_F(EpcCapture, DarkAndGlareRegionsBecomeMarkersOnceAMinimumAmplitudeIsSet) {
    CameraConfig cfg = epcConfig();
    cfg.scene = Scene::dark_and_bright(2.0, 0.5);
    openCamera(cfg);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    const int dark = 120 * kW + 10, glare = 120 * kW + 160, normal = 40 * kW + 250;
    int n = 0;
    // The driver's minimum amplitude starts at 0: even a black pixel passes the test.
    std::vector<float> d = distance(raw, info, &n);
    ASSERT_EQ(n, int(kPixels));
    EXPECT_FALSE(isMarker(d[dark]));
    EXPECT_NEAR(d[glare], 65.5, 1e-4);  // samples at the ADC's limits
    EXPECT_NEAR(d[normal], 2.0, 0.003);

    uint32_t min_amp = 100;
    EXPECT_EQ(ravik_filter_enable(&dev, 4, &min_amp, sizeof min_amp), 1);
    d = distance(raw, info, &n);
    EXPECT_NEAR(d[dark], 65.3, 1e-4);
    EXPECT_NEAR(d[glare], 65.5, 1e-4);
    EXPECT_NEAR(d[normal], 2.0, 0.003);
    EXPECT_EQ(epc::pruGetMinAmplitude(), 100);
    // Off: the last value applied stays in force.
    EXPECT_EQ(ravik_filter_disable(&dev, 4), 1);
    d = distance(raw, info, &n);
    EXPECT_NEAR(d[dark], 65.3, 1e-4);
    // A minimum above the scene's amplitude marks every pixel too dark.
    min_amp = 1500;
    EXPECT_EQ(ravik_filter_enable(&dev, 4, &min_amp, sizeof min_amp), 1);
    d = distance(raw, info, &n);
    EXPECT_NEAR(d[normal], 65.3, 1e-4);
    // Without its argument the filter is refused and nothing changes.
    EXPECT_EQ(ravik_filter_enable(&dev, 4, nullptr, 4), 0);
}

TEST_F(EpcCapture, LensUndistortionRemapsTheImageAndPointCloudsUseTheDriversLens) {
    CameraConfig cfg = epcConfig();
    cfg.scene = Scene::ramp(1.0, 3.0, 0.8);
    openCamera(cfg);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    int n = 0;
    const std::vector<float> plain = distance(raw, info, &n);
    ASSERT_EQ(n, int(kPixels));

    // Point cloud with the driver's lens: one point per valid pixel; at the principal point the
    // line of sight is the optical axis, so the whole distance is depth.
    std::vector<float> pcl(3 * kPixels);
    const int pts = ravik_frame_get_pcl(&dev, pcl.data(), int(pcl.size()), plain.data(),
                                        int(plain.size()), int(kW), int(kH), nullptr);
    EXPECT_EQ(pts, int(kPixels));
    const int centre = 110 * int(kW) + 162;  // nearest the lens's principal point (162.0, 110.05)
    const double fx = 319.331685, dx = 162 - 162.00372, dy = 110 - 110.054925;
    const double D = plain[size_t(centre)];
    EXPECT_NEAR(pcl[3 * size_t(centre) + 2], D, 1e-4);
    EXPECT_NEAR(pcl[3 * size_t(centre)], D * dx / fx, 1e-5);
    EXPECT_NEAR(pcl[3 * size_t(centre) + 1], D * dy / 319.25846, 1e-5);
    // A size the lens does not divide gives no points.
    EXPECT_EQ(ravik_frame_get_pcl(&dev, pcl.data(), int(pcl.size()), plain.data(),
                                  int(plain.size()), 300, 240, nullptr),
              0);

    ravik_lens_param_t raw_lens{};
    ASSERT_TRUE(ravik_frame_get_intrinsics(&dev, int(kW), int(kH), &raw_lens));
    EXPECT_EQ(raw_lens.k1, -0.27313);
    EXPECT_EQ(ravik_filter_enable(&dev, 0, nullptr, 0), 1);
    const std::vector<float> lens = distance(raw, info, &n);
    ASSERT_EQ(n, int(kPixels));
    EXPECT_NE(lens, plain);
    // Near the principal point the image hardly moves.
    EXPECT_NEAR(lens[size_t(centre)], plain[size_t(centre)], 0.02);
    // Undistorted images are an ideal pinhole's: no distortion, and a shorter focal length (the
    // straightened view reaches farther out than the raw matrix's); other sizes are not
    // undistorted and keep the lens.
    ravik_lens_param_t u{}, other{};
    ASSERT_TRUE(ravik_frame_get_intrinsics(&dev, int(kW), int(kH), &u));
    EXPECT_EQ(u.k1, 0.0);
    EXPECT_EQ(u.k2, 0.0);
    EXPECT_EQ(u.p1, 0.0);
    EXPECT_EQ(u.p2, 0.0);
    EXPECT_LT(u.fx, raw_lens.fx);
    EXPECT_NEAR(u.cx, kW / 2.0, 10);
    ASSERT_TRUE(ravik_frame_get_intrinsics(&dev, 640, 480, &other));
    EXPECT_EQ(other.k1, -0.27313);
    EXPECT_EQ(ravik_filter_disable(&dev, 0), 1);
    EXPECT_EQ(distance(raw, info, &n), plain);
    ASSERT_TRUE(ravik_frame_get_intrinsics(&dev, int(kW), int(kH), &u));
    EXPECT_EQ(u.k1, -0.27313);
}

TEST_F(EpcCapture, PixelCalibrationOptionTwoReinitialisesAndDecodingGoesOn) {
    openCamera(epcConfig());
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    ravik_cap_stop(&dev);
    uint8_t opt = 2;
    std::vector<float> before, after;
    int n = 0;
    before = distance(raw, info, &n);
    EXPECT_EQ(ravik_filter_enable(&dev, 1, &opt, 1), 1);
    EXPECT_EQ(epc::pruGetExpectedBytes(), int(kFrameBytes));  // geometry of the attach kept
    after = distance(raw, info, &n);
    ASSERT_EQ(n, int(kPixels));
    EXPECT_EQ(after, before);
    EXPECT_EQ(ravik_filter_disable(&dev, 1), 1);
    for (uint32_t id : {2u, 3u, 5u}) {
        EXPECT_EQ(ravik_filter_enable(&dev, id, &opt, 1), 1) << id;
        EXPECT_EQ(ravik_filter_disable(&dev, id), 1) << id;
    }
}

// ---- frames the driver refuses or cannot decode ----------------------------------------------

TEST_F(EpcCapture, FormatsDecodeAsTheirTableSays) {
    struct Case {
        const char *name;
        int format;
        uint32_t frame_bytes;
        bool distance_ok, gray_ok;
        const char *log;
    };
    const Case cases[] = {
        {"four dcs", 2, kFrameBytes, true, true, nullptr},
        {"gray only", 0, kFrameBytes / 2, false, true,
         "[_ravik_frame_get_float32] raw frame decode to 1 failed: -1"},
        {"calibration data", 171, kFrameBytes, false, false,
         "[epc_frame_decode] Calibration data frame,size:614400"},
        {"dual mgx", 1, kFrameBytes, false, false,
         "[_ravik_frame_get_float32] raw frame decode to 1 failed: -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshBus();
        CameraConfig cfg = epcConfig();
        cfg.stream.frame_format = c.format;
        Camera &cam = openCamera(cfg);
        EXPECT_EQ(cam.frame_bytes(), c.frame_bytes);
        std::vector<uint8_t> raw;
        ravik_frame_info_t info{};
        ASSERT_TRUE(grab(raw, info));
        EXPECT_EQ(info.frame_format, c.format);
        EXPECT_EQ(info.frame_size, c.frame_bytes);
        clear_log();
        int nd = 0, ng = 0;
        const std::vector<float> d = distance(raw, info, &nd);
        const std::vector<float> g = gray(raw, info, &ng);
        EXPECT_EQ(nd, c.distance_ok ? int(kPixels) : 0);
        EXPECT_EQ(ng, c.gray_ok ? int(kPixels) : 0);
        if (c.gray_ok) {
            EXPECT_NEAR(g[5000], 0.8 * 2000, 3.0);
        }
        if (c.distance_ok) {
            EXPECT_NEAR(d[5000], 2.0, 0.003);
        }
        if (c.log) {
            EXPECT_TRUE(log_has(c.log)) << log_text();
        }
        ravik_cap_stop(&dev);
        ravik_dev_close(&dev);
        memset(&dev, 0, sizeof dev);
    }
}

// An EPC635 camera: its chip's information memory names part type 4, so the pipeline takes
// its geometry (160 x 60 in one half), its 16-bit samples and its "epc635_" calibration files,
// and its calibrated distances are those of its wall.
TEST_F(EpcCapture, AnEpc635DecodesTheDistancesOfItsWall) {
    CameraConfig cfg = epcConfig("RVK-E2-0001");
    cfg.chip = ChipKind::epc635;
    cfg.epc.calibration = true;
    cfg.scene = Scene::plane(1.8, 0.9);
    Camera &cam = openCamera(cfg);
    EXPECT_EQ(epc::configGetPartType(), 4);
    EXPECT_EQ(epc::pruGetExpectedBytes(), 160 * 60 * 8);
    EXPECT_EQ(apiIsEnabledDRNUCorrection(), 1);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    ASSERT_EQ(info.frame_size, 160u * 60 * 8);
    std::vector<float> d(160 * 60, -1.0f);
    ASSERT_EQ(ravik_frame_get_distance(&dev, d.data(), int(d.size()), raw.data(),
                                       int(info.frame_size), &info),
              160 * 60);
    std::vector<double> err;
    for (int p = 0; p < 160 * 60; ++p) {
        ASSERT_FALSE(isMarker(d[size_t(p)])) << "pixel " << p << ": " << d[size_t(p)];
        err.push_back(std::fabs(double(d[size_t(p)]) - cam.expected_distance(p % 160, p / 160)));
    }
    std::sort(err.begin(), err.end());
    EXPECT_LT(err[err.size() / 2], 0.0006);
    EXPECT_LT(err[size_t(0.99 * double(err.size() - 1))], 0.0015);
}

TEST_F(EpcCapture, FramesOfAnotherSizeNeverDecodeIntoDistances) {
    // An EPC660 chip whose camera streams frames of 160 x 60: the frames have their own size,
    // the pipeline's geometry another.
    CameraConfig cfg = epcConfig("RVK-E2-0001");
    cfg.epc.width = 160;
    cfg.epc.height = 60;
    openCamera(cfg);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    ASSERT_TRUE(grab(raw, info));
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.height, 60u);
    EXPECT_EQ(info.frame_size, 160u * 60 * 8);
    std::vector<float> d(160 * 60, -1.0f);
    testing::internal::CaptureStdout();
    const int n = ravik_frame_get_distance(&dev, d.data(), int(d.size()), raw.data(),
                                           int(info.frame_size), &info);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 160 * 60);
    EXPECT_NE(out.find(" wrong frame size: expect 614400, get 76800\n"), std::string::npos) << out;
    for (float v : d) ASSERT_TRUE(isMarker(v) || v == 0.0f) << v;
    // A destination too small for the frame is refused.
    EXPECT_EQ(ravik_frame_get_distance(&dev, d.data(), 160 * 60 - 1, raw.data(),
                                       int(info.frame_size), &info),
              0);
    EXPECT_TRUE(log_has("[epc_frame_decode] wrong data len: src=76800, dst=38396"));
}

TEST_F(EpcCapture, FrameWhoseSizeIsNoWholeImageGetsAZeroedRecord) {
    CameraConfig cfg = epcConfig();
    cfg.stream.width = 7;  // 614400 bytes are no whole number of 7 x 240 pixels
    openCamera(cfg);
    std::vector<uint8_t> raw;
    ravik_frame_info_t info{};
    memset(&info, 0xA5, sizeof info);
    ASSERT_TRUE(grab(raw, info));
    EXPECT_EQ(info.frame_size, 0u);
    EXPECT_EQ(info.width, 0u);
    EXPECT_TRUE(log_has("[_cap_handle_rdy_data]  driver frame_get_info failed!"));
    int n = 0;
    distance(raw, info, &n);
    EXPECT_EQ(n, 0);
    // The raw bytes with a record of the real geometry still decode.
    ravik_frame_info_t real = info;
    real.frame_size = kFrameBytes;
    real.frame_format = 2;
    real.width = kW;
    real.height = kH;
    const std::vector<float> d = distance(raw, real, &n);
    EXPECT_EQ(n, int(kPixels));
    EXPECT_NEAR(d[100], 2.0, 0.003);
}

}  // namespace
}  // namespace usb_test

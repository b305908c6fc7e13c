// EPC cameras without calibration files on the host: the open fetches the stored package, the
// EPC driver finds its files afterwards and decodes with them.
#include <algorithm>
#include <cmath>

#include "driver/epc/corrections.h"
#include "support/calib_support.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

namespace fs = std::filesystem;

struct EpcCase {
    const char *label;
    const char *product;
};

void PrintTo(const EpcCase &c, std::ostream *os) {
    *os << c.product;
}

class EpcCalibPackage : public UsbTest, public ::testing::WithParamInterface<EpcCase> {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        // The corrections are library-wide: start each test with them off.
        epc::calculationSetEnableDRNU(0);
        epc::calculationSetEnableTemperature(0);
    }
    // Chips of their own wafer and id, so that each camera has its own calibration files.
    Camera &add(const EpcCase &c, int port = 3) {
        CameraConfig cfg = default_config();
        cfg.product = c.product;
        cfg.port = port;
        cfg.addr = 5 + port;
        cfg.chip_info = ChipInfo{3, uint16_t(100 + port), uint16_t(port)};
        cfg.stream.fps = 0;
        return add_camera(cfg);
    }
};

TEST_P(EpcCalibPackage, OpenUnpacksThePackageAndTheDriverTakesIt) {
    Camera &cam = add(GetParam());
    const std::vector<uint8_t> calib = cam.epc_calibration_entries()[0].data;
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_EQ(device_modes(cam), (std::vector<int>{9, 0}));
    EXPECT_EQ(cam.stats().captures_started, 1u);
    EXPECT_FALSE(log_has("Load calibration data failed"));
    const std::string img = dev.use_case[1].img_file, param = dev.use_case[1].param_file;
    EXPECT_EQ(img.rfind("epc660_images_drnu_W", 0), 0u) << img;
    EXPECT_EQ(param.rfind("epc660_drnu_param_W", 0), 0u) << param;
    EXPECT_EQ(file_bytes(param), std::vector<uint8_t>(calib.begin(), calib.begin() + 16));
    EXPECT_EQ(file_bytes(img), std::vector<uint8_t>(calib.begin() + 16, calib.end()));
    auto files = files_below(".");
    EXPECT_TRUE(files.count("config.txt"));
    EXPECT_TRUE(files.count("info.txt"));
    for (const char *gone : {"calibration.bin", "tmp.zip", "calib_and_param.bin"})
        EXPECT_FALSE(files.count(gone)) << gone;
    EXPECT_EQ(epc::calculationGetEnableDRNU(), 2);
    EXPECT_EQ(epc::calculationGetEnableTemperature(), 1);
}

TEST_P(EpcCalibPackage, SecondOpenFindsTheFilesAndFetchesNothing) {
    Camera &cam = add(GetParam());
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    ravik_dev_close(&dev);
    cam.clear_commands();
    epc::calculationSetEnableDRNU(0);
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(device_modes(cam).empty());
    EXPECT_EQ(cam.stats().captures_started, 1u);
    EXPECT_EQ(epc::calculationGetEnableDRNU(), 2);
}

INSTANTIATE_TEST_SUITE_P(Chips, EpcCalibPackage,
                         ::testing::Values(EpcCase{"E1", "RVK-E1-0001"},
                                           EpcCase{"E2", "RVK-E2-0001"}),
                         [](const auto &info) { return std::string(info.param.label); });

// The stored calibration undoes the sensor's per-pixel offsets and its temperature drift: the
// decoded distances match the scene, which they do not without the package.
TEST_F(EpcCalibPackage, FramesDecodeToTheSceneWithTheFetchedCalibration) {
    CameraConfig cfg = default_config();
    cfg.product = "RVK-E1-0001";
    cfg.stream.fps = 0;
    cfg.epc.pixel_offset_spread = 300;  // 12 cm of non-uniformity
    cfg.epc.temperature = 401;          // 40 units warmer than at calibration
    cfg.scene = Scene::plane(2.0, 0.6);
    Camera &cam = add_camera(cfg);
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    ASSERT_EQ(epc::calculationGetEnableDRNU(), 2);

    const uint32_t bytes = cam.frame_bytes();
    std::vector<uint8_t> raw(bytes);
    ravik_frame_info_t info{};
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 10 * 307200));
    ASSERT_TRUE(ravik_cap_snapshot(&dev, raw.data(), bytes, &info));
    std::vector<float> d(320 * 240);
    int n = ravik_frame_get_distance(&dev, d.data(), int(d.size()), raw.data(), int(bytes), &info);
    ASSERT_EQ(n, 320 * 240);
    int far_off = 0;
    for (float v : d) far_off += std::fabs(v - 2.0) > 0.03;
    EXPECT_LT(far_off, n / 100) << "pixels more than 3 cm off";
}

TEST_F(EpcCalibPackage, TwoCamerasNumberTheirEntriesOnFromTheFirst) {
    add(EpcCase{"E1", "RVK-E1-0001"}, 3);
    add(EpcCase{"E2", "RVK-E2-0002"}, 4);
    ravik_dev_t list[2] = {};
    ASSERT_EQ(ravik_dev_list(list, 2), 2);
    std::vector<int> numbers;
    for (ravik_dev_t &h : list) {
        clear_log();
        ASSERT_EQ(ravik_dev_open(&h), &h);
        const Camera &cam = h.usb_port == 3 ? tb->camera(0) : tb->camera(1);
        for (const std::string &name : {std::string("calib_and_param.bin"), std::string("info.txt"),
                                        cam.epc_param_file(0), cam.epc_image_file(0)}) {
            const std::string needle = "Extracted: .\\" + name + " (";
            std::string text = log_text();
            size_t at = text.find(needle);
            ASSERT_NE(at, std::string::npos) << name;
            numbers.push_back(std::stoi(text.substr(at + needle.size())));
            EXPECT_NE(text.find(" of 1)", at), std::string::npos);
        }
        ravik_dev_close(&h);
    }
    const int first = numbers[0];
    std::vector<int> consecutive(8);
    for (int k = 0; k < 8; ++k) consecutive[size_t(k)] = first + k;
    EXPECT_EQ(numbers, consecutive);
}

}  // namespace
}  // namespace usb_test

// The calibration folder chosen before open, through the real libusb: the package, both
// calibration sets and "config.txt" live there; the user's files are never replaced; damaged
// calibration files are fetched again; a folder that cannot be written is reported once.
#include <cstdio>
#include <filesystem>
#include <functional>

#include "ravik/ravik_epc_api.h"
#include "support/calib_support.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

namespace fs = std::filesystem;

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

constexpr int k24MHz = 0;  // index of the chip's frequency table
constexpr int kChipAddress = 32;
constexpr int kFrameBytes = 320 * 240 * 8;
constexpr int kPixels = 320 * 240;

class CalibDir : public UsbTest {
  protected:
    void TearDown() override {
        ravik_calib_dir_cfg(nullptr);
        ravik_calib_dir_per_camera_cfg(false);
        UsbTest::TearDown();
    }
    Camera &plug() {
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cfg.stream.fps = 15;
        cfg.epc.calib_24mhz = true;
        cfg.scene = Scene::plane(1.5, 0.9);
        return add_camera(cfg);
    }
    std::vector<float> decode() {
        std::vector<uint8_t> raw(kFrameBytes);
        ravik_frame_info_t info{};
        std::vector<float> d(kPixels, 0.0f);
        if (ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1)
            ravik_frame_get_distance(&dev, d.data(), kPixels, raw.data(), int(info.frame_size),
                                     &info);
        return d;
    }
};

TEST_F(CalibDir, EverythingLivesInTheChosenFolderAndTheSecondSetLoadsFromIt) {
    Camera &cam = plug();
    ASSERT_EQ(ravik_calib_dir_cfg("cache/cam"), 0);
    ASSERT_NE(open_first(), nullptr);
    EXPECT_EQ(cam.stats().captures_started, 1u);
    const auto cwd = files_below(".");
    for (const auto &f : cwd) EXPECT_EQ(f.rfind("cache", 0), 0u) << f;
    for (const std::string &f :
         {std::string("config.txt"), std::string("info.txt"), cam.epc_image_file(1),
          cam.epc_param_file(1), cam.epc_image_file(0), cam.epc_param_file(0)})
        EXPECT_TRUE(fs::is_regular_file("cache/cam/" + f)) << f;

    // A folder chosen after the open does not move this camera's files.
    ASSERT_EQ(ravik_calib_dir_cfg("elsewhere"), 0);
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 4 * kFrameBytes));
    ASSERT_EQ(apiSetModulationFrequency(k24MHz, kChipAddress), 0);
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<float> d = decode();
    EXPECT_TRUE(log_has("[calibrationLoadDistanceImages] cache/cam/" + cam.epc_image_file(0)));
    EXPECT_FALSE(log_has("not loaded, missing"));
    EXPECT_NEAR(d[size_t(120 * 320 + 160)], cam.expected_distance(160, 120), 0.005);
    EXPECT_FALSE(fs::exists("elsewhere"));
}

TEST_F(CalibDir, PerCameraFoldersAreNamedByProductAndSerial) {
    plug();
    ASSERT_EQ(ravik_calib_dir_cfg("cache"), 0);
    ravik_calib_dir_per_camera_cfg(true);
    ASSERT_NE(open_first(), nullptr);
    const std::string folder =
        std::string("cache/RVK-E1-0001-") + reinterpret_cast<const char *>(dev.serial) + "/";
    EXPECT_TRUE(fs::is_regular_file(folder + "config.txt")) << folder;
    EXPECT_EQ(std::string(dev.path), folder);
}

TEST_F(CalibDir, TheUsersFilesInTheWorkingFolderAreNeverReplaced) {
    plug();
    const std::vector<std::string> mine = {"info.txt", "calibration.bin", "tmp.zip",
                                           "calib_and_param.bin"};
    for (const auto &n : mine) ASSERT_TRUE(write_bytes(n, {'m', 'i', 'n', 'e'}));
    ASSERT_NE(open_first(), nullptr);
    for (const auto &n : mine) EXPECT_EQ(file_bytes(n), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_TRUE(fs::is_regular_file(dev.use_case[1].img_file));
}

struct DamageCase {
    const char *label;
    std::function<void(const std::string &)> damage;
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.label;
}

class CalibDamaged : public CalibDir, public ::testing::WithParamInterface<DamageCase> {};

// A damaged file makes the open fetch again; the file itself is the user's and stays.
TEST_P(CalibDamaged, CountsAsMissing) {
    Camera &cam = plug();
    GetParam().damage(cam.epc_image_file(1));
    ASSERT_NE(open_first(), nullptr);
    EXPECT_EQ(cam.stats().captures_started, 1u);
    EXPECT_TRUE(log_has(cam.epc_image_file(1) + " exists: kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CalibDamaged,
    ::testing::Values(DamageCase{"short_file",
                                 [](const std::string &n) {
                                     ASSERT_TRUE(write_bytes(n, std::vector<uint8_t>(1000, 1)));
                                 }},
                      DamageCase{"folder", [](const std::string &n) { fs::create_directory(n); }}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(CalibDir, AFolderThatCannotBeWrittenIsReportedOnce) {
    Camera &cam = plug();
    ASSERT_TRUE(write_bytes("plain", {'x'}));
    ASSERT_EQ(ravik_calib_dir_cfg("plain/cal"), 0);
    for (int k = 0; k < 2; ++k) {
        ASSERT_NE(open_first(), nullptr);
        ravik_dev_close(&dev);
    }
    EXPECT_EQ(log_count("calibration folder \"plain/cal\" cannot be written"), 1u);
    EXPECT_EQ(cam.stats().captures_started, 0u);
}

}  // namespace
}  // namespace usb_test

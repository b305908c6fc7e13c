// The calibration package step of the open, driven by a driver whose files are missing.
#include <atomic>

#include "rk_drv.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

std::atomic<int> g_calib_loads{0};

int missing_files(ravik_drv_t *, void *, int, int) {
    return -1;
}

int count_load(ravik_drv_t *, void *, int, int) {
    g_calib_loads++;
    return 0;
}

bool frame_info(ravik_drv_t *, ravik_frame_info_t *info, const rk_stream_finfo_t *fi) {
    *info = {};
    info->frame_size = fi->frame_size;
    return true;
}

const ravik_drv_op_t kMissingCalibOps = [] {
    // Value initialisation leaves the entries that are not set below null. The finished table is a
    // namespace constant because the registry keeps just a pointer to it.
    ravik_drv_op_t op{};
    op.frame_get_info = frame_info;
    op.calib_load = count_load;
    op.calib_save = missing_files;
    return op;
}();

// The "E1" registry slot serves a driver without calibration files for the test's duration.
class CalibStep : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        // Leaving here keeps saved_ null, which tells TearDown that the registry was not changed.
        if (IsSkipped()) return;
        saved_ = g_ravik_drivers[1].op;
        g_ravik_drivers[1].op = &kMissingCalibOps;
        g_calib_loads = 0;
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cfg.calibration_package = std::vector<uint8_t>(64, 1);
        cam = &add_camera(cfg);
    }
    void TearDown() override {
        UsbTest::TearDown();
        if (saved_) g_ravik_drivers[1].op = saved_;
    }

    // Device modes the host set, in order.
    std::vector<int> modes() const {
        std::vector<int> out;
        // A mode change is a write whose first payload byte is 0, with the mode in the third byte;
        // the size check comes before either byte is read.
        for (auto &c : cam->commands(0xC0, 3))
            if (c.write && c.payload.size() >= 3 && c.payload[0] == 0) out.push_back(c.payload[2]);
        return out;
    }

    Camera *cam = nullptr;
    const ravik_drv_op_t *saved_ = nullptr;
};

TEST_F(CalibStep, InvalidPackageLeavesModeZeroAndTheOpenSucceeds) {
    cam->faults().calib_invalid = true;
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_EQ(modes(), (std::vector<int>{9, 0}));
    EXPECT_EQ(cam->device_mode(), 0);
    EXPECT_EQ(cam->stats().captures_started, 0u);
    EXPECT_TRUE(log_has("[_load_calib_data] Calib data not valid: fsize:"));
    EXPECT_TRUE(log_has("[ravik_dev_open] Load calibration data failed"));
    EXPECT_EQ(g_calib_loads.load(), 0);
    uint32_t size = 0;
    ASSERT_TRUE(ravik_cap_get_frame_buffer(&dev, nullptr, &size));
    // The failed calibration step does not cut the open short: the default buffer of 40 * 307200 =
    // 12288000 bytes is still set up.
    EXPECT_EQ(size, 40u * 307200u);
}

TEST_F(CalibStep, RefusedDataModeTouchesTheModeNoMore) {
    cam->faults().refuse_data_mode = true;
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    // Mode 9 was refused, so there is no change to undo and no 0 follows.
    EXPECT_EQ(modes(), (std::vector<int>{9}));
    EXPECT_TRUE(log_has("[_load_calib_data]  set mode to DATA_UP failed!"));
    EXPECT_TRUE(log_has("Load calibration data failed"));
}

TEST_F(CalibStep, StoredPackageIsNotFetchedYetAndTheModeIsRestored) {
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_EQ(modes(), (std::vector<int>{9, 0}));
    EXPECT_TRUE(log_has("calibration package transfer is not supported"));
    EXPECT_TRUE(log_has("Load calibration data failed"));
    EXPECT_EQ(g_calib_loads.load(), 0);
    // The open must not start a capture in order to fetch the package.
    EXPECT_EQ(cam->stats().captures_started, 0u);
}

}  // namespace
}  // namespace usb_test

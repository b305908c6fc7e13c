// Every public call that reaches a device, run over and over on a second thread while the main
// thread closes the device: each call returns normally or with its refusal, and once the close
// is done it returns exactly its refusal. The thread sanitizer build sees the rest: a call that
// reads the private record, the driver or the handle's buffers after the close released them.
#include <climits>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ravik/ravik_data.h"
#include "ravik/ravik_epc_api.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "rk_log.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr int kRounds = 6;
constexpr uint32_t kFrameBytes = 320 * 240 * 4;

// What a call returned when it did not run: its documented failure on a closed device.
constexpr int kVoidCall = INT_MIN;  // the call returns nothing: returning is all there is

struct Buffers {
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrameBytes);
    std::vector<float> image = std::vector<float>(320 * 240, 1.0f);
    std::vector<float> cloud = std::vector<float>(320 * 240 * 4);
    ravik_frame_info_t info{kFrameBytes, 0, 0, 320, 240, 4, 0, 0};
    std::string file;
};

struct AdmissionCase {
    const char *name;
    int (*call)(ravik_dev_t *, Buffers &);
    int refused;
};

void on_frame(ravik_dev_t *, ravik_frame_t *) {}
bool on_error(ravik_dev_t *, int32_t, int32_t) {
    return true;
}

const AdmissionCase kCases[] = {
    {"reset", [](ravik_dev_t *d, Buffers &) { return int(ravik_dev_reset(d, 2)); }, 0},
    {"reg_batch_write",
     [](ravik_dev_t *d, Buffers &) {
         const uint32_t v[2] = {1, 2};
         return int(ravik_reg_batch_write(d, 2, 0, v, 2));
     },
     0},
    {"reg_batch_read",
     [](ravik_dev_t *d, Buffers &) {
         uint32_t v[4] = {};
         return int(ravik_reg_batch_read(d, 2, 0, v, 4));
     },
     0},
    {"param_batch_set",
     [](ravik_dev_t *d, Buffers &) {
         ravik_param_item_t item{};
         item.param_id = 60;
         item.param_val_len = 1;
         return int(ravik_param_batch_set(d, &item, 1));
     },
     0},
    {"param_batch_get",
     [](ravik_dev_t *d, Buffers &) {
         ravik_param_item_t item{};
         item.param_id = RAVIK_PARAM_PRODUCT;
         return int(ravik_param_batch_get(d, &item, 1));
     },
     0},
    {"cap_set_frame_buffer",
     [](ravik_dev_t *d, Buffers &) {
         return int(ravik_cap_set_frame_buffer(d, nullptr, 10 * RAVIK_FRAME_BUF_UNIT));
     },
     0},
    {"cap_get_frame_buffer",
     [](ravik_dev_t *d, Buffers &) {
         void *buf = nullptr;
         uint32_t size = 0;
         return int(ravik_cap_get_frame_buffer(d, &buf, &size));
     },
     0},
    {"cap_set_callback_on_frame_ready",
     [](ravik_dev_t *d, Buffers &) {
         ravik_cap_set_callback_on_frame_ready(d, on_frame);
         return kVoidCall;
     },
     kVoidCall},
    {"cap_set_callback_on_error",
     [](ravik_dev_t *d, Buffers &) {
         ravik_cap_set_callback_on_error(d, on_error);
         return kVoidCall;
     },
     kVoidCall},
    {"cap_is_ongoing", [](ravik_dev_t *d, Buffers &) { return int(ravik_cap_is_ongoing(d)); }, 0},
    {"cap_start_stop",
     [](ravik_dev_t *d, Buffers &) {
         const bool started = ravik_cap_start(d);
         return int(ravik_cap_stop(d) && started);
     },
     0},
    {"cap_set_timeout",
     [](ravik_dev_t *d, Buffers &) { return int(ravik_cap_set_timeout(d, 30000)); }, 0},
    {"cap_get_frames",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_cap_get_frames(d, 1, b.raw.data(), uint32_t(b.raw.size()), &b.info);
     },
     -1},
    {"cap_get_frame",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_cap_get_frame(d, b.raw.data(), uint32_t(b.raw.size()), &b.info);
     },
     -1},
    {"cap_snapshot",
     [](ravik_dev_t *d, Buffers &b) {
         return int(ravik_cap_snapshot(d, b.raw.data(), uint32_t(b.raw.size()), nullptr));
     },
     0},
    {"cap_wait", [](ravik_dev_t *d, Buffers &) { return int(ravik_cap_wait(d, 20)); }, 0},
    {"filter_enable",
     [](ravik_dev_t *d, Buffers &) { return ravik_filter_enable(d, 4, nullptr, 0); }, -1},
    {"filter_disable", [](ravik_dev_t *d, Buffers &) { return ravik_filter_disable(d, 4); }, -1},
    {"epc_select", [](ravik_dev_t *d, Buffers &) { return ravik_epc_select(d); }, -1},
    {"frame_get_distance",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_frame_get_distance(d, b.image.data(), int(b.image.size()), b.raw.data(),
                                         int(b.raw.size()), &b.info);
     },
     0},
    {"frame_get_gray",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_frame_get_gray(d, b.image.data(), int(b.image.size()), b.raw.data(),
                                     int(b.raw.size()), nullptr);
     },
     0},
    {"raw2dist",
     [](ravik_dev_t *, Buffers &b) {
         return ravik_raw2dist(b.image.data(), int(b.image.size()), b.raw.data(),
                               int(b.raw.size()));
     },
     0},
    {"frame_get_pcl_driver_lens",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_frame_get_pcl(d, b.cloud.data(), int(b.cloud.size()), b.image.data(),
                                    int(b.image.size()), 320, 240, nullptr);
     },
     0},
    {"frame_get_pcl_xyzd_driver_lens",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_frame_get_pcl_xyzd(d, b.cloud.data(), int(b.cloud.size()), b.image.data(),
                                         int(b.image.size()), 320, 240, 1, nullptr);
     },
     0},
    {"path_cfg", [](ravik_dev_t *d, Buffers &) { return ravik_path_cfg(d, "calib/here"); }, -1},
    {"data_upload",
     [](ravik_dev_t *d, Buffers &b) { return ravik_data_upload(d, 5, b.file.c_str()); }, -1},
    {"data_download_progress",
     [](ravik_dev_t *d, Buffers &b) {
         return ravik_data_download_progress(d, b.file.c_str(), 5, 2, nullptr, nullptr);
     },
     -1},
};

class CallAgainstClose : public UsbTest, public ::testing::WithParamInterface<AdmissionCase> {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_WRN, log_path.c_str());
        CameraConfig cfg = default_config();
        cfg.stream.fps = 10;
        cam = &add_camera(cfg);
        cam->set_flash_block(5, FlashBlock{1, 0x1000, std::vector<uint8_t>(2000, 0x5A)});
        bufs.file = (work_dir / "block.bin").string();
        std::ofstream(bufs.file, std::ios::binary) << std::string(3000, '\x3C');
    }

    Camera *cam = nullptr;
    Buffers bufs;
};

TEST_P(CallAgainstClose, ReturnsNormallyOrRefused) {
    const AdmissionCase &c = GetParam();
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(ravik_dev_open(&dev), &dev) << "round " << round;
        ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 4 * RAVIK_FRAME_BUF_UNIT));
        // Half the rounds cut the call during a capture, so that frames are there to take.
        if (round % 2 == 0) {
            ASSERT_TRUE(ravik_cap_start(&dev)) << "round " << round;
        }

        std::atomic<bool> closed{false};
        std::atomic<int> calls{0};
        int after_close = INT_MAX;
        std::thread other([&] {
            Buffers own = bufs;
            while (!closed.load()) {
                c.call(&dev, own);
                calls++;
            }
            after_close = c.call(&dev, own);
        });
        ASSERT_TRUE(wait_for([&] { return calls.load() > 0; }, std::chrono::seconds(10)));
        // A different moment of the call every round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3));
        ravik_dev_close(&dev);
        closed = true;
        other.join();
        EXPECT_EQ(dev.lldev, nullptr);
        EXPECT_EQ(after_close, c.refused) << "round " << round;
        EXPECT_FALSE(rk_dev_is_busy(&dev)) << "round " << round;
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallAgainstClose, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usb_test

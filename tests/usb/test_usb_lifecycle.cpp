// Closing a device, or resetting its USB interface, while another thread is inside a call on it.
//
// Each case runs one kind of call on a second thread, cuts it with ravik_dev_close or
// ravik_dev_reset(3) once it is under way, and checks: no crash (the sanitizer builds see
// use-after-free and leaks), the call returns with a failure, nothing is left in flight on the
// virtual bus, and the device opens (or, after the reset, answers) again. Twenty rounds each,
// with the cut at a different moment of the call every round.
#include <climits>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ravik/ravik_data.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "rk_log.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr int kRounds = 20;
// Every call below would run longer than the cut is given, unless the cut ends it.
constexpr int kBusyLimitMs = 20000;
constexpr auto kCutLimit = std::chrono::seconds(6);

enum class Cut { close, reset3 };

// What the cut call must have returned.
enum class Expect {
    failure,  // false, -1 or fewer frames than asked for
    any,      // returning at all is the point (a wait ends when the capture does)
};

struct CallCase {
    const char *name;
    bool capture;                          // a capture runs when the call starts
    void (*arm)(Camera &, ravik_dev_t *);  // faults and set-up, after the open
    int (*call)(ravik_dev_t *, const std::string &file);
    bool (*failed)(int result);
    Expect expect;
};

bool is_false(int r) {
    return r == 0;
}
bool is_minus_one(int r) {
    return r == -1;
}

void no_arm(Camera &, ravik_dev_t *) {}

std::atomic<int> g_frames{0};
void count_frame(ravik_dev_t *, ravik_frame_t *) {
    g_frames++;
}

const CallCase kCases[] = {
    {"register_read_batch", false, no_arm,
     [](ravik_dev_t *d, const std::string &) {
         static thread_local uint32_t v[4096];
         return int(ravik_reg_batch_read(d, 2, 0, v, 4096));
     },
     is_false, Expect::failure},
    {"parameter_read_batch", false,
     [](Camera &cam, ravik_dev_t *) {
         for (int id = 40; id < 100; ++id) cam.set_param(uint8_t(id), {uint8_t(id)});
     },
     [](ravik_dev_t *d, const std::string &) {
         std::vector<ravik_param_item_t> items(600);
         for (size_t i = 0; i < items.size(); ++i) items[i].param_id = 40 + int(i % 60);
         return int(ravik_param_batch_get(d, items.data(), int(items.size())));
     },
     is_false, Expect::failure},
    {"command_to_hanging_camera", false,
     [](Camera &cam, ravik_dev_t *) { cam.faults().hang_commands = 1; },
     [](ravik_dev_t *d, const std::string &) {
         const uint32_t v = 1;
         return int(ravik_reg_batch_write(d, 2, 0, &v, 1));
     },
     is_false, Expect::failure},
    {"camera_answering_busy", false,
     [](Camera &cam, ravik_dev_t *) {
         ravik_ll_set_busy_limit_ms(kBusyLimitMs);
         cam.faults().busy_replies = 1 << 30;
     },
     [](ravik_dev_t *d, const std::string &) {
         ravik_param_item_t item{};
         item.param_id = 60;
         item.param_val_len = 1;
         return int(ravik_param_batch_set(d, &item, 1));
     },
     is_false, Expect::failure},
    {"fetch_without_frames", true,
     [](Camera &cam, ravik_dev_t *) { cam.faults().bulk_no_data = true; },
     [](ravik_dev_t *d, const std::string &) {
         return ravik_cap_get_frames(d, 100, nullptr, 0, nullptr);
     },
     [](int r) { return r < 100; }, Expect::failure},
    {"fetch_while_streaming", true, no_arm,
     [](ravik_dev_t *d, const std::string &) {
         return ravik_cap_get_frames(d, 1000, nullptr, 0, nullptr);
     },
     [](int r) { return r < 1000; }, Expect::failure},
    {"wait_with_frame_callback", true,
     [](Camera &, ravik_dev_t *d) { ravik_cap_set_callback_on_frame_ready(d, count_frame); },
     [](ravik_dev_t *d, const std::string &) { return int(ravik_cap_wait(d, 0)); }, nullptr,
     Expect::any},
    {"snapshot_without_frames", false,
     [](Camera &cam, ravik_dev_t *) { cam.faults().bulk_no_data = true; },
     [](ravik_dev_t *d, const std::string &) {
         static thread_local std::vector<uint8_t> buf(320 * 240 * 4);
         return int(ravik_cap_snapshot(d, buf.data(), uint32_t(buf.size()), nullptr));
     },
     is_false, Expect::failure},
    {"upload", false,
     [](Camera &cam, ravik_dev_t *) {
         cam.set_flash_block(5, FlashBlock{1, 0x1000, std::vector<uint8_t>(300000, 0x5A)});
     },
     [](ravik_dev_t *d, const std::string &file) { return ravik_data_upload(d, 5, file.c_str()); },
     is_minus_one, Expect::failure},
    {"download", false, no_arm,
     [](ravik_dev_t *d, const std::string &file) {
         return ravik_data_download(d, file.c_str(), 5, 2, 0);
     },
     is_minus_one, Expect::failure},
    // Type 2 ends in a 7 s settling wait, which the close ends early; cut during the chunks
    // the upgrade fails, cut during the wait the block is stored.
    {"firmware_upgrade", false, no_arm,
     [](ravik_dev_t *d, const std::string &file) {
         return ravik_firmware_upgrade(d, 2, 2, file.c_str());
     },
     nullptr, Expect::any},
};

struct StressCase {
    const CallCase *call;
    Cut cut;
};

class CloseDuringCall : public UsbTest, public ::testing::WithParamInterface<StressCase> {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        // Each command would otherwise leave two trace lines; the log is not what is tested.
        rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_WRN, log_path.c_str());
        CameraConfig cfg = default_config();
        // Back on the bus 100 ms after a reset: the first reopen attempt, 200 ms after it, finds
        // the camera there.
        cfg.reenum_delay_ms = 100;
        // Frames flowing is enough; more would keep a sanitizer build's event thread so busy
        // feeding the framer that commands miss their one-second completion window.
        cfg.stream.fps = 10;
        cam = &add_camera(cfg);
        // libusb's hotplug monitor lives while any context does. Without this one it would stop
        // and start with every teardown and reopen attempt of the resets, and umockdev aborts
        // when a re-enumeration event meets a monitor that just went away.
        ASSERT_EQ(libusb_init(&keep_monitor), 0);
        file = "/tmp/ravik_lifecycle_" + std::to_string(getpid()) + "_" + GetParam().call->name +
               ".bin";
        std::ofstream(file, std::ios::binary)
            << std::string(200000, '\x3C');  // 197 chunks to download
    }

    void TearDown() override {
        ravik_ll_set_busy_limit_ms(30000);
        std::remove(file.c_str());
        if (dev.lldev) ravik_dev_close(&dev);
        if (keep_monitor) libusb_exit(keep_monitor);
        UsbTest::TearDown();
    }

    // The device answers: opened when closed, and a register read goes through.
    void expect_device_answers(int round) {
        if (!dev.lldev) {
            ASSERT_EQ(ravik_dev_open(&dev), &dev) << "round " << round;
        }
        uint32_t v = 0;
        cam->set_reg(2, 7, 0x1000u + uint32_t(round));
        EXPECT_TRUE(ravik_reg_batch_read(&dev, 2, 7, &v, 1)) << "round " << round;
        EXPECT_EQ(v, 0x1000u + uint32_t(round));
    }

    Camera *cam = nullptr;
    libusb_context *keep_monitor = nullptr;
    std::string file;
};

void PrintTo(const StressCase &c, std::ostream *os) {
    *os << c.call->name << (c.cut == Cut::close ? "/close" : "/reset3");
}

TEST_P(CloseDuringCall, CallFailsAndTheDeviceComesBack) {
    const CallCase &c = *GetParam().call;
    const Cut cut = GetParam().cut;
    ASSERT_TRUE(open_first());
    for (int round = 0; round < kRounds; ++round) {
        if (!dev.lldev) {
            ASSERT_EQ(ravik_dev_open(&dev), &dev) << "round " << round;
        }
        c.arm(*cam, &dev);
        if (c.capture) {
            ASSERT_TRUE(ravik_cap_start(&dev)) << "round " << round;
        }

        std::atomic<bool> started{false};
        std::atomic<int> result{INT_MIN};
        std::thread other([&] {
            started = true;
            result = c.call(&dev, file);
        });
        ASSERT_TRUE(wait_for([&] { return started.load(); }, std::chrono::seconds(2)));
        // A different moment of the call every round.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 30));
        const auto t0 = Clock::now();
        bool reset_ok = true;
        if (cut == Cut::close)
            ravik_dev_close(&dev);
        else
            reset_ok = ravik_dev_reset(&dev, 3);
        other.join();
        EXPECT_LT(Clock::now() - t0, kCutLimit) << "round " << round;
        cam->clear_faults();
        ravik_ll_set_busy_limit_ms(30000);

        ASSERT_NE(result.load(), INT_MIN);
        if (c.expect == Expect::failure) {
            EXPECT_TRUE(c.failed(result.load())) << "round " << round << ": " << result.load();
        }
        EXPECT_FALSE(ravik_cap_is_ongoing(&dev)) << "round " << round;
        if (cut == Cut::close) {
            EXPECT_EQ(dev.lldev, nullptr);
            EXPECT_TRUE(wait_for([&] { return tb->usb_stats(*cam).pending_urbs == 0; },
                                 std::chrono::seconds(1)))
                << "round " << round;
            EXPECT_EQ(tb->usb_stats(*cam).claimed_mask, 0) << "round " << round;
        } else {
            EXPECT_TRUE(reset_ok) << "round " << round;
            if (!reset_ok) ravik_dev_close(&dev);
        }
        expect_device_answers(round);
        EXPECT_FALSE(rk_dev_is_busy(&dev)) << "round " << round;
        if (HasFailure()) break;
    }
}

std::vector<StressCase> all_cases() {
    std::vector<StressCase> out;
    for (const CallCase &c : kCases) {
        out.push_back({&c, Cut::close});
        out.push_back({&c, Cut::reset3});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, CloseDuringCall, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) {
                             return std::string(info.param.call->name) +
                                    (info.param.cut == Cut::close ? "_close" : "_reset3");
                         });

}  // namespace
}  // namespace usb_test

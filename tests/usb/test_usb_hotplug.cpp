// Cameras arriving and leaving while the library watches the bus, and handles whose camera left.
#include <cstring>
#include <mutex>
#include <thread>

#include "rk_hotplug.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr auto kEventLimit = std::chrono::seconds(5);

struct Event {
    int kind;
    ravik_dev_t dev;
};

// What one registration was told, in order.
struct Seen {
    std::mutex mu;
    std::vector<Event> events;

    static void record(const ravik_dev_t *d, int kind, void *user) {
        auto *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> lk(s->mu);
        s->events.push_back({kind, *d});
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return events.size();
    }
    Event at(size_t i) {
        std::lock_guard<std::mutex> lk(mu);
        return events.at(i);
    }
    bool wait_count(size_t n) {
        return wait_for([&] { return count() >= n; }, kEventLimit);
    }
};

std::string text(const uint8_t *s) {
    return reinterpret_cast<const char *>(s);
}

CameraConfig second_camera() {
    CameraConfig cfg = UsbTest::default_config();
    cfg.port = 4;
    cfg.addr = 9;
    cfg.product = "RVK-E1-0002";
    const std::string serial = "SN-SECOND";
    cfg.serial.assign(serial.begin(), serial.end());
    return cfg;
}

enum class Source { events, looks };

class HotplugTest : public UsbTest, public ::testing::WithParamInterface<Source> {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        rk_hotplug_events_cfg(GetParam() == Source::events);
        first = &add_camera();
    }
    void TearDown() override {
        rk_hotplug_end();
        rk_hotplug_events_cfg(true);
        UsbTest::TearDown();
    }

    Camera *first = nullptr;
};

// The fields ravik_dev_list fills, and the identity the camera reports.
void expect_second_camera(const Event &e, int kind, const UsbLocation &where) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.dev.usb_bus, where.bus);
    EXPECT_EQ(e.dev.usb_port, where.port);
    EXPECT_EQ(e.dev.usb_addr, where.addr);
    EXPECT_EQ(e.dev.usb_speed, 3);
    EXPECT_TRUE(e.dev.loc_valid);
    EXPECT_EQ(e.dev.lldev, nullptr);
    EXPECT_STREQ(e.dev.vendor, "RAVIK");
    EXPECT_STREQ(e.dev.product, "RVK-E1-0002");
    EXPECT_EQ(text(e.dev.serial), "SN-SECOND");
}

TEST_P(HotplugTest, ArrivalAndDepartureOfASecondCameraCarryTheSameFields) {
    Seen seen;
    const int h = ravik_hotplug_register(Seen::record, &seen);
    ASSERT_GT(h, 0);
    Camera &cam = add_camera(second_camera());
    const UsbLocation where = tb->location(cam);
    ASSERT_TRUE(seen.wait_count(1));
    expect_second_camera(seen.at(0), RAVIK_HOTPLUG_ARRIVED, where);
    // The camera the probe read is free again: it opens at once.
    ravik_dev_t copy = seen.at(0).dev;
    ASSERT_EQ(ravik_dev_open(&copy), &copy);
    ravik_dev_close(&copy);

    tb->unplug(cam);
    ASSERT_TRUE(seen.wait_count(2));
    expect_second_camera(seen.at(1), RAVIK_HOTPLUG_LEFT, where);
    EXPECT_TRUE(ravik_hotplug_deregister(h));
    EXPECT_FALSE(ravik_hotplug_deregister(h));
    EXPECT_EQ(seen.count(), 2u);  // the camera attached at registration was not reported
    // libusb's events reach the watcher under umockdev: the looks at the bus missed nothing.
    if (GetParam() == Source::events) {
        EXPECT_TRUE(log_has("watching the bus (libusb hot-plug events"));
        EXPECT_FALSE(log_has("libusb missed a hot-plug event"));
    }
}

TEST_P(HotplugTest, DeregisteredCallbackIsNotCalledAgain) {
    Seen ended, kept;
    const int h1 = ravik_hotplug_register(Seen::record, &ended);
    const int h2 = ravik_hotplug_register(Seen::record, &kept);
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, h1);
    EXPECT_TRUE(ravik_hotplug_deregister(h1));
    add_camera(second_camera());
    // Registrations are called in the order they were made: the ended one would have been first.
    ASSERT_TRUE(kept.wait_count(1));
    EXPECT_EQ(ended.count(), 0u);
    EXPECT_FALSE(ravik_hotplug_register(nullptr, nullptr) > 0);
}

TEST_P(HotplugTest, DepartureOfACameraOpenHereMarksItsHandleGone) {
    ASSERT_TRUE(open_first());
    Seen seen;
    ASSERT_GT(ravik_hotplug_register(Seen::record, &seen), 0);
    EXPECT_FALSE(ravik_dev_is_gone(&dev));
    tb->unplug(*first);
    ASSERT_TRUE(seen.wait_count(1));
    const Event e = seen.at(0);
    EXPECT_EQ(e.kind, RAVIK_HOTPLUG_LEFT);
    EXPECT_EQ(e.dev.usb_port, 3);
    // Attached before the registration, but open here: the open's identity goes with it.
    EXPECT_EQ(text(e.dev.serial), text(dev.serial));
    EXPECT_TRUE(ravik_dev_is_gone(&dev));
}

// A callback may open the camera it is told of, and end its own registration.
struct SelfEnding {
    std::atomic<int> handle{0};
    std::atomic<int> calls{0};
    std::atomic<bool> opened{false};
};

void open_then_end(const ravik_dev_t *d, int kind, void *user) {
    auto *s = static_cast<SelfEnding *>(user);
    ++s->calls;
    if (kind != RAVIK_HOTPLUG_ARRIVED) return;
    ravik_dev_t h = *d;
    if (ravik_dev_open(&h)) {
        s->opened = true;
        ravik_dev_close(&h);
    }
    ravik_hotplug_deregister(s->handle.load());
}

TEST_P(HotplugTest, CallbackOpensTheCameraAndEndsItsOwnRegistration) {
    SelfEnding s;
    Seen seen;
    s.handle = ravik_hotplug_register(open_then_end, &s);
    ASSERT_GT(s.handle.load(), 0);
    ASSERT_GT(ravik_hotplug_register(Seen::record, &seen), 0);
    Camera &cam = add_camera(second_camera());
    ASSERT_TRUE(seen.wait_count(1));
    tb->unplug(cam);
    ASSERT_TRUE(seen.wait_count(2));
    EXPECT_TRUE(s.opened.load());
    EXPECT_EQ(s.calls.load(), 1);  // not told of the departure
}

// A deregistration from another thread returns only once the callback in progress has.
struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
};

void slow_callback(const ravik_dev_t *, int, void *user) {
    auto *s = static_cast<Slow *>(user);
    s->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s->returned = true;
}

TEST_P(HotplugTest, DeregistrationWaitsForTheCallbackInProgress) {
    Slow s;
    const int h = ravik_hotplug_register(slow_callback, &s);
    ASSERT_GT(h, 0);
    add_camera(second_camera());
    ASSERT_TRUE(wait_for([&] { return s.inside.load(); }, kEventLimit));
    EXPECT_TRUE(ravik_hotplug_deregister(h));
    EXPECT_TRUE(s.returned.load());
}

TEST_P(HotplugTest, LibraryEndEndsEveryRegistration) {
    Seen seen;
    const int h = ravik_hotplug_register(Seen::record, &seen);
    ASSERT_GT(h, 0);
    rk_hotplug_end();  // what ravik_uninit does first
    EXPECT_FALSE(ravik_hotplug_deregister(h));
    // A later registration starts the watcher again.
    ASSERT_GT(ravik_hotplug_register(Seen::record, &seen), 0);
    add_camera(second_camera());
    EXPECT_TRUE(seen.wait_count(1));
}

INSTANTIATE_TEST_SUITE_P(Sources, HotplugTest, ::testing::Values(Source::events, Source::looks),
                         [](const auto &info) {
                             return info.param == Source::events ? "LibusbEvents" : "BusLooks";
                         });

// An open handle whose camera left: the loss is reported once, every later call fails at once
// and nothing crashes; the close still releases everything.
struct GoneCall {
    const char *name;
    bool (*call)(ravik_dev_t *);
};

const GoneCall kGoneCalls[] = {
    {"register_read",
     [](ravik_dev_t *d) {
         uint32_t v = 0;
         return ravik_reg_batch_read(d, 2, 1, &v, 1);
     }},
    {"parameter_read",
     [](ravik_dev_t *d) {
         ravik_param_item_t item{};
         item.param_id = RAVIK_PARAM_SERIAL;
         return ravik_param_batch_get(d, &item, 1);
     }},
    {"capture_start", [](ravik_dev_t *d) { return ravik_cap_start(d); }},
    {"snapshot",
     [](ravik_dev_t *d) {
         static std::vector<uint8_t> buf(320 * 240 * 4);
         return ravik_cap_snapshot(d, buf.data(), uint32_t(buf.size()), nullptr);
     }},
    {"reset_board", [](ravik_dev_t *d) { return ravik_dev_reset(d, 0); }},
};

using GoneTest = UsbTest;

TEST_F(GoneTest, CallsOnAHandleWhoseCameraLeftFailOnceReported) {
    Camera &cam = add_camera();
    ASSERT_TRUE(open_first());
    tb->unplug(cam);
    for (int round = 0; round < 3; ++round) {
        for (const GoneCall &c : kGoneCalls) EXPECT_FALSE(c.call(&dev)) << c.name;
    }
    EXPECT_TRUE(ravik_dev_is_gone(&dev));
    EXPECT_EQ(log_count("camera gone from the bus (no device)"), 1u);
    EXPECT_FALSE(log_has("issue failed"));  // a start sends no transfer to a camera that left
    ravik_dev_close(&dev);
    EXPECT_EQ(dev.lldev, nullptr);
    EXPECT_FALSE(ravik_dev_is_gone(&dev));
}

}  // namespace
}  // namespace usb_test

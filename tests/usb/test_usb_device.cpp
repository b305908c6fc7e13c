// Listing, opening, closing and resetting cameras through the real libusb.
#include <cstring>

#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

// Starts from the fixture's default configuration and replaces what tells two cameras on the bus
// apart. The serial is copied without a terminating NUL.
CameraConfig camera_at(int port, int addr, const std::string &serial) {
    CameraConfig cfg = UsbTest::default_config();
    cfg.port = port;
    cfg.addr = addr;
    cfg.serial.assign(serial.begin(), serial.end());
    return cfg;
}

// Compares the whole storage of the record, padding included, so it holds only if the record was
// cleared as raw memory.
bool all_zero(const ravik_dev_t &d) {
    const auto *p = reinterpret_cast<const uint8_t *>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        if (p[i]) return false;
    return true;
}

using DeviceTest = UsbTest;

TEST_F(DeviceTest, ListingFillsFoundCamerasAndLeavesTheRestZero) {
    add_camera(camera_at(3, 5, "SN-A"));
    add_camera(camera_at(4, 7, "SN-B"));
    ravik_dev_t list[3];
    // Filling the array with a nonzero pattern first proves that zeros found later were written by
    // the listing.
    memset(list, 0xAB, sizeof list);
    ASSERT_EQ(ravik_dev_list(list, 3), 2);

    // The order in which cameras are listed is not part of the contract, so the pairs are sorted
    // before they are compared.
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(list[i].loc_valid);
        EXPECT_EQ(list[i].usb_bus, 1);
        EXPECT_EQ(list[i].usb_speed, 3);  // high speed
        // Listing records where a camera is but keeps no connection to it.
        EXPECT_EQ(list[i].lldev, nullptr);
        seen.emplace_back(list[i].usb_port, list[i].usb_addr);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{3, 5}, {4, 7}}));
    EXPECT_TRUE(all_zero(list[2]));
}

TEST_F(DeviceTest, ListingStopsWhenTheArrayIsFull) {
    add_camera(camera_at(3, 5, "SN-A"));
    add_camera(camera_at(4, 7, "SN-B"));
    ravik_dev_t list[1];
    // The result counts the records filled, not the cameras present: 1 here, although two are
    // plugged in.
    ASSERT_EQ(ravik_dev_list(list, 1), 1);
    EXPECT_TRUE(list[0].loc_valid);
}

TEST_F(DeviceTest, FullSpeedCameraOpensAfterAWarning) {
    CameraConfig cfg = camera_at(3, 5, "SN-A");
    // 12 Mbit/s is USB full speed, which libusb reports as 2, against 3 for high speed. The
    // location in the log reads port, bus, address: 003:001:005.
    cfg.speed_mbps = 12;
    add_camera(cfg);
    ASSERT_TRUE(open_first());
    EXPECT_EQ(dev.usb_speed, 2);
    EXPECT_TRUE(log_has("found ravik device not in HS mode (speed=2) @ 003:001:005"));
}

TEST_F(DeviceTest, ListingWithoutCamerasOrArrayGivesZero) {
    ravik_dev_t list[2];
    EXPECT_EQ(ravik_dev_list(list, 2), 0);
    EXPECT_TRUE(all_zero(list[0]) && all_zero(list[1]));
    // A null array or a zero length gives the same 0 as an empty bus; only the log message tells
    // the cases apart.
    EXPECT_EQ(ravik_dev_list(nullptr, 2), 0);
    EXPECT_EQ(ravik_dev_list(list, 0), 0);
    EXPECT_TRUE(log_has("wrong params: dev_list="));
}

TEST_F(DeviceTest, OpenByLocationOpensThatCamera) {
    add_camera(camera_at(3, 5, "SN-A"));
    add_camera(camera_at(4, 7, "SN-B"));
    ravik_dev_t list[2];
    ASSERT_EQ(ravik_dev_list(list, 2), 2);
    // Finds the second camera by its port, since it may be at either index.
    int b = list[0].usb_port == 4 ? 0 : 1;

    // Success returns the very pointer that was passed in. The open also makes it the global
    // g_dev, which closing sets back to null.
    ASSERT_EQ(ravik_dev_open(&list[b]), &list[b]);
    EXPECT_STREQ(reinterpret_cast<const char *>(list[b].serial), "SN-B");
    EXPECT_STREQ(list[b].vendor, "RAVIK");
    EXPECT_STREQ(list[b].product, "RVK-T0-0001");
    EXPECT_STREQ(list[b].path, ".\\");
    EXPECT_EQ(g_dev, &list[b]);
    ravik_dev_close(&list[b]);
    EXPECT_EQ(list[b].lldev, nullptr);
    EXPECT_EQ(g_dev, nullptr);
}

TEST_F(DeviceTest, ZeroHandleOpensFirstCameraAndLearnsItsLocation) {
    add_camera(camera_at(3, 5, "SN-A"));
    // Without a valid location in the handle, the first camera found is taken and its bus, port,
    // address and speed are written back.
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(dev.loc_valid);
    EXPECT_EQ(dev.usb_bus, 1);
    EXPECT_EQ(dev.usb_port, 3);
    EXPECT_EQ(dev.usb_addr, 5);
    EXPECT_EQ(dev.usb_speed, 3);
    // A closed handle opens again.
    ravik_dev_close(&dev);
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
}

TEST_F(DeviceTest, ListedHandleFindsCameraUnderNewAddress) {
    Camera &cam = add_camera(camera_at(3, 5, "SN-A"));
    ravik_dev_t list[1];
    ASSERT_EQ(ravik_dev_list(list, 1), 1);
    tb->unplug(cam);
    // The camera returns on the same port but moves from address 5 to 9, so the listed address is
    // stale and the open must succeed without it.
    tb->replug(cam, 9);
    // The camera needs time to reappear on the bus; opening earlier could find nothing.
    ASSERT_TRUE(tb->wait_present(cam, true, std::chrono::seconds(2)));
    ASSERT_EQ(ravik_dev_open(&list[0]), &list[0]);
    EXPECT_EQ(list[0].usb_port, 3);
    EXPECT_STREQ(reinterpret_cast<const char *>(list[0].serial), "SN-A");
    ravik_dev_close(&list[0]);
}

TEST_F(DeviceTest, UsbInterfaceResetReopensCameraUnderNewAddress) {
    Camera &cam = add_camera(camera_at(3, 5, "SN-A"));
    ASSERT_TRUE(open_first());
    // Taken before the reset, because the camera enumerates again and gets a new address while the
    // caller keeps using the same handle.
    int before = tb->location(cam).addr;
    ASSERT_TRUE(ravik_dev_reset(&dev, 3));
    EXPECT_NE(tb->location(cam).addr, before);
    EXPECT_EQ(cam.stats().usb_resets, 1u);
    EXPECT_TRUE(log_has("Reset usb if end."));
    // The record works on the new connection.
    uint32_t v = 0;
    cam.set_reg(2, 40, 0x1234);
    EXPECT_TRUE(ravik_reg_batch_read(&dev, 2, 40, &v, 1));
    EXPECT_EQ(v, 0x1234u);
}

TEST_F(DeviceTest, UsbInterfaceResetWithoutReturnFailsAfterFifteenTries) {
    Camera &cam = add_camera(camera_at(3, 5, "SN-A"));
    ASSERT_TRUE(open_first());
    // The camera does not come back after the reset, so every reopen fails. Fifteen tries in at
    // least 3000 ms make about 200 ms per try.
    cam.faults().reenum_fail = true;
    auto t0 = Clock::now();
    EXPECT_FALSE(ravik_dev_reset(&dev, 3));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log_has("reopen device failed!"));
}

TEST_F(DeviceTest, ResetTargetsReachCameraUpToEight) {
    Camera &cam = add_camera();
    ASSERT_TRUE(open_first());
    EXPECT_TRUE(ravik_dev_reset(&dev, 8));
    auto cmds = cam.commands(0xC0, 0);
    ASSERT_EQ(cmds.size(), 1u);
    // The target travels as four little-endian bytes. Target 9 is refused before anything is sent,
    // so the command count below stays at 1.
    EXPECT_EQ(cmds[0].payload, (std::vector<uint8_t>{8, 0, 0, 0}));
    EXPECT_FALSE(ravik_dev_reset(&dev, 9));
    EXPECT_TRUE(log_has("wrong reset target: 9"));
    EXPECT_EQ(cam.commands(0xC0, 0).size(), 1u);
}

// Passing null opens the library's own default_dev. While that is open a second null open is
// refused, unlike a caller's handle, which is closed and opened afresh. Closing makes the default
// available again.
TEST_F(DeviceTest, DefaultHandleServesOneOpenAtATime) {
    add_camera();
    ravik_dev_t *h = ravik_dev_open(nullptr);
    ASSERT_EQ(h, &default_dev);
    EXPECT_EQ(ravik_dev_open(nullptr), nullptr);
    EXPECT_TRUE(log_has("default device may not close properly!"));
    ravik_dev_close(h);
    EXPECT_EQ(ravik_dev_open(nullptr), &default_dev);
    ravik_dev_close(&default_dev);
}

class BadProduct : public UsbTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(BadProduct, FindsNoDriverAndReleasesTheCamera) {
    CameraConfig cfg = default_config();
    cfg.product = GetParam();
    Camera &cam = add_camera(cfg);
    EXPECT_EQ(ravik_dev_open(&dev), nullptr);
    EXPECT_EQ(dev.lldev, nullptr);
    EXPECT_EQ(g_dev, nullptr);
    EXPECT_TRUE(log_has(std::string("cannot find driver for device: product=") + GetParam()));
    // The product is read over a claimed interface, so the failed open has to release it again or
    // the retry below would find it taken.
    EXPECT_EQ(tb->usb_stats(cam).claimed_mask, 0);
    // The camera can be opened again once it names a known chip.
    cam.set_param(3, {'R', 'V', 'K', '-', 'T', '0', '-', '1'});
    EXPECT_EQ(ravik_dev_open(&dev), &dev);
}

// The first name has no dashes, the second only one, and the third has the right shape but an
// unknown chip, X9.
INSTANTIATE_TEST_SUITE_P(Products, BadProduct,
                         ::testing::Values("RVKT00001", "RVK-T0", "RVK-X9-0001"));

TEST_F(DeviceTest, BusyInterfaceZeroFallsBackToOne) {
    Camera &cam = add_camera();
    cam.faults().interface0_busy = true;
    ASSERT_TRUE(open_first());
    // Bit n of the mask stands for interface n, so 2 means that interface 1 alone is claimed.
    EXPECT_EQ(tb->usb_stats(cam).claimed_mask, 2);
    ravik_dev_close(&dev);
    EXPECT_EQ(tb->usb_stats(cam).claimed_mask, 0);
}

TEST_F(DeviceTest, SerialKeepsTheBytesTheCameraReports) {
    CameraConfig cfg = default_config();
    // Unprintable bytes show that the serial is copied as raw data and not as text; the rest of
    // the 32-byte field stays zero.
    cfg.serial = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    add_camera(cfg);
    ASSERT_TRUE(open_first());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dev.serial[i], i + 1);
    for (int i = 12; i < 32; ++i) EXPECT_EQ(dev.serial[i], 0);
}

TEST_F(DeviceTest, OpenFailsWhenDeviceInfoCannotBeRead) {
    Camera &cam = add_camera();
    // A count of -1 keeps the fault in force, so repeating the query does not help the open
    // succeed.
    cam.add_fault({.kind = CommandFault::Kind::fail, .code = 0xC0, .sub = 4, .count = -1});
    EXPECT_EQ(ravik_dev_open(&dev), nullptr);
    EXPECT_TRUE(log_has("cannot get info of device"));
    EXPECT_EQ(tb->usb_stats(cam).claimed_mask, 0);
}

TEST_F(DeviceTest, OpenWithoutCameraFails) {
    EXPECT_EQ(ravik_dev_open(&dev), nullptr);
    EXPECT_TRUE(log_has("open device failed!"));
    EXPECT_EQ(dev.lldev, nullptr);
}

TEST_F(DeviceTest, OpeningAnOpenHandleClosesAndOpensItAfresh) {
    Camera &cam = add_camera();
    ASSERT_TRUE(open_first());
    // Not compared with the new pointer, because the allocator may hand out the same address
    // again. The register write below proves that the new connection works.
    ravik_ll_dev_t *first = dev.lldev;
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(log_has("device not close correctly. close it.."));
    EXPECT_NE(dev.lldev, nullptr);
    (void)first;
    uint32_t v = 5;
    EXPECT_TRUE(ravik_reg_batch_write(&dev, 2, 1, &v, 1));
    EXPECT_EQ(cam.reg(2, 1), 5u);
}

TEST_F(DeviceTest, HeapOwnedHandleIsReleasedByCloseAndFailedOpen) {
    add_camera();
    // The record must come from calloc because the library frees it when heap_owned is set; after
    // the close, h must not be touched.
    auto *h = static_cast<ravik_dev_t *>(calloc(1, sizeof(ravik_dev_t)));
    h->heap_owned = true;
    ASSERT_EQ(ravik_dev_open(h), h);
    ravik_dev_close(h);  // frees h; the sanitizers report a leak or a double free otherwise
    EXPECT_EQ(g_dev, nullptr);

    // With the camera gone the second open fails, and a failed open frees the record too, so h2
    // needs no close.
    tb->unplug(tb->camera(0));
    auto *h2 = static_cast<ravik_dev_t *>(calloc(1, sizeof(ravik_dev_t)));
    h2->heap_owned = true;
    EXPECT_EQ(ravik_dev_open(h2), nullptr);  // frees h2
}

// Each call has to notice the missing connection and return its failure value, -1 for the frame
// fetch. The final close must accept a handle that is not open.
TEST_F(DeviceTest, CallsOnClosedHandleAreRefused) {
    uint32_t v = 0;
    ravik_param_item_t item{};
    EXPECT_FALSE(ravik_reg_batch_read(&dev, 1, 0, &v, 1));
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    EXPECT_FALSE(ravik_param_batch_set(&dev, &item, 1));
    EXPECT_FALSE(ravik_param_batch_get(&dev, &item, 1));
    EXPECT_FALSE(ravik_dev_reset(&dev, 0));
    EXPECT_FALSE(ravik_cap_start(&dev));
    EXPECT_FALSE(ravik_cap_stop(&dev));
    EXPECT_EQ(ravik_cap_get_frame(&dev, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ravik_dev_open_by_fd(3), nullptr);
    EXPECT_FALSE(rk_dev_is_busy(&dev));
    ravik_dev_close(&dev);
}

}  // namespace
}  // namespace usb_test

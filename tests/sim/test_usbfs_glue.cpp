// The virtual camera seen through the real libusb-1.0 (run under umockdev-wrapper).
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "testbed.h"

using namespace ravik::sim;
using namespace std::chrono_literals;

namespace {

// Each test gets its own Testbed and libusb context and adds the cameras it needs. open() fills h
// and iface, which cmd(), status() and TearDown() then use. A null h means that no camera is open,
// so a test that closes the handle itself must set it back to null.
class Usb : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body but still runs TearDown, hence the null checks
        // there.
        if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        tb = std::make_unique<Testbed>();
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        // Teardown goes against the order of construction: interface, handle, context, and last
        // the testbed, which outlives the libusb objects that use its devices.
        if (h) {
            libusb_release_interface(h, iface);
            libusb_close(h);
        }
        if (ctx) libusb_exit(ctx);
        tb.reset();
    }

    // Opens the camera at bus/port (first match) and claims interface 0 or 1.
    bool open(int bus, int port) {
        libusb_device **list;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        // The search ends with the first handle opened; a failed open keeps h null and the loop
        // goes on. If h is already set on entry, nothing is searched.
        for (ssize_t i = 0; i < n && !h; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == kVendorId && d.idProduct == kProductId &&
                libusb_get_bus_number(list[i]) == bus && libusb_get_port_number(list[i]) == port) {
                if (libusb_open(list[i], &h) != 0) h = nullptr;
            }
        }
        // An open handle holds its own reference to the device, so the list and its references can
        // go.
        libusb_free_device_list(list, 1);
        if (!h) return false;
        // The configuration is set first because libusb refuses to change it while an interface is
        // claimed.
        if (libusb_set_configuration(h, 1) != 0) return false;
        libusb_set_auto_detach_kernel_driver(h, 1);
        iface = 0;
        if (libusb_claim_interface(h, 0) != 0) {
            iface = 1;
            if (libusb_claim_interface(h, 1) != 0) return false;
        }
        return true;
    }

    int cmd(bool write, uint8_t code, uint16_t sub, uint8_t *buf, uint16_t len,
            unsigned timeout = 1000) {
        // The code travels as bRequest, sub as wValue, and wIndex is 0. The result is the number
        // of bytes moved or a negative libusb error.
        return libusb_control_transfer(h, write ? kReqWrite : kReqRead, code, sub, 0, buf, len,
                                       timeout);
    }
    std::vector<uint8_t> status() {
        std::vector<uint8_t> r(63);
        const int n = cmd(false, kCmdStatus, 0, r.data(), 63);
        // An error gives an empty vector and a short answer a shorter one, so a caller that
        // indexes the result relies on the transfer having worked.
        r.resize(n < 0 ? 0 : size_t(n));
        return r;
    }

    std::unique_ptr<Testbed> tb;
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    int iface = 0;
};

TEST_F(Usb, EnumeratesIdentityLocationAndSpeed) {
    // The first camera has the default speed, which libusb reports as high speed; the 12 Mbit/s of
    // the second become full speed.
    tb->add_camera({.bus = 1, .port = 3, .addr = 5, .product = "RVK-T0-0001"});
    tb->add_camera({.bus = 2, .port = 4, .addr = 9, .speed_mbps = 12, .product = "RVK-E1-0002"});
    libusb_device **list;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        if (d.idVendor != kVendorId || d.idProduct != kProductId) continue;
        ++found;
        const int bus = libusb_get_bus_number(list[i]);
        if (bus == 1) {
            EXPECT_EQ(libusb_get_port_number(list[i]), 3);
            EXPECT_EQ(libusb_get_device_address(list[i]), 5);
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
        } else {
            EXPECT_EQ(bus, 2);
            EXPECT_EQ(libusb_get_port_number(list[i]), 4);
            EXPECT_EQ(libusb_get_device_address(list[i]), 9);
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_FULL);
        }
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(found, 2);
}

TEST_F(Usb, CommandAndStatusThroughControlTransfers) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5, .product = "RVK-T0-0001"});
    ASSERT_TRUE(open(1, 3));
    EXPECT_EQ(iface, 0);
    // Three parameter requests of 20 bytes each, with only the ids filled in. The write names
    // them, and the read with the same code and sub brings the values back into the same array.
    uint8_t items[60] = {};
    items[0] = kParamVendor;
    items[20] = kParamProduct;
    items[40] = kParamSerial;
    ASSERT_EQ(cmd(true, kCmdDev, 4, items, 60), 60);
    auto st = status();
    ASSERT_EQ(st.size(), 63u);
    EXPECT_EQ(st[0], kStatusDone);
    EXPECT_EQ(st[1], kCmdDev);
    EXPECT_EQ(st[2], 4);
    ASSERT_EQ(cmd(false, kCmdDev, 4, items, 60), 60);
    // In the second item byte 21 is the length and the text starts at byte 22, so the string is
    // built by length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(items + 22), items[21]), "RVK-T0-0001");
    EXPECT_EQ(items[41], 7);

    // Busy answers, a refused command with its text, a hanging command that times out.
    cam.faults().busy_replies = 2;
    EXPECT_EQ(status()[0], kStatusBusy);
    EXPECT_EQ(status()[0], kStatusBusy);
    EXPECT_EQ(status()[0], kStatusDone);
    cam.add_fault(
        {.kind = CommandFault::Kind::fail, .code = kCmdDev, .sub = 3, .text = "no such parameter"});
    uint8_t item[20] = {42, 1, 7};
    ASSERT_EQ(cmd(true, kCmdDev, 3, item, 20), 20);
    st = status();
    EXPECT_EQ(st[0], kStatusFail);
    EXPECT_STREQ(reinterpret_cast<char *>(&st[3]), "no such parameter");
    cam.faults().hang_commands = 1;
    const auto t0 = std::chrono::steady_clock::now();
    // The camera gives no answer, so the 200 ms timeout ends the transfer; the limit of 190 ms
    // leaves room for timer rounding. libusb then cancels the URB, which the testbed counts as
    // discarded.
    EXPECT_EQ(cmd(true, kCmdDev, 3, item, 20, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    EXPECT_EQ(tb->usb_stats(cam).urbs_discarded, 1u);
    // A stalled request and a short read.
    cam.add_fault({.kind = CommandFault::Kind::stall, .code = kCmdReg});
    uint8_t hdr[7] = {1, 0, 0, 0, 0, 4, 0};
    EXPECT_EQ(cmd(true, kCmdReg, 1, hdr, 7), LIBUSB_ERROR_PIPE);
    // 63 - 3 = 60: to libusb a short answer is no error, only a smaller count.
    cam.add_fault({.kind = CommandFault::Kind::short_reply, .code = kCmdStatus, .delta = 3});
    EXPECT_EQ(status().size(), 60u);
}

TEST_F(Usb, InterfaceZeroBusyFallsBackToOne) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 2, .addr = 3});
    cam.faults().interface0_busy = true;
    ASSERT_TRUE(open(1, 2));
    EXPECT_EQ(iface, 1);
    // The mask has one bit per interface, so 2 means that interface 1 alone is claimed.
    EXPECT_EQ(tb->usb_stats(cam).claimed_mask, 2);
}

// Capture through asynchronous bulk transfers of 131072 bytes, as the library's ring does.
TEST_F(Usb, BulkStreamCarriesValidHeadersAndFrames) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5});
    StreamConfig sc;
    sc.fps = 0;
    sc.policy = PayloadPolicy::mixed;
    // A frame cut at 50000 becomes six full pieces and one of 7200. Mixed with payloads of several
    // frames, the walk below meets both headers longer than a frame and headers that continue one.
    sc.split_bytes = 50000;
    cam.set_stream(sc);
    cam.set_scene(Scene::plane(1.0, 0.25));
    ASSERT_TRUE(open(1, 3));
    uint8_t start[4] = {0, 0, 0, 0};
    ASSERT_EQ(cmd(true, kCmdReg, 4, start, 4), 4);
    EXPECT_EQ(status()[0], kStatusDone);

    std::vector<uint8_t> stream;
    std::vector<uint8_t> buf(131072);
    // 20 transfers bring at most 2621440 bytes, some 8.5 frames. A transfer may end short, so just
    // the bytes it got are appended; old buffer content would break the walk.
    for (int i = 0; i < 20; ++i) {
        int got = 0;
        ASSERT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000), 0);
        stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    }
    // Walk the headers: sequence numbers run on, frames are whole and decode to the plane.
    size_t pos = 0;
    int headers = 0, multi = 0, continuation = 0;
    uint16_t expect_idx = 0;
    while (pos + kStreamHdrLen <= stream.size()) {
        StreamHeader hd;
        // The next header is found only through this one's len, so the walk has to stop at the
        // first bad header.
        ASSERT_TRUE(StreamHeader::decode(&stream[pos], &hd)) << "at " << pos;
        EXPECT_EQ(hd.idx, expect_idx++);
        EXPECT_EQ(hd.frame_size, 307200u);
        if (hd.len > hd.frame_size) ++multi;
        if (!(hd.flags & 1)) ++continuation;
        pos += kStreamHdrLen;
        // The capture may end inside the last payload, so leave before its pixels are read.
        if (pos + hd.len > stream.size()) break;
        // Only a payload with flag bit 0 set begins at the first pixel of a frame.
        if (hd.flags & 1) {
            const uint32_t w = uint32_t(stream[pos]) | uint32_t(stream[pos + 1]) << 8 |
                               uint32_t(stream[pos + 2]) << 16 | uint32_t(stream[pos + 3]) << 24;
            EXPECT_NEAR((w >> 16 & 0xFFF) / 4096.0 * kOptRangeM, 1.0, 0.001);
            EXPECT_NEAR((w & 0xFFF) / 4096.0, 0.25, 0.001);
        }
        pos += hd.len;
        ++headers;
    }
    EXPECT_GT(headers, 5);
    EXPECT_GT(multi, 0);
    EXPECT_GT(continuation, 0);

    uint8_t stop = 0xC2;
    ASSERT_EQ(cmd(true, kCmdReg, 5, &stop, 1), 1);
    EXPECT_FALSE(cam.capturing());
}

// Every URB, its buffer and every ioctl argument are released once the transfer is reaped:
// what the bus holds stays flat however many transfers run.
TEST_F(Usb, TransfersLeaveNoDataBehind) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5});
    StreamConfig sc;
    sc.fps = 0;
    cam.set_stream(sc);
    ASSERT_TRUE(open(1, 3));
    uint8_t start[4] = {0, 0, 0, 0};
    ASSERT_EQ(cmd(true, kCmdReg, 4, start, 4), 4);
    std::vector<uint8_t> buf(4096);
    auto transfers = [&](int count) {
        for (int i = 0; i < count; ++i) {
            int got = 0;
            ASSERT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000),
                      0);
            if (i % 50 == 0) {
                ASSERT_FALSE(status().empty());
            }
        }
    };
    transfers(20);
    const long settled = Testbed::live_ioctl_data();
    transfers(300);
    EXPECT_LE(Testbed::live_ioctl_data(), settled + 4);
    EXPECT_LT(Testbed::live_ioctl_data(), 64);
}

TEST_F(Usb, BulkFaultsReachLibusb) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5});
    ASSERT_TRUE(open(1, 3));
    uint8_t start[4] = {};
    ASSERT_EQ(cmd(true, kCmdReg, 4, start, 4), 4);
    std::vector<uint8_t> buf(131072);
    int got = 0;
    // With no data the URB stays pending, and the 100 ms timeout ends it.
    cam.faults().bulk_no_data = true;
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 100),
              LIBUSB_ERROR_TIMEOUT);
    cam.faults().bulk_no_data = false;
    cam.faults().bulk_stall = true;
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000),
              LIBUSB_ERROR_PIPE);
    // The halt outlasts the failed transfer, so the second one fails alike. libusb_clear_halt ends
    // it without the test resetting the switch.
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000),
              LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(h, kBulkInEp), 0);
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000), 0);
    EXPECT_GT(got, 0);
    cam.faults().bulk_errors = 1;
    EXPECT_EQ(libusb_bulk_transfer(h, kBulkInEp, buf.data(), int(buf.size()), &got, 1000),
              LIBUSB_ERROR_IO);
}

TEST_F(Usb, UnplugEndsPendingTransfersWithNoDevice) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5});
    ASSERT_TRUE(open(1, 3));
    // Without data the transfer cannot complete by itself, so it is still pending when the camera
    // goes.
    cam.faults().bulk_no_data = true;
    std::vector<uint8_t> buf(131072);
    // -100 means that no callback has run yet; libusb's transfer status values start at 0.
    std::atomic<int> status{-100};
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h, kBulkInEp, buf.data(), int(buf.size()),
        [](libusb_transfer *x) { static_cast<std::atomic<int> *>(x->user_data)->store(x->status); },
        &status, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    std::this_thread::sleep_for(50ms);
    tb->unplug(cam);
    // 3 s is below the transfer's own timeout of 5 s, so it cannot end by timing out within this
    // wait. Callbacks run only while events are handled, so the loop must keep calling libusb.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (status.load() == -100 && std::chrono::steady_clock::now() < until) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    EXPECT_EQ(status.load(), LIBUSB_TRANSFER_NO_DEVICE);
    libusb_free_transfer(t);
    uint8_t b[63];
    EXPECT_EQ(cmd(false, kCmdStatus, 0, b, 63), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(tb->location(cam).present);
}

// Reset target 3: the camera leaves the bus and comes back on the same bus and port under a
// new address; a fresh context finds it there.
TEST_F(Usb, UsbResetReenumeratesUnderNewAddress) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5, .reenum_delay_ms = 150});
    ASSERT_TRUE(open(1, 3));
    uint8_t target[4] = {3, 0, 0, 0};
    // The write still reports its 4 bytes although it makes the camera leave the bus.
    ASSERT_EQ(cmd(true, kCmdDev, 0, target, 4), 4);
    ASSERT_TRUE(tb->wait_present(cam, false, 1s));
    // The old handle belongs to the device that left. h and ctx go back to null so that open()
    // searches again and TearDown closes nothing twice.
    libusb_release_interface(h, iface);
    libusb_close(h);
    h = nullptr;
    libusb_exit(ctx);
    ctx = nullptr;
    ASSERT_TRUE(tb->wait_present(cam, true, 2s));
    EXPECT_EQ(tb->location(cam).addr, 6);
    ASSERT_EQ(libusb_init(&ctx), 0);
    ASSERT_TRUE(open(1, 3));
    EXPECT_EQ(libusb_get_device_address(libusb_get_device(h)), 6);
    EXPECT_EQ(cam.stats().usb_resets, 1u);
    EXPECT_EQ(status()[0], kStatusDone);
}

TEST_F(Usb, FailedReenumerationStaysAway) {
    Camera &cam = tb->add_camera({.bus = 1, .port = 3, .addr = 5, .reenum_delay_ms = 50});
    cam.faults().reenum_fail = true;
    ASSERT_TRUE(open(1, 3));
    uint8_t target[4] = {3, 0, 0, 0};
    ASSERT_EQ(cmd(true, kCmdDev, 0, target, 4), 4);
    ASSERT_TRUE(tb->wait_present(cam, false, 1s));
    // 300 ms is six times the re-enumeration delay of 50 ms, so a camera that was merely slow
    // would have been back.
    EXPECT_FALSE(tb->wait_present(cam, true, 300ms));
}

}  // namespace

namespace {

// Two cameras stream at the same time through rings of asynchronous transfers, each at its own
// frame rate; every header of both streams is valid and in sequence.
TEST(UsbMulti, TwoCamerasStreamAtOnce) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    Testbed tb;
    Camera &a = tb.add_camera({.bus = 1, .port = 1, .addr = 2});
    Camera &b = tb.add_camera({.bus = 1, .port = 2, .addr = 3, .product = "RVK-E1-0009"});
    StreamConfig sa;
    sa.fps = 50;
    a.set_stream(sa);
    StreamConfig sb;
    sb.fps = 0;
    sb.policy = PayloadPolicy::split;
    b.set_stream(sb);
    libusb_context *ctx;
    ASSERT_EQ(libusb_init(&ctx), 0);
    struct Dev {
        libusb_device_handle *h = nullptr;
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<libusb_transfer *> ts;
        std::atomic<int> live{0};
        bool stop = false;
    } devs[2];
    libusb_device **list;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        const int port = libusb_get_port_number(list[i]);
        if (port == 1 || port == 2) {
            ASSERT_EQ(libusb_open(list[i], &devs[port - 1].h), 0);
        }
    }
    libusb_free_device_list(list, 1);
    const auto started = std::chrono::steady_clock::now();
    for (auto &d : devs) {
        ASSERT_NE(d.h, nullptr);
        ASSERT_EQ(libusb_claim_interface(d.h, 0), 0);
        uint8_t start[4] = {};
        ASSERT_EQ(libusb_control_transfer(d.h, kReqWrite, kCmdReg, 4, 0, start, 4, 1000), 4);
        d.bufs.assign(8, std::vector<uint8_t>(131072));
        for (auto &buf : d.bufs) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(
                t, d.h, kBulkInEp, buf.data(), int(buf.size()),
                [](libusb_transfer *x) {
                    Dev *dv = static_cast<Dev *>(x->user_data);
                    // A transfer cancelled at the end may have filled up meanwhile, with the
                    // next one completing behind it: its bytes belong to the stream too.
                    if (x->actual_length > 0)
                        dv->stream.insert(dv->stream.end(), x->buffer,
                                          x->buffer + x->actual_length);
                    if (!dv->stop && libusb_submit_transfer(x) == 0) return;
                    --dv->live;
                },
                &d, 2000);
            ASSERT_EQ(libusb_submit_transfer(t), 0);
            ++d.live;
            d.ts.push_back(t);
        }
    }
    // Both stream for a while; a slow machine (a sanitizer, other tests) takes longer.
    const auto until = std::chrono::steady_clock::now() + 20s;
    const auto at_least = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until &&
           (std::chrono::steady_clock::now() < at_least || a.stats().frames_sent < 12 ||
            b.stats().frames_sent < 12)) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    for (auto &d : devs) {
        d.stop = true;
        for (auto *t : d.ts) libusb_cancel_transfer(t);
    }
    while (devs[0].live > 0 || devs[1].live > 0) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    for (int k = 0; k < 2; ++k) {
        auto &d = devs[k];
        size_t pos = 0, headers = 0;
        uint16_t idx = 0;
        while (pos + kStreamHdrLen <= d.stream.size()) {
            StreamHeader hd;
            ASSERT_TRUE(StreamHeader::decode(&d.stream[pos], &hd)) << k << " at " << pos;
            EXPECT_EQ(hd.idx, idx++);
            pos += kStreamHdrLen + hd.len;
            ++headers;
        }
        EXPECT_GT(headers, 10u) << k;
        for (auto *t : d.ts) libusb_free_transfer(t);
        libusb_release_interface(d.h, 0);
        libusb_close(d.h);
    }
    // Paced at 50 frames/s: never more frames than the elapsed time allows.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(a.stats().frames_sent, unsigned(50 * secs) + 2);
    EXPECT_GT(b.stats().frames_sent, 0u);
    libusb_exit(ctx);
}

TEST(UsbMulti, DemoTestbedPresentsOneStreamingCamera) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    auto tb = make_demo_testbed("RVK-T0-0001", 25);
    ASSERT_EQ(tb->camera_count(), 1u);
    Camera &cam = tb->camera(0);
    EXPECT_EQ(cam.chip(), ChipKind::opt8241);
    EXPECT_TRUE(tb->location(cam).present);
    // The expected distance differs along one row, 0.8 at column 0 and 2.6 at column 319, so a
    // mirrored or flat scene would fail.
    EXPECT_NEAR(cam.expected_distance(0, 120), 0.8, 1e-9);
    EXPECT_NEAR(cam.expected_distance(319, 120), 2.6, 1e-9);
}

}  // namespace

TEST(UsbMulti, FullBusRefusesAnotherCamera) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    Testbed tb;
    for (int i = 0; i < 31; ++i) tb.unplug(tb.add_camera({.bus = 2}));  // unplugged keep a port
    EXPECT_THROW(tb.add_camera({.bus = 2}), std::runtime_error);
    EXPECT_EQ(tb.location(tb.add_camera({.bus = 3})).port, 1);
}

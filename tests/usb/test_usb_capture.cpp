// Capture through the ring of bulk transfers: frames, payload shapes, errors and threads.
#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <regex>
#include <thread>

#include "ravik_cap_ring.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

// Captures from a virtual camera whose frame rate, payload shape and faults each test chooses. A
// start queues bulk transfers and then tells the camera to stream; the received payloads are
// assembled into frames, which are fetched by call or handed to a callback. Fetches return the
// number of frames or a negative code, and a stop has to bring the transfers in flight back to
// zero. Faults are armed before the start to hit the beginning of a stream, or after a first good
// frame to hit a running one. Callback results go through globals that are reset for each test.
constexpr uint32_t kFrameBytes = 320 * 240 * 4;

class CaptureTest : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        CameraConfig cfg = default_config();
        cfg.stream.fps = fps;
        cfg.scene = Scene::plane(1.25);
        cam = &add_camera(cfg);
        ASSERT_TRUE(open_first());
    }

    // Median distance of a frame as the driver decodes it.
    double decoded_distance(const std::vector<uint8_t> &raw, const ravik_frame_info_t &info) {
        std::vector<float> d(info.width * info.height);
        int n = ravik_frame_get_distance(&dev, d.data(), static_cast<int>(d.size()), raw.data(),
                                         static_cast<int>(raw.size()), &info);
        // A failed decode gives -1, which is far enough from the scene's 1.25 to fail the
        // comparisons that use it.
        if (n <= 0) return -1;
        std::vector<float> s(d.begin(), d.begin() + n);
        // nth_element puts just the middle value in its place, which is enough for a median. A few
        // odd pixels hardly move it, unlike a mean.
        std::nth_element(s.begin(), s.begin() + n / 2, s.end());
        return s[n / 2];
    }

    // A frame every 2 s, and transfers that end only when full: a frame's last bytes wait in
    // a transfer that is not, longer than a transfer waits.
    void stream_slowly_in_full_transfers() {
        StreamConfig sc = cam->config().stream;
        sc.fps = 0.5;
        sc.completion = UrbCompletion::when_full;
        cam->set_stream(sc);
    }

    // SetUp reads this after construction, so a derived fixture can change the rate in its
    // constructor.
    double fps = 100.0;
    Camera *cam = nullptr;
};

TEST_F(CaptureTest, FramesArriveAndDecodeToTheScene) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_TRUE(ravik_cap_is_ongoing(&dev));
    EXPECT_TRUE(cam->capturing());
    std::vector<uint8_t> buf(kFrameBytes);
    ravik_frame_info_t info{};
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), 1);
    EXPECT_EQ(info.frame_size, kFrameBytes);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_NEAR(decoded_distance(buf, info), 1.25, 0.05);

    // Commands run beside the stream.
    cam->set_reg(2, 9, 99);
    uint32_t v = 0;
    EXPECT_TRUE(ravik_reg_batch_read(&dev, 2, 9, &v, 1));
    EXPECT_EQ(v, 99u);

    ASSERT_TRUE(ravik_cap_stop(&dev));
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_FALSE(cam->capturing());
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), -2);
    EXPECT_EQ(dev.lldev->ring.tx_inflight.load(), 0);
}

// A camera that sends a frame's last bytes and then nothing for longer than a transfer waits:
// the transfer holding them ends by its time-out, and its bytes still complete the frame.
TEST_F(CaptureTest, BytesOfATimedOutTransferCompleteTheFrame) {
    stream_slowly_in_full_transfers();
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 1; }, std::chrono::seconds(6)));
    std::vector<uint8_t> buf(kFrameBytes);
    ravik_frame_info_t info{};
    ASSERT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, &info), 1);
    EXPECT_EQ(info.frame_idx, 0);
    EXPECT_TRUE(buf == cam->render_frame(0));  // not pieced out with the next frame's bytes
    // The frame's last transfer did time out, holding bytes.
    EXPECT_TRUE(std::regex_search(log_text(), std::regex(R"( timeout \(last_tx=[1-9])")));
}

// A transfer that fails after the last bytes of a frame came in: the frame is handed out
// before the error.
TEST_F(CaptureTest, BytesBeforeATransferErrorCompleteTheFrame) {
    stream_slowly_in_full_transfers();
    ASSERT_TRUE(ravik_cap_start(&dev));
    // The frame's last bytes wait in a transfer that is not full; it then ends -EPROTO.
    ASSERT_TRUE(wait_for([&] { return cam->stats().bytes_streamed >= kFrameBytes; },
                         std::chrono::seconds(3)));
    cam->faults().bulk_errors = 1;
    std::vector<uint8_t> buf(kFrameBytes);
    ravik_frame_info_t info{};
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), 1);
    EXPECT_EQ(info.frame_idx, 0);
    EXPECT_TRUE(buf == cam->render_frame(0));
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), RAVIK_ERR_CAP_ERROR);
}

class SlowCapture : public CaptureTest {
  protected:
    // At 10 frames per second there are 100 ms between frames, which gives a test time to look at
    // the number of ready frames and act on it before the next one arrives.
    SlowCapture() { fps = 10.0; }
};

TEST_F(SlowCapture, ThreeOfFiveReadyFramesLeaveTwo) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    // With five frames ready beforehand, the fetch of three can be served from what is stored.
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 5; }, std::chrono::seconds(3)));
    // The 16 extra bytes hold a known value, so a write past the third frame becomes visible.
    std::vector<uint8_t> buf(3 * kFrameBytes + 16, 0xEE);
    ravik_frame_info_t info{};
    ASSERT_EQ(ravik_cap_get_frames(&dev, 3, buf.data(), 3 * kFrameBytes, &info), 3);
    // At least two and not exactly two, since another frame may arrive between the fetch and this
    // check.
    EXPECT_GE(frames_ready(&dev), 2u);
    EXPECT_EQ(buf[3 * kFrameBytes], 0xEE);  // nothing past the three frames

    // The frames lie back to back and are the three oldest: the next fetch continues them.
    ravik_frame_info_t next{};
    std::vector<uint8_t> one(kFrameBytes);
    ASSERT_EQ(ravik_cap_get_frame(&dev, one.data(), kFrameBytes, &next), 1);
    // info describes the first of the three frames, so the following fetch is three further on.
    // The cast makes the sum wrap like the 16-bit index: 65534 + 3 gives 1.
    EXPECT_EQ(next.frame_idx, static_cast<uint16_t>(info.frame_idx + 3));
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> f(buf.begin() + i * kFrameBytes, buf.begin() + (i + 1) * kFrameBytes);
        EXPECT_NEAR(decoded_distance(f, info), 1.25, 0.05) << i;
    }
}

TEST_F(SlowCapture, GetFrameReturnsAtOnceWhenNothingIsReady) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 1; }, std::chrono::seconds(3)));
    std::vector<uint8_t> buf(kFrameBytes);
    ASSERT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), 1);
    auto t0 = Clock::now();
    // A frame may have come in since the fetch above. The result 0 is expected just when the queue
    // is seen empty.
    if (frames_ready(&dev) == 0) {
        EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), 0);
        // A wait would last the 2.1 s of a fetch; the bound leaves room for slow sanitizer runs.
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    }
}

TEST_F(SlowCapture, SmallBufferGetsTheFramesFirstBytes) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> full(kFrameBytes), part(1000);
    ravik_frame_info_t info{};
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, full.data(), kFrameBytes, &info), 1);
    // The frame counts as fetched although 1000 of its 307200 bytes fit. The reported frame size
    // stays the full one, so a caller can tell that the data was cut.
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, part.data(), 1000, &info), 1);
    EXPECT_EQ(info.frame_size, kFrameBytes);
}

// Once the capture has stopped, a fetch takes no more frames: it returns -2 and leaves the
// frames that were left over where they are, instead of putting one into the buffer of a call
// that reports none.
TEST_F(CaptureTest, FetchAfterStopTakesNoFrame) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 2; }, std::chrono::seconds(3)));
    ASSERT_TRUE(ravik_cap_stop(&dev));
    const uint32_t left = frames_ready(&dev);
    ASSERT_GT(left, 0u);
    std::vector<uint8_t> buf(kFrameBytes);
    ravik_frame_info_t info{};
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, &info), -2);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), -2);
    EXPECT_EQ(info.frame_size, 0u);
    EXPECT_EQ(frames_ready(&dev), left);
}

struct PolicyCase {
    const char *name;
    PayloadPolicy policy;
};

class PayloadShapes : public CaptureTest, public ::testing::WithParamInterface<PolicyCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PolicyCase &c, std::ostream *os) {
    *os << c.name;
}

// Several frames behind one header and frames spread over several payloads come out whole.
TEST_P(PayloadShapes, FramesComeOutWholeAndInOrder) {
    StreamConfig sc = cam->stream();
    sc.policy = GetParam().policy;
    sc.frames_per_payload = 3;
    sc.split_bytes = 100000;
    sc.fps = 60;
    sc.first_fr_idx = 65530;  // the frame index wraps during the test
    cam->set_stream(sc);
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 20 * RAVIK_FRAME_BUF_UNIT));
    ASSERT_TRUE(ravik_cap_start(&dev));

    std::vector<uint8_t> buf(kFrameBytes);
    int prev = -1;
    for (int i = 0; i < 12; ++i) {
        ravik_frame_info_t info{};
        ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info), 1) << i;
        ASSERT_EQ(info.frame_size, kFrameBytes);
        if (prev >= 0) {
            EXPECT_EQ(info.frame_idx, static_cast<uint16_t>(prev + 1)) << i;
        }
        prev = info.frame_idx;
        if (i % 4 == 0) {
            EXPECT_NEAR(decoded_distance(buf, info), 1.25, 0.05) << i;
        }
    }
    // The camera goes quiet: frames it would send while the stop is on its way (a while on a
    // loaded machine) would fill the ready list, and a dropped frame counts discarded bytes.
    cam->faults().bulk_no_data = true;
    ASSERT_TRUE(ravik_cap_stop(&dev));
    rk_stream_state_t st = stream_state(&dev);
    EXPECT_EQ(st.frames_discarded, 0u);
    EXPECT_EQ(st.bytes_discarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, PayloadShapes,
                         ::testing::Values(PolicyCase{"one_frame", PayloadPolicy::one_frame},
                                           PolicyCase{"multi_frame", PayloadPolicy::multi_frame},
                                           PolicyCase{"split", PayloadPolicy::split},
                                           PolicyCase{"mixed", PayloadPolicy::mixed}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureTest, FrameBufferOfTwoFramesStartsAndOneByteLessDoesNot) {
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 614400));
    uint32_t size = 0;
    // The pointer starts as something other than null, so the check below proves that the call
    // wrote to it.
    void *p = &size;
    ASSERT_TRUE(ravik_cap_get_frame_buffer(&dev, &p, &size));
    EXPECT_EQ(size, 614400u);
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_FALSE(ravik_cap_set_frame_buffer(&dev, nullptr, 614400));  // not while capturing
    ASSERT_TRUE(ravik_cap_stop(&dev));

    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 614399));
    ASSERT_TRUE(ravik_cap_get_frame_buffer(&dev, nullptr, &size));
    // The size is accepted but rounded down to whole frames: 614399 / 307200 gives 1, so 307200
    // bytes remain. The start needs room for two frames and refuses.
    EXPECT_EQ(size, 307200u);
    EXPECT_FALSE(ravik_cap_start(&dev));
    EXPECT_TRUE(log_has("capture buffer not set or size is not correct"));
    EXPECT_FALSE(cam->capturing());
}

TEST_F(CaptureTest, RingRefusedByTheKernelNamesItsMemoryLimitAndDoesNotStart) {
    cam->faults().bulk_submit_nomem = RAVIK_CAP_RING_SIZE;
    EXPECT_FALSE(ravik_cap_start(&dev));
    EXPECT_TRUE(log_has("usbfs_memory_mb limits it"));
    EXPECT_TRUE(log_has("no transfer could be submitted; capture not started"));
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_EQ(cam->stats().captures_started, 0u);  // no start command was sent
    // A ring short of some transfers still captures.
    cam->faults().bulk_submit_nomem = 4;
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    EXPECT_TRUE(ravik_cap_stop(&dev));
}

// Every refused submission still took a reference to the connection's device: the ring must not
// carry those transfers over to the connection a USB interface reset makes (the sanitizers see
// the old connection's memory used after the reset released it).
TEST_F(CaptureTest, RingRefusedThenUsbResetCapturesOnTheNewConnection) {
    cam->faults().bulk_submit_nomem = RAVIK_CAP_RING_SIZE;
    EXPECT_FALSE(ravik_cap_start(&dev));
    ASSERT_TRUE(ravik_dev_reset(&dev, 3));
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    EXPECT_TRUE(ravik_cap_stop(&dev));
    EXPECT_FALSE(log_has("transfers still hold the device"));
}

std::atomic<int> g_refused_allocs{0};

libusb_transfer *alloc_refusing_first(int iso_packets) {
    if (g_refused_allocs.fetch_sub(1) > 0) return nullptr;
    return libusb_alloc_transfer(iso_packets);
}

int empty_slots(const ravik_ll_dev_t *ll) {
    int n = 0;
    for (const libusb_transfer *t : ll->ring.transfers) n += t == nullptr;
    return n;
}

// Transfer objects that cannot be had again after a stop leave their slots empty: the log says
// so, the next start skips them and still captures, and its stop fills them again.
TEST_F(CaptureTest, RingSlotsThatCannotBeRenewedAreSkippedUntilTheNextStop) {
    std::vector<uint8_t> buf(kFrameBytes);
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    g_refused_allocs = 3;
    rk_cap_ring_set_alloc(alloc_refusing_first);
    const bool stopped = ravik_cap_stop(&dev);
    rk_cap_ring_set_alloc(nullptr);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(log_has("no memory to renew it"));
    EXPECT_EQ(empty_slots(dev.lldev), 3);

    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_TRUE(log_has("issue failed"));
    EXPECT_EQ(ravik_cap_get_frames(&dev, 2, buf.data(), kFrameBytes, nullptr), 2);
    ASSERT_TRUE(ravik_cap_stop(&dev));
    EXPECT_EQ(empty_slots(dev.lldev), 0);
    EXPECT_EQ(dev.lldev->ring.tx_inflight.load(), 0);
}

TEST_F(CaptureTest, StopOnIdleDeviceSendsNothing) {
    // The commands sent while opening are removed, so whatever is recorded afterwards comes from
    // the stop.
    cam->clear_commands();
    EXPECT_TRUE(ravik_cap_stop(&dev));
    EXPECT_TRUE(cam->commands().empty());
}

TEST_F(CaptureTest, RefusedStartCommandCancelsTheRing) {
    cam->add_fault({.kind = CommandFault::Kind::fail, .code = 0xC2, .sub = 4});
    EXPECT_FALSE(ravik_cap_start(&dev));
    EXPECT_TRUE(log_has("ravik_ll_cap_start failed"));
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_EQ(dev.lldev->ring.tx_inflight.load(), 0);
    EXPECT_EQ(tb->usb_stats(*cam).pending_urbs, 0);
    // The ring is whole again for the next start.
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
}

// A camera that sends nothing: the ring times out a transfer every 500 ms, and the capture ends
// once the silence reaches the set limit, not after a count of time-outs. The error comes
// once; then the capture has stopped.
TEST_F(CaptureTest, SilentCameraEndsTheCaptureAfterTheSetSilence) {
    ASSERT_TRUE(ravik_cap_set_timeout(&dev, 2000));
    cam->faults().bulk_no_data = true;
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(
        wait_for([&] { return dev.lldev->cap_stop.load() != 0; }, std::chrono::seconds(12)));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), -5);
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), -2);
    EXPECT_EQ(log_count("timeout -> stop"), 1u);
    EXPECT_TRUE(log_has("(no stream bytes for 2000 ms)"));
    EXPECT_GE(log_count(" timeout (last_tx=0"), 3u);  // time-outs came before, none ended it
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_FALSE(cam->capturing());
    EXPECT_TRUE(ravik_cap_stop(&dev));
}

struct BulkFaultCase {
    const char *name;
    // The negative value a fetch returns once the fault has stopped the capture.
    int code;
    std::function<void(Faults &)> arm;
};

class BulkFault : public CaptureTest, public ::testing::WithParamInterface<BulkFaultCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BulkFaultCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(BulkFault, StopsCaptureWithItsCode) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    // One good frame comes first, so the fault strikes a running capture and not its start.
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    GetParam().arm(cam->faults());
    int r = 0;
    auto t0 = Clock::now();
    // The fetch that sees the error arrive returns what it got; the next returns the code.
    while ((r = ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr)) >= 0 &&
           Clock::now() - t0 < std::chrono::seconds(5)) {
    }
    // Frames already received keep the loop going with results of 0 or more. If the error does not
    // show within five seconds, r is still not negative and this check fails.
    EXPECT_EQ(r, GetParam().code);
    EXPECT_TRUE(ravik_cap_stop(&dev));
    // The fault is disarmed before the restart, as a bulk_stall left set could stop the new
    // capture too.
    cam->clear_faults();
    // A new start clears the halt and the error.
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
}

// A stall has its own code, -7, while a transfer error and an overflow share -8.
INSTANTIATE_TEST_SUITE_P(
    Faults, BulkFault,
    ::testing::Values(BulkFaultCase{"stall", -7, [](Faults &f) { f.bulk_stall = true; }},
                      BulkFaultCase{"error", -8, [](Faults &f) { f.bulk_errors = 1; }},
                      BulkFaultCase{"overflow", -8, [](Faults &f) { f.bulk_overflow = 1; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureTest, DeviceGoneStopsCaptureAndCloseStillWorks) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    tb->unplug(*cam);
    int r = 0;
    auto t0 = Clock::now();
    // The fetch that sees the error arrive returns what it got; the next returns the code.
    while ((r = ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr)) >= 0 &&
           Clock::now() - t0 < std::chrono::seconds(5)) {
    }
    EXPECT_EQ(r, -8);
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), -2);
    EXPECT_TRUE(ravik_dev_is_gone(&dev));
    // Every transfer in flight ended with no device: the loss is reported once.
    EXPECT_EQ(log_count("camera gone from the bus (no device)"), 1u);
    EXPECT_FALSE(ravik_cap_stop(&dev));  // the camera cannot confirm
    ravik_dev_close(&dev);
    EXPECT_EQ(dev.lldev, nullptr);
    EXPECT_TRUE(log_has("stop capture failed!"));
}

struct ErrLog {
    std::atomic<int> calls{0};
    std::atomic<int> code{0};
    std::atomic<int> arg{0};
    // What on_err returns: true lets delivery go on, false ends it.
    std::atomic<bool> answer{true};
};
ErrLog g_err;
// Atomic because one test counts frames in a waiting thread while a second thread watches the
// number.
std::atomic<int> g_frames{0};

bool on_err(ravik_dev_t *, int32_t code, int32_t arg) {
    g_err.calls++;
    g_err.code = code;
    g_err.arg = arg;
    return g_err.answer.load();
}

void on_frame(ravik_dev_t *, ravik_frame_t *f) {
    // Counts a frame just when it is complete and has data, so an empty or cut delivery shows up
    // as a missing one.
    if (f->info.frame_size == kFrameBytes && f->frame_data) g_frames++;
}

class CallbackTest : public CaptureTest {
  protected:
    void SetUp() override {
        CaptureTest::SetUp();
        // The globals keep their values from one test to the next. They are reset here while the
        // device is open but no capture is running.
        g_err.calls = 0;
        g_err.code = 0;
        g_err.arg = 0;
        g_err.answer = true;
        g_frames = 0;
    }

    // The first frame travels in payloads of 100000 bytes; its second header is corrupted, so
    // the framer drops the frame while it is incomplete.
    void break_first_frame() {
        StreamConfig sc = cam->stream();
        sc.policy = PayloadPolicy::split;
        sc.split_bytes = 100000;
        cam->set_stream(sc);
        // The first payload is a header of 36 bytes and 100000 bytes of the frame, offsets 0 to
        // 100035. Offset 100036 is therefore the first byte of the second header.
        cam->faults().corrupt_at = 36 + 100000;
    }
};

TEST_F(CallbackTest, DiscardedFrameReportsCodeThreeAndCaptureGoesOn) {
    // Called before the start, because the damage belongs to the first frame of the stream.
    break_first_frame();
    ravik_cap_set_callback_on_error(&dev, on_err);
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    EXPECT_EQ(g_err.calls.load(), 1);
    EXPECT_EQ(g_err.code.load(), RAVIK_ERR_CAP_FRAME_DISCARD);
    EXPECT_EQ(g_err.arg.load(), 1);
    // A dropped frame is reported but not kept as an error. A stored code would make later fetches
    // return it, as they do after a stall or the time-outs.
    EXPECT_EQ(dev.lldev->err_code.load(), 0);
}

TEST_F(CallbackTest, ErrorCallbackAnsweringFalseEndsDelivery) {
    break_first_frame();
    g_err.answer = false;
    ravik_cap_set_callback_on_error(&dev, on_err);
    ravik_cap_set_callback_on_frame_ready(&dev, on_frame);
    ASSERT_TRUE(ravik_cap_start(&dev));
    // The wait ends with true as soon as the callback has answered false, before its 5000 ms are
    // over.
    EXPECT_TRUE(ravik_cap_wait(&dev, 5000));
    EXPECT_EQ(g_err.calls.load(), 1);
    int delivered = g_frames.load();
    std::vector<uint8_t> buf(kFrameBytes);
    // Ended delivery looks like an empty queue, with result 0 and not an error code, and the frame
    // callback is not called either.
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), 0);
    EXPECT_EQ(g_frames.load(), delivered);

    ASSERT_TRUE(ravik_cap_stop(&dev));
    g_err.answer = true;
    ASSERT_TRUE(ravik_cap_start(&dev));
    // With no buffer given, the two frames are still counted and go to the frame callback. The new
    // start has lifted the block left by the earlier answer.
    EXPECT_EQ(ravik_cap_get_frames(&dev, 2, nullptr, 0, nullptr), 2);
    EXPECT_GT(g_frames.load(), delivered);
}

// Frames that arrived before a transfer error are handed out first: a fetch that returns an
// error code has taken no frame, so none is lost to its caller.
TEST_F(CallbackTest, FramesReadyBeforeAnErrorComeFirst) {
    struct Case {
        bool callback;
        int last;  // what the fetch returns once the frames are gone
    };
    // With a callback the callback gets the error, and the capture has ended (-2) once the
    // frames are out.
    for (const Case c : {Case{false, RAVIK_ERR_CAP_ERROR}, Case{true, -2}}) {
        ravik_cap_set_callback_on_error(&dev, c.callback ? on_err : nullptr);
        g_err.calls = 0;
        ASSERT_TRUE(ravik_cap_start(&dev));
        ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 2; }, std::chrono::seconds(3)));
        cam->faults().bulk_errors = 1;
        ASSERT_TRUE(
            wait_for([&] { return dev.lldev->err_code.load() < 0; }, std::chrono::seconds(3)));
        const uint32_t ready = frames_ready(&dev);
        std::vector<uint8_t> buf(kFrameBytes);
        uint32_t taken = 0;
        int r = 1;
        while (r == 1) {
            ravik_frame_info_t info{};
            r = ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, &info);
            if (r == 1)
                ++taken;
            else
                EXPECT_EQ(info.frame_size, 0u) << "a frame went to a fetch that returned " << r;
        }
        EXPECT_EQ(r, c.last) << c.callback;
        EXPECT_GE(taken, ready) << c.callback;
        EXPECT_EQ(g_err.calls.load(), c.callback ? 1 : 0);
        ravik_cap_stop(&dev);
        cam->clear_faults();
    }
}

TEST_F(CallbackTest, WaitWithoutLimitDeliversFramesUntilStopped) {
    ravik_cap_set_callback_on_frame_ready(&dev, on_frame);
    ASSERT_TRUE(ravik_cap_start(&dev));
    // A limit of 0 means waiting without end, so the stop must come from a second thread. Its own
    // wait is limited to five seconds, after which it stops the capture even if too few frames
    // came, and the test cannot hang.
    std::thread stopper([&] {
        wait_for([] { return g_frames.load() >= 5; }, std::chrono::seconds(5));
        ravik_cap_stop(&dev);
    });
    EXPECT_TRUE(ravik_cap_wait(&dev, 0));
    stopper.join();
    EXPECT_GE(g_frames.load(), 5);
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
}

// A close from inside a callback would wait for the fetch or wait that runs the callback:
// it is refused, and the device closes once that call has returned.
void close_from_callback(ravik_dev_t *d, ravik_frame_t *f) {
    on_frame(d, f);
    ravik_dev_close(d);
}

TEST_F(CallbackTest, CloseFromInsideTheFrameCallbackIsRefused) {
    ravik_cap_set_callback_on_frame_ready(&dev, close_from_callback);
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 1; }, std::chrono::seconds(3)));
    EXPECT_FALSE(ravik_cap_wait(&dev, 300));  // it times out: the capture goes on
    EXPECT_GE(g_frames.load(), 1);
    EXPECT_TRUE(log_has("called from inside a call on the same device"));
    EXPECT_TRUE(ravik_cap_is_ongoing(&dev));  // still open and streaming
    ravik_dev_close(&dev);
    EXPECT_EQ(dev.lldev, nullptr);
}

TEST_F(CallbackTest, WaitTimesOutWhileCaptureRuns) {
    ravik_cap_set_callback_on_frame_ready(&dev, on_frame);
    ASSERT_TRUE(ravik_cap_start(&dev));
    // Long enough for the first frame to arrive on a loaded machine under a sanitizer.
    EXPECT_FALSE(ravik_cap_wait(&dev, 2000));
    EXPECT_GT(g_frames.load(), 0);
    EXPECT_TRUE(log_has("[ravik_cap_wait]  timeout ..."));
    EXPECT_FALSE(rk_dev_is_busy(&dev));
}

// A frame above the 6220800 bytes of the frame-ready path's buffer (here the upload mode's
// package, sent as one frame) reaches the callback whole.
struct BigFrame {
    std::atomic<uint32_t> size{0};
    std::atomic<bool> intact{false};
    std::vector<uint8_t> expected;
};
BigFrame g_big;

void on_big_frame(ravik_dev_t *, ravik_frame_t *f) {
    const auto &want = g_big.expected;
    g_big.intact = f->info.frame_size == want.size() && f->frame_data &&
                   memcmp(f->frame_data, want.data(), want.size()) == 0;
    g_big.size = f->info.frame_size;
}

TEST_F(CallbackTest, FrameLargerThanTheCallbackBufferArrivesWhole) {
    g_big.expected.resize(7000000);
    for (size_t i = 0; i < g_big.expected.size(); ++i)
        g_big.expected[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    cam->set_calibration_package(g_big.expected);
    ravik_param_item_t mode{};
    mode.param_id = RAVIK_PARAM_DEV_MODE;
    mode.param_val_len = 1;
    mode.param_val[0] = RAVIK_DEV_MODE_DATA_UP;
    ASSERT_TRUE(ravik_param_batch_set(&dev, &mode, 1));
    ravik_cap_set_callback_on_frame_ready(&dev, on_big_frame);
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) >= 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(ravik_cap_get_frame(&dev, nullptr, 0, nullptr), 1);
    EXPECT_EQ(g_big.size.load(), 7000000u);
    EXPECT_TRUE(g_big.intact.load());
    EXPECT_TRUE(ravik_cap_stop(&dev));
}

// A USB interface reset takes the ring's connection away: the capture is stopped and drained
// first, so that later stops, starts and the close find no transfer of the old connection.
TEST_F(CaptureTest, UsbInterfaceResetDuringCaptureStopsItFirst) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    ASSERT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    ASSERT_TRUE(ravik_dev_reset(&dev, 3));
    EXPECT_TRUE(
        log_has("[ravik_dev_reset] capture running: stopping it before the USB interface reset"));
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_TRUE(ravik_cap_stop(&dev));
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
    ravik_dev_close(&dev);
    EXPECT_EQ(tb->usb_stats(*cam).pending_urbs, 0);
}

TEST_F(CaptureTest, CloseWhileAnotherThreadWaitsInFetch) {
    cam->faults().bulk_no_data = true;  // nothing arrives: the fetch would wait 12 s
    ASSERT_TRUE(ravik_cap_start(&dev));
    // A value the fetch cannot return, as it yields at most 100 frames or a negative code, so a
    // missing result is noticed.
    std::atomic<int> result{1000};
    std::vector<uint8_t> buf(kFrameBytes);
    std::thread fetcher(
        [&] { result = ravik_cap_get_frames(&dev, 100, buf.data(), kFrameBytes, nullptr); });
    // A pending request shows that the other thread is really inside the fetch. Closing earlier
    // would test just a fetch on a closed device.
    ASSERT_TRUE(
        wait_for([&] { return dev.lldev->get_req.load() != nullptr; }, std::chrono::seconds(2)));
    auto t0 = Clock::now();
    ravik_dev_close(&dev);
    // The join comes before result is read and before buf goes out of scope, since the fetching
    // thread uses both.
    fetcher.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    // -2 when the stop was confirmed before the fetch looked, else the 0 frames it got.
    EXPECT_TRUE(result.load() == -2 || result.load() == 0) << result.load();
    EXPECT_EQ(dev.lldev, nullptr);
}

TEST_F(CaptureTest, SnapshotOnIdleDeviceStartsAndStops) {
    std::vector<uint8_t> buf(kFrameBytes);
    ravik_frame_info_t info{};
    ASSERT_TRUE(ravik_cap_snapshot(&dev, buf.data(), kFrameBytes, &info));
    EXPECT_EQ(info.frame_size, kFrameBytes);
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_FALSE(cam->capturing());
    // The snapshot found no capture running and started exactly one of its own, which the checks
    // above show to be ended again.
    EXPECT_EQ(cam->stats().captures_started, 1u);
    EXPECT_NEAR(decoded_distance(buf, info), 1.25, 0.05);
}

TEST_F(CaptureTest, SnapshotWithoutFrameFailsAfterItsTimeout) {
    cam->faults().bulk_no_data = true;
    std::vector<uint8_t> buf(kFrameBytes);
    auto t0 = Clock::now();
    EXPECT_FALSE(ravik_cap_snapshot(&dev, buf.data(), kFrameBytes, nullptr));
    // The snapshot may not give up early: it waits its full two seconds for a frame, and then
    // still stops the capture it started.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
}

}  // namespace
}  // namespace usb_test

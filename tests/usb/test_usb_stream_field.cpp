// Capture as cameras in the field stream: slow and triggered cameras, silences, bytes lost
// inside frames, errors that must not be masked, a close that meets a reset, hostile sizes.
#include <algorithm>
#include <atomic>
#include <ostream>
#include <regex>
#include <thread>

#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr uint32_t kFrameBytes = 320 * 240 * 4;
constexpr uint32_t kHdr = 36;

class FieldTest : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        CameraConfig cfg = default_config();
        cfg.stream.fps = 30;
        cam = &add_camera(cfg);
        ASSERT_TRUE(open_first());
        reference = cam->render_frame(0);  // a still scene: every frame is the same
    }

    void set_stream(double fps, PayloadPolicy policy = PayloadPolicy::one_frame) {
        StreamConfig sc = cam->stream();
        sc.fps = fps;
        sc.policy = policy;
        sc.split_bytes = 100000;
        cam->set_stream(sc);
    }

    // Fetches for `span`, checking every frame against the scene; the first error ends it.
    struct Run {
        int frames = 0;
        int error = 0;
        std::vector<uint16_t> indices;
        bool all_whole = true;
    };
    // Fetches for `span`, or until a frame of index `until` or later came (a slow machine, a
    // sanitizer build, may take long for the first frames).
    Run fetch_for(Clock::duration span, int until = -1) {
        Run run;
        std::vector<uint8_t> buf(kFrameBytes);
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            if (until >= 0 && !run.indices.empty() && run.indices.back() >= until) break;
            ravik_frame_info_t info{};
            const int r = ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, &info);
            if (r < 0) {
                run.error = r;
                break;
            }
            if (r == 0) continue;
            ++run.frames;
            run.indices.push_back(info.frame_idx);
            if (info.frame_size != kFrameBytes || buf != reference) run.all_whole = false;
        }
        return run;
    }

    Camera *cam = nullptr;
    std::vector<uint8_t> reference;
};

// A camera slower than the ring fills streams on: transfers waiting behind others time out,
// which is no silence. (A minute of each rate runs in the soak.)
class SlowStream : public FieldTest, public ::testing::WithParamInterface<double> {};

TEST_P(SlowStream, StreamsWithoutError) {
    const double fps = GetParam();
    set_stream(fps);
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Run run = fetch_for(std::chrono::seconds(11));
    EXPECT_EQ(run.error, 0) << ravik_error_name(run.error);
    EXPECT_TRUE(ravik_cap_is_ongoing(&dev));
    EXPECT_GE(run.frames, std::max(1, static_cast<int>(fps * 11) - 2));
    EXPECT_TRUE(run.all_whole);
    EXPECT_FALSE(log_has("timeout -> stop"));
    EXPECT_TRUE(ravik_cap_stop(&dev));
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowStream, ::testing::Values(0.2, 1.0, 5.0, 10.0),
                         [](const auto &info) {
                             return "fps_" + std::to_string(static_cast<int>(info.param * 10)) +
                                    "_tenths";
                         });

// A triggered camera: frames, a silence longer than any transfer waits (and, before, long
// enough for 64 time-outs), frames again.
TEST_F(FieldTest, SilenceOfSixSecondsThenStreamingGoesOn) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    Run before = fetch_for(std::chrono::seconds(1));
    ASSERT_GT(before.frames, 5);
    cam->faults().silence_ms = 6000;
    const Run after = fetch_for(std::chrono::seconds(8));
    EXPECT_EQ(after.error, 0) << ravik_error_name(after.error);
    EXPECT_GT(after.frames, 5);
    EXPECT_TRUE(ravik_cap_is_ongoing(&dev));
}

struct SilenceCase {
    const char *name;
    uint32_t limit_ms;
    int silence_ms;
    int error;  // what the capture ends with (0: it goes on)
};
void PrintTo(const SilenceCase &c, std::ostream *os) {
    *os << c.name;
}
class SilenceLimit : public FieldTest, public ::testing::WithParamInterface<SilenceCase> {};

// The silence that ends a capture is the one set; 0 never ends it. The error comes once, then
// the capture has stopped.
TEST_P(SilenceLimit, EndsTheCaptureAfterTheSetSilenceOnly) {
    const SilenceCase c = GetParam();
    ASSERT_TRUE(ravik_cap_set_timeout(&dev, c.limit_ms));
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_GT(fetch_for(std::chrono::milliseconds(500)).frames, 2);
    cam->faults().silence_ms = c.silence_ms;
    const Run run = fetch_for(std::chrono::milliseconds(c.silence_ms + 2500));
    EXPECT_EQ(run.error, c.error) << ravik_error_name(run.error);
    std::vector<uint8_t> buf(kFrameBytes);
    if (c.error != 0) {
        EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
        EXPECT_FALSE(cam->capturing());  // stopped on the camera too
        EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), -2);
        EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), -2);
    } else {
        EXPECT_TRUE(ravik_cap_is_ongoing(&dev));
        EXPECT_GT(run.frames, 2);
    }
    EXPECT_TRUE(ravik_cap_stop(&dev));
    // The next capture starts afresh.
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), kFrameBytes, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, SilenceLimit,
                         ::testing::Values(SilenceCase{"limit_1500_ms_silence_3_s", 1500, 3000,
                                                       RAVIK_ERR_CAP_TIMEOUT},
                                           SilenceCase{"limit_4_s_silence_3_s", 4000, 3000, 0},
                                           SilenceCase{"never_silence_4_s", 0, 4000, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FieldTest, ErrorCallbackThatAcceptsStillEndsTheCapture) {
    static std::atomic<int> calls{0};
    calls = 0;
    ravik_cap_set_callback_on_error(&dev, [](ravik_dev_t *, int32_t code, int32_t) {
        if (code < 0) ++calls;
        return true;
    });
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_GT(fetch_for(std::chrono::milliseconds(300)).frames, 2);
    cam->faults().bulk_errors = 1;
    const Run run = fetch_for(std::chrono::seconds(3));
    // The callback got the error; the fetch returns it too unless it took a frame then.
    EXPECT_TRUE(run.error == RAVIK_ERR_CAP_ERROR || run.error == -2) << run.error;
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), -2);
}

// A transfer error while frames break behind it: the error is what the application gets,
// not the discards that follow.
TEST_F(FieldTest, TransferErrorIsNotMaskedByALaterDiscard) {
    set_stream(0, PayloadPolicy::split);  // as fast as the host reads: the ring stays full
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_GT(fetch_for(std::chrono::milliseconds(300)).frames, 2);
    cam->faults().bulk_errors = 1;
    cam->faults().corrupt_headers = 40;
    ASSERT_TRUE(
        wait_for([&] { return dev.lldev->ring.tx_inflight.load() == 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(dev.lldev->err_code.load(), RAVIK_ERR_CAP_ERROR);
    const Run run = fetch_for(std::chrono::seconds(3));
    EXPECT_EQ(run.error, RAVIK_ERR_CAP_ERROR);
    EXPECT_TRUE(run.all_whole);
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
}

// --- bytes lost inside frames ---------------------------------------------------------------

struct LossCase {
    const char *name;
    bool split;
    int64_t at;      // in the frame's payload bytes (negative: from its end)
    int64_t count;   // bytes lost
    bool next_lost;  // the loss took the next frame's header too
};
void PrintTo(const LossCase &c, std::ostream *os) {
    *os << c.name;
}
class ByteLoss : public FieldTest, public ::testing::WithParamInterface<LossCase> {};

// Stream offset of byte `at` of frame 2's payload.
int64_t payload_offset(bool split, int64_t at) {
    const int64_t pieces = split ? (kFrameBytes + 99999) / 100000 : 1;
    const int64_t frame_span = kFrameBytes + pieces * kHdr;
    const int64_t in = at < 0 ? kFrameBytes + at : at;
    const int64_t piece = split ? in / 100000 : 0;
    return 2 * frame_span + (piece + 1) * kHdr + in;
}

TEST_P(ByteLoss, NoFrameMixesTwoAndTheNextIsSaved) {
    const LossCase c = GetParam();
    set_stream(30, c.split ? PayloadPolicy::split : PayloadPolicy::one_frame);
    cam->faults().drop_count = static_cast<int>(c.count);
    cam->faults().drop_at = payload_offset(c.split, c.at);
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Run run = fetch_for(std::chrono::seconds(10), 8);
    EXPECT_EQ(run.error, 0);
    EXPECT_TRUE(run.all_whole) << "a frame was pieced from two";
    const std::vector<uint16_t> &ix = run.indices;
    EXPECT_EQ(std::count(ix.begin(), ix.end(), 2), 0);
    const uint16_t saved = c.next_lost ? 4 : 3;
    EXPECT_EQ(std::count(ix.begin(), ix.end(), saved), 1) << "the frame after the loss";
    EXPECT_GE(stream_state(&dev).frames_discarded, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, ByteLoss,
    ::testing::Values(LossCase{"one_byte_at_start", false, 0, 1, false},
                      LossCase{"one_byte_at_end", false, -1, 1, false},
                      LossCase{"35_bytes_middle", false, 300000, 35, false},
                      LossCase{"35_bytes_at_end", false, -35, 35, false},
                      LossCase{"36_bytes_middle", false, 300000, 36, false},
                      LossCase{"512_bytes_at_end", false, -512, 512, false},
                      LossCase{"a_transfer_middle", false, 50000, 131072, false},
                      LossCase{"swallows_next_header", false, -1000, 1036 + 1000, true},
                      LossCase{"split_one_byte_at_start", true, 0, 1, false},
                      LossCase{"split_35_bytes_in_last_piece", true, -35, 35, false},
                      LossCase{"split_512_bytes_middle", true, 300000, 512, false},
                      LossCase{"split_a_transfer_at_end", true, -131072, 131072, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- memory the camera can make the library hold ----------------------------------------------

TEST_F(FieldTest, FrameLargerThanTheDriverDescribesIsRefusedUnallocated) {
    // Frames of 4 x the camera's size.
    StreamConfig sc = cam->stream();
    sc.source = [](uint64_t, SourcedFrame *f) {
        f->bytes.assign(4 * kFrameBytes, 7);
        f->width = 640;
        f->height = 480;
        return true;
    };
    cam->set_stream(sc);
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for([&] { return stream_state(&dev).frames_discarded >= 3; },
                         std::chrono::seconds(3)));
    EXPECT_EQ(stream_state(&dev).frames_done, 0u);
    EXPECT_TRUE(log_has("above 307200 bytes"));
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(ravik_cap_get_frame(&dev, buf.data(), kFrameBytes, nullptr), 0);
}

}  // namespace
}  // namespace usb_test

namespace usb_test {
namespace {

// A close that meets a USB interface reset of a running capture: whatever the delay, the
// camera is not left streaming. The re-enumeration is quick here so that the rounds are short;
// the delays still fall before, inside and after the reset's stop, teardown and reopen.
class ResetMeetsClose : public UsbTest, public ::testing::WithParamInterface<int> {};

TEST_P(ResetMeetsClose, NoCameraIsLeftStreaming) {
    CameraConfig cfg = default_config();
    cfg.stream.fps = 30;
    cfg.reenum_delay_ms = 20;
    Camera &cam = add_camera(cfg);
    const int delay_us = GetParam();
    // 19 rounds of each of the 11 delays: 209 rounds over 0-700 ms.
    for (int round = 0; round < 19; ++round) {
        SCOPED_TRACE(round);
        dev = ravik_dev_t{};
        ASSERT_TRUE(open_first());
        ASSERT_TRUE(ravik_cap_start(&dev));
        ASSERT_TRUE(cam.capturing());
        std::thread resetter([&] { ravik_dev_reset(&dev, 3); });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us + round * 100));
        ravik_dev_close(&dev);
        resetter.join();
        EXPECT_FALSE(cam.capturing()) << "delay " << delay_us << " us";
        // A reset cut short by the close leaves the camera re-enumerating.
        ASSERT_TRUE(wait_for(
            [] {
                ravik_dev_t found[2]{};
                return ravik_dev_list(found, 2) == 1;
            },
            std::chrono::seconds(3)));
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, ResetMeetsClose,
                         ::testing::Values(0, 500, 1000, 2000, 3000, 5000, 10000, 50000, 200000,
                                           400000, 700000),
                         [](const auto &info) { return "us_" + std::to_string(info.param); });

}  // namespace
}  // namespace usb_test

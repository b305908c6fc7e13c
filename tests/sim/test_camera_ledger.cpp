// Camera model: damage on demand (headers, payload bytes) and the ledger that tells what
// became of every frame queued in a capture.
#include <gtest/gtest.h>

#include "sim_host.h"

using namespace simtest;

namespace {

constexpr size_t kUnit = 307200 + kStreamHdrLen;  // one OPT8241 frame behind its header

StreamConfig fast(PayloadPolicy p = PayloadPolicy::one_frame) {
    StreamConfig s;
    s.fps = 0;
    s.policy = p;
    return s;
}

size_t differing_bytes(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

std::vector<uint8_t> clean_stream(StreamConfig sc, size_t bytes) {
    Camera cam;
    cam.set_stream(sc);
    Host h{cam};
    EXPECT_TRUE(h.cap_start());
    return h.pull(bytes);
}

TEST(CameraLedger, DamagedHeaderHidesItsFrameAndTheCheckSeesIt) {
    for (int trial = 0; trial < 40; ++trial) {  // many byte positions and flips
        Camera cam;
        cam.set_stream(fast());
        Host h{cam};
        ASSERT_TRUE(h.cap_start());
        // URBs of one frame each keep the camera from queueing ahead.
        ASSERT_EQ(h.pull(kUnit, kUnit).size(), kUnit);
        cam.faults().corrupt_headers = 1;
        auto rest = h.pull(2 * kUnit, kUnit);
        ASSERT_GE(rest.size(), 2 * kUnit);
        EXPECT_FALSE(StreamHeader::decode(&rest[0], nullptr)) << trial;
        EXPECT_TRUE(StreamHeader::decode(&rest[kUnit], nullptr)) << trial;
        ASSERT_TRUE(h.cap_stop());
        const CameraStats st = cam.stats();
        EXPECT_EQ(st.headers_damaged, 1u);
        EXPECT_EQ(st.frames_hidden, 1u);
        EXPECT_EQ(st.last_hidden_idx, 1u);
        // Every frame queued is settled: left whole, hidden, or cut off by the stop.
        EXPECT_EQ(st.frames_hidden + st.frames_cut + 2, st.frames_sent) << trial;
    }
}

TEST(CameraLedger, SplitFramesHaveOnlyContinuationHeadersDamaged) {
    StreamConfig sc = fast(PayloadPolicy::split);
    sc.split_bytes = 100000;
    Camera cam;
    cam.set_stream(sc);
    cam.faults().corrupt_headers = 1;
    Host h{cam};
    ASSERT_TRUE(h.cap_start());
    auto s = h.pull(307200 + 4 * kStreamHdrLen);
    ASSERT_GE(s.size(), 100000 + 2 * kStreamHdrLen);
    EXPECT_TRUE(StreamHeader::decode(&s[0], nullptr));
    EXPECT_FALSE(StreamHeader::decode(&s[100000 + kStreamHdrLen], nullptr));
    ASSERT_TRUE(h.cap_stop());
    EXPECT_EQ(cam.stats().frames_hidden, 0u);  // the frame is broken, not hidden
}

TEST(CameraLedger, PayloadDamageChangesOneByte) {
    Camera cam;
    cam.set_stream(fast());
    cam.faults().corrupt_payloads = 1;
    Host h{cam};
    ASSERT_TRUE(h.cap_start());
    auto s = h.pull(2 * kUnit);
    auto c = clean_stream(fast(), 2 * kUnit);
    EXPECT_EQ(differing_bytes(s, c), 1u);
    EXPECT_TRUE(StreamHeader::decode(&s[0], nullptr));
    EXPECT_TRUE(StreamHeader::decode(&s[kUnit], nullptr));
    EXPECT_EQ(cam.stats().payload_bytes_damaged, 1u);
}

TEST(CameraLedger, FramesStillInTheCameraAtStopAreCut) {
    StreamConfig sc = fast(PayloadPolicy::multi_frame);
    sc.frames_per_payload = 3;
    Camera cam;
    cam.set_stream(sc);
    Host h{cam};
    ASSERT_TRUE(h.cap_start());
    // The first payload's header and its first frame leave; the next two frames stay.
    auto s = h.pull(kStreamHdrLen + 307200, kStreamHdrLen + 307200);
    ASSERT_EQ(s.size(), kStreamHdrLen + 307200);
    ASSERT_TRUE(h.cap_stop());
    const CameraStats st = cam.stats();
    EXPECT_EQ(st.frames_sent, 3u);
    EXPECT_EQ(st.frames_cut, 2u);
    EXPECT_EQ(st.frames_hidden, 0u);
}

TEST(CameraLedger, ClearFaultsDisarmsDamage) {
    Camera cam;
    cam.faults().corrupt_headers = 3;
    cam.faults().corrupt_payloads = 3;
    cam.clear_faults();
    cam.set_stream(fast());
    Host h{cam};
    ASSERT_TRUE(h.cap_start());
    auto s = h.pull(2 * kUnit);
    EXPECT_EQ(differing_bytes(s, clean_stream(fast(), 2 * kUnit)), 0u);
}

}  // namespace

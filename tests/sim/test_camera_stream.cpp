// Camera model: the bulk stream (headers, payload policies, URB completion, scene rendering,
// stream faults, data-upload mode).
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "sim_host.h"

using namespace simtest;

namespace {

// Independent Fletcher-16 so that a fault in the model's checksum cannot hide.
uint16_t fletcher(const uint8_t *p, size_t n) {
    int a = 0, b = 0;
    // Reducing after every byte keeps both sums below 255 for any length. Bytes 1, 2: a = 1, b =
    // 1, then a = 3, b = 4, which returns 0x0403.
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 255;
        b = (b + a) % 255;
    }
    return uint16_t(b << 8 | a);
}

// Pixel words are little-endian, 4 bytes each. The casts come before the shifts because a byte
// promoted to int and shifted by 24 could reach the sign bit.
uint32_t word(const std::vector<uint8_t> &f, size_t px) {
    return uint32_t(f[4 * px]) | uint32_t(f[4 * px + 1]) << 8 | uint32_t(f[4 * px + 2]) << 16 |
           uint32_t(f[4 * px + 3]) << 24;
}

// With fps at 0 the stream is not paced, so the tests need not wait for frames to fall due.
StreamConfig fast(PayloadPolicy p = PayloadPolicy::one_frame) {
    StreamConfig s;
    s.fps = 0;
    s.policy = p;
    return s;
}

Camera &started(Camera &cam, StreamConfig sc) {
    cam.set_stream(sc);
    Host h{cam};
    EXPECT_TRUE(h.cap_start());
    return cam;
}

// One frame is 320 x 240 x 4 = 307200 bytes. With the 36-byte header a payload takes 307236, so
// header k starts at k * 307236.
TEST(CameraStream, HeaderLayoutAndChecksum) {
    Camera cam;
    StreamConfig sc = fast();
    sc.sensor_words = {400, 402, 398, 404};
    sc.reserved_word = 0xA1B2C3D4;
    // Two below the 16-bit wrap: the headers carry 65534, 65535, 0, while fr_idx counts 0, 1, 2 on
    // its own.
    sc.first_hdr_idx = 65534;
    started(cam, sc);
    auto s = Host{cam}.pull(3 * 307236);
    ASSERT_GE(s.size(), 3u * 307236);
    for (int k = 0; k < 3; ++k) {
        const uint8_t *p = &s[size_t(k) * 307236];
        EXPECT_EQ(p[0], 0xFB);
        EXPECT_EQ(p[1], 0x98);
        EXPECT_EQ(p[2] | p[3] << 8, (65534 + k) & 0xFFFF);
        EXPECT_EQ(uint32_t(p[4] | p[5] << 8 | p[6] << 16), 307200u);   // len
        EXPECT_EQ(uint32_t(p[8] | p[9] << 8 | p[10] << 16), 307200u);  // frame_size
        EXPECT_EQ(p[12] | p[13] << 8, k);                              // fr_idx
        EXPECT_EQ(p[16] | p[17] << 8, 320);
        EXPECT_EQ(p[18] | p[19] << 8, 240);
        EXPECT_EQ(p[20] | p[21] << 8, 400);
        EXPECT_EQ(p[26] | p[27] << 8, 404);
        EXPECT_EQ(uint32_t(p[28] | p[29] << 8 | p[30] << 16 | uint32_t(p[31]) << 24), 0xA1B2C3D4u);
        EXPECT_EQ(p[32] & 1, 1);
        // The checksum covers the 34 bytes before it and is stored low byte first, that is the
        // plain sum and then the sum of sums.
        const uint16_t ck = fletcher(p, 34);
        EXPECT_EQ(p[34], ck & 0xFF);
        EXPECT_EQ(p[35], ck >> 8);
    }
}

TEST(CameraStream, PayloadPolicies) {
    {
        Camera cam;
        auto sc = fast(PayloadPolicy::multi_frame);
        // Three frames share one header. fr_idx names the first frame inside, so it goes 0, 3, 6
        // while idx goes 0, 1, 2.
        sc.frames_per_payload = 3;
        started(cam, sc);
        auto p = parse(Host{cam}.pull(3 * (921600 + 36)));
        ASSERT_TRUE(p.ok);
        ASSERT_GE(p.payloads.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(p.payloads[i].h.len, 3u * 307200);
            EXPECT_EQ(p.payloads[i].h.fr_idx, 3 * i);
            EXPECT_EQ(p.payloads[i].h.idx, i);
        }
    }
    {
        Camera cam;
        auto sc = fast(PayloadPolicy::split);
        // 307200 bytes in pieces of 100000 give three full ones and 7200 left, so a frame costs
        // four headers. All four repeat the frame's fr_idx; flag bit 0 is set only on the piece
        // that starts the frame.
        sc.split_bytes = 100000;
        started(cam, sc);
        auto p = parse(Host{cam}.pull(2 * (307200 + 4 * 36)));
        ASSERT_TRUE(p.ok);
        ASSERT_GE(p.payloads.size(), 8u);
        const uint32_t lens[] = {100000, 100000, 100000, 7200};
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(p.payloads[i].h.len, lens[i % 4]);
            EXPECT_EQ(p.payloads[i].h.fr_idx, i / 4);
            EXPECT_EQ(p.payloads[i].h.flags & 1, i % 4 == 0 ? 1 : 0);
        }
    }
    {
        Camera cam;
        auto sc = fast(PayloadPolicy::mixed);
        // The mixed policy goes from a payload of two frames, 2 * 307200 = 614400, to a frame cut
        // at 200000, with 107200 left for its second piece.
        sc.frames_per_payload = 2;
        sc.split_bytes = 200000;
        started(cam, sc);
        auto p = parse(Host{cam}.pull(4 * 307200 + 8 * 36));
        ASSERT_GE(p.payloads.size(), 3u);
        EXPECT_EQ(p.payloads[0].h.len, 614400u);  // frames 0, 1
        EXPECT_EQ(p.payloads[1].h.len, 200000u);  // frame 2 ...
        EXPECT_EQ(p.payloads[1].h.fr_idx, 2);
        EXPECT_EQ(p.payloads[2].h.len, 107200u);  // ... continued
        EXPECT_EQ(p.payloads[2].h.fr_idx, 2);
        EXPECT_EQ(p.payloads[2].h.flags & 1, 0);
    }
}

TEST(CameraStream, UrbCompletionModes) {
    {
        Camera cam;
        auto sc = fast();
        // A payload of 307236 bytes fills two URBs of 131072 and leaves 45092. The third URB
        // completes short with those, and the next payload starts in a new one.
        sc.completion = UrbCompletion::at_payload_end;
        started(cam, sc);
        std::vector<size_t> sizes;
        Host{cam}.pull(2 * 307236, 131072, &sizes);
        ASSERT_GE(sizes.size(), 6u);
        EXPECT_EQ(sizes[0], 131072u);
        EXPECT_EQ(sizes[1], 131072u);
        EXPECT_EQ(sizes[2], 307236u - 262144u);  // ends with the payload
        EXPECT_EQ(sizes[3], 131072u);
    }
    {
        // Paced frames: the URB that takes a frame's tail completes when nothing else is ready.
        Camera cam;
        StreamConfig sc;
        sc.fps = 5;
        started(cam, sc);
        std::vector<size_t> sizes;
        Host{cam}.pull(2 * 307236, 131072, &sizes);
        ASSERT_GE(sizes.size(), 3u);
        EXPECT_EQ(sizes[2], 307236u - 262144u);
    }
    {
        Camera cam;
        auto sc = fast();
        // Five URBs reach past the end of the second payload at byte 614472, yet none completes
        // short, so headers may lie anywhere inside a URB.
        sc.completion = UrbCompletion::when_full;
        started(cam, sc);
        std::vector<size_t> sizes;
        Host{cam}.pull(5 * 131072, 131072, &sizes);
        for (size_t n : sizes) EXPECT_EQ(n, 131072u);
    }
}

TEST(CameraStream, OptFramesDecodeToTheScene) {
    Camera cam;
    cam.set_scene(Scene::ramp(0.5, 2.5, 0.3));
    auto f = cam.render_frame(0);
    ASSERT_EQ(f.size(), 307200u);
    for (int x : {0, 100, 319}) {
        const uint32_t w = word(f, size_t(50 * 320 + x));
        // Bits 16 to 27 hold the distance as a fraction of kOptRangeM in 4096 steps, bits 0 to 11
        // the 0.3 given to the ramp as a fraction of 1. The tolerances are a little above half a
        // step, enough for rounding.
        const double d = double((w >> 16) & 0xFFF) / 4096.0 * kOptRangeM;
        EXPECT_NEAR(d, 0.5 + 2.0 * x / 319.0, 0.0004) << x;
        EXPECT_NEAR(double(w & 0xFFF) / 4096.0, 0.3, 0.0002);
    }
    // Beyond the unambiguous range the phase wraps.
    cam.set_scene(Scene::plane(kOptRangeM + 0.5));
    f = cam.render_frame(0);
    EXPECT_NEAR(double((word(f, 0) >> 16) & 0xFFF) / 4096.0 * kOptRangeM, 0.5, 0.0004);

    // Garbage in the unused upper nibbles leaves the 12-bit fields as they were.
    StreamConfig sc;
    sc.opt_noise_high_bits = true;
    cam.set_stream(sc);
    // 1.561419 is half the range, so its field is 0x800, and 0.25 * 4096 is 0x400. The fields are
    // compared exactly, so one garbage bit in them would fail.
    cam.set_scene(Scene::plane(1.561419, 0.25));
    f = cam.render_frame(0);
    int high = 0;
    for (size_t px = 0; px < 76800; ++px) {
        const uint32_t w = word(f, px);
        ASSERT_EQ((w >> 16) & 0xFFF, 0x800u);
        ASSERT_EQ(w & 0xFFF, 0x400u);
        // The mask picks the top four bits of each half-word. Evenly spread garbage leaves all
        // eight at zero in one pixel of 256, about 300 of 76800, so the limit of 70000 has ample
        // room.
        if ((w & 0xF000F000u) != 0) ++high;
    }
    EXPECT_GT(high, 70000);
}

TEST(CameraStream, NoiseIsGaussianAroundTheScene) {
    Camera cam;
    Scene s = Scene::plane(1.0, 0.5);
    s.distance_noise_m = 0.01;
    cam.set_scene(s);
    auto f = cam.render_frame(0);
    double sum = 0, sq = 0;
    for (size_t px = 0; px < 76800; ++px) {
        const double d = double((word(f, px) >> 16) & 0xFFF) / 4096.0 * kOptRangeM;
        sum += d;
        sq += d * d;
    }
    // The deviation is the root of the mean square less the squared mean. Over 76800 pixels the
    // mean of 0.01 m noise strays by about 0.00004 m, far inside the tolerance.
    const double mean = sum / 76800, sd = std::sqrt(sq / 76800 - mean * mean);
    EXPECT_NEAR(mean, 1.0, 0.001);
    EXPECT_NEAR(sd, 0.01, 0.001);
}

TEST(CameraStream, EpcFrameSizes) {
    Camera e660({.product = "RVK-E1-0001"});
    Camera e2({.product = "RVK-E2-0001"});
    Camera e635({.product = "RVK-E2-0001", .chip = ChipKind::epc635});
    EXPECT_EQ(e660.frame_bytes(), 614400u);
    EXPECT_EQ(e2.frame_bytes(), 614400u);  // E2 cameras stream the EPC660's frames
    EXPECT_EQ(e635.frame_bytes(), 76800u);
    started(e635, fast());
    auto p = parse(Host{e635}.pull(2 * (76800 + 36)));
    ASSERT_GE(p.payloads.size(), 2u);
    EXPECT_EQ(p.payloads[0].h.width, 160);
    EXPECT_EQ(p.payloads[0].h.height, 60);
    EXPECT_EQ(p.payloads[0].h.frame_format, 2);
}

TEST(CameraStream, FrameLimitAndRestart) {
    Camera cam;
    cam.set_stream(fast());
    Host h{cam};
    // The argument of start is a frame limit. The pull asks for ten payloads and returns with the
    // two that exist.
    ASSERT_TRUE(h.exec(kCmdReg, 4, Host::le32(2)));
    auto p = parse(h.pull(10 * 307236));
    EXPECT_EQ(p.payloads.size(), 2u);
    ASSERT_TRUE(h.cap_start());  // numbering starts again
    p = parse(h.pull(307236));
    ASSERT_EQ(p.payloads.size(), 1u);
    EXPECT_EQ(p.payloads[0].h.idx, 0);
    EXPECT_EQ(cam.stats().captures_started, 2u);
}

TEST(CameraStream, SourcedFramesGoOutAsGivenAndEndTheStream) {
    Camera cam({.product = "RVK-E1-0001"});
    StreamConfig sc = fast();
    // Two frames of different sizes, then the source has no more.
    sc.source = [](uint64_t n, SourcedFrame *f) {
        if (n >= 2) return false;
        f->bytes.assign(n == 0 ? 1200000 : 10, uint8_t(0x40 + n));
        f->format = uint16_t(7 + n);
        f->width = 20;
        f->height = uint16_t(30 + n);
        return true;
    };
    started(cam, sc);
    auto p = parse(Host{cam}.pull(1200000 + 10 + 3 * 36));
    ASSERT_TRUE(p.ok);
    // The big frame needs two payloads (at most 0xFFFFF bytes each), the small one one.
    ASSERT_EQ(p.payloads.size(), 3u);
    EXPECT_EQ(p.payloads[0].h.frame_size, 1200000u);
    EXPECT_EQ(p.payloads[0].h.flags, 1);
    EXPECT_EQ(p.payloads[1].h.flags, 0);
    EXPECT_EQ(p.payloads[0].data.size() + p.payloads[1].data.size(), 1200000u);
    EXPECT_EQ(p.payloads[1].data.back(), 0x40);
    const auto &small = p.payloads[2];
    EXPECT_EQ(small.h.frame_size, 10u);
    EXPECT_EQ(small.h.fr_idx, 1);
    EXPECT_EQ(small.h.frame_format, 8);
    EXPECT_EQ(small.h.height, 31);
    EXPECT_EQ(small.data, std::vector<uint8_t>(10, 0x41));
    // EPC headers carry the model's temperature as rendered frames do.
    EXPECT_EQ(small.h.sensor[0], 361);
    EXPECT_EQ(cam.stats().frames_sent, 2u);
    std::vector<uint8_t> urb(512);
    const auto more =
        cam.bulk_in(kBulkInEp, urb.data(), urb.size(), std::chrono::steady_clock::now());
    EXPECT_EQ(more.bytes, 0u);  // asking for frame 2 ends the stream
    EXPECT_EQ(cam.next_data_time(std::chrono::steady_clock::now()),
              std::chrono::steady_clock::time_point::max());
}

// A source may give each frame's index and sensor words (a recording's); the count goes on from
// the index given, and a frame without one takes the camera's own.
TEST(CameraStream, SourcedFramesCarryTheirIndexAndSensorWords) {
    Camera cam({.product = "RVK-E1-0001"});
    StreamConfig sc = fast();
    sc.source = [](uint64_t n, SourcedFrame *f) {
        if (n >= 3) return false;
        f->bytes.assign(16, uint8_t(n));
        if (n < 2) f->fr_idx = uint16_t(65535 + 3 * n);  // 65535, then 2
        if (n == 0) f->sensor = std::array<uint16_t, 4>{400, 401, 402, 403};
        return true;
    };
    started(cam, sc);
    auto p = parse(Host{cam}.pull(3 * (16 + 36)));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.payloads.size(), 3u);
    EXPECT_EQ(p.payloads[0].h.fr_idx, 65535);
    EXPECT_EQ(p.payloads[1].h.fr_idx, 2);
    EXPECT_EQ(p.payloads[2].h.fr_idx, 3);
    EXPECT_EQ(p.payloads[0].h.sensor, (std::array<uint16_t, 4>{400, 401, 402, 403}));
    EXPECT_EQ(p.payloads[1].h.sensor[0], 361);  // the model's temperature
}

TEST(CameraStream, ByteFaults) {
    {
        Camera cam;
        // Offsets count from the first stream byte, headers included. One spoiled byte makes the
        // second header fail its checksum and leaves its neighbours valid.
        cam.faults().corrupt_at = 307236 + 5;  // inside the second header
        started(cam, fast());
        auto s = Host{cam}.pull(3 * 307236);
        EXPECT_TRUE(StreamHeader::decode(&s[0], nullptr));
        EXPECT_FALSE(StreamHeader::decode(&s[307236], nullptr));
        EXPECT_TRUE(StreamHeader::decode(&s[2 * 307236], nullptr));
    }
    {
        Camera cam;
        // The bytes vanish from the first payload while its header still announces the full
        // length, so a reader that steps by len lands 500 bytes past the start of the next header.
        cam.faults().drop_at = 1000;
        cam.faults().drop_count = 500;
        started(cam, fast());
        auto s = Host{cam}.pull(3 * 307236);
        // The second header moved 500 bytes forward.
        EXPECT_TRUE(StreamHeader::decode(&s[307236 - 500], nullptr));
        EXPECT_TRUE(StreamHeader::decode(&s[2 * 307236 - 500], nullptr));
    }
    {
        Camera cam;
        cam.faults().corrupt_every = 1000;
        started(cam, fast());
        auto s = Host{cam}.pull(307236);
        // A second camera without the switch gives the reference bytes, so the difference counts
        // just the altered ones: 307236 / 1000 = 307.
        Camera clean;
        started(clean, fast());
        auto c = Host{clean}.pull(307236);
        size_t diff = 0;
        for (size_t i = 0; i < 307236; ++i) diff += s[i] != c[i];
        EXPECT_EQ(diff, 307u);
    }
}

TEST(CameraStream, SequenceFaults) {
    Camera cam;
    cam.faults().hdr_idx_gap = 5;
    cam.faults().fr_idx_gap = 10;
    cam.faults().skip_frames = 1;
    // The gaps apply once: idx opens at 5 and goes on to 6. fr_idx would open at 0 + 10, the
    // skipped frame makes it 11, and 12 follows.
    started(cam, fast());
    auto p = parse(Host{cam}.pull(3 * 307236));
    ASSERT_GE(p.payloads.size(), 3u);
    EXPECT_EQ(p.payloads[0].h.idx, 5);
    EXPECT_EQ(p.payloads[1].h.idx, 6);
    EXPECT_EQ(p.payloads[0].h.fr_idx, 11);  // gap of 10, frame 10 skipped
    EXPECT_EQ(p.payloads[1].h.fr_idx, 12);
}

TEST(CameraStream, BulkFaults) {
    Camera cam;
    started(cam, fast());
    std::vector<uint8_t> urb(1024);
    const auto now = std::chrono::steady_clock::now();
    cam.faults().bulk_stall = true;
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::stall);
    // Clearing the switch does not end the stall; the endpoint stays halted until clear_halt.
    cam.faults().bulk_stall = false;
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::stall);
    cam.clear_halt(kBulkInEp);
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::ok);
    // Errors, unlike a stall, leave no halt behind: after two of them the next transfer works
    // without clear_halt.
    cam.faults().bulk_errors = 2;
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::error);
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::error);
    EXPECT_EQ(cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now).outcome, XferOutcome::ok);
    // No data is not a failure: the call returns 0 bytes with complete false, so the URB stays
    // pending.
    cam.faults().bulk_no_data = true;
    auto r = cam.bulk_in(kBulkInEp, urb.data(), urb.size(), now);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(cam.bulk_in(0x82, urb.data(), urb.size(), now).outcome, XferOutcome::stall);
}

TEST(CameraStream, FullFifoDropsFrames) {
    Camera cam;
    StreamConfig sc;
    sc.fps = 1000;
    sc.fifo_bytes = 2 * 307236;
    started(cam, sc);
    // At 1000 frames/s about 20 frames fall due in 20 ms, but the FIFO holds two with their
    // headers. New frames are dropped, not stored ones, so the pull still begins with frames 0 and
    // 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto p = parse(Host{cam}.pull(2 * 307236));
    ASSERT_GE(p.payloads.size(), 2u);
    EXPECT_GT(cam.stats().frames_dropped, 0u);
    EXPECT_EQ(p.payloads[0].h.fr_idx, 0);
    EXPECT_EQ(p.payloads[1].h.fr_idx, 1);
}

TEST(CameraStream, DataUploadModeStreamsThePackageOnce) {
    std::vector<uint8_t> entry(5000);
    for (size_t i = 0; i < entry.size(); ++i) entry[i] = uint8_t(i * 13);
    auto pkg = make_calibration_package(make_zip({{"calib_and_param.bin", entry}}), 3);
    Camera cam({.calibration_package = pkg});
    Host h{cam};
    ASSERT_TRUE(h.param_set(kParamDevMode, {kDevModeDataUp}));
    ASSERT_TRUE(h.cap_start());
    auto s = h.pull(pkg.size() + 36);
    auto p = parse(s);
    ASSERT_EQ(p.payloads.size(), 1u);
    EXPECT_EQ(p.payloads[0].h.frame_size, pkg.size());
    EXPECT_EQ(p.payloads[0].h.frame_format, 171);
    EXPECT_EQ(p.payloads[0].data, pkg);
    EXPECT_TRUE(h.pull(100).empty());  // once per start

    // The device mode outlasts a capture, so no new param_set is needed. The switches are set
    // before the start whose package they alter; this one changes byte 2.
    cam.faults().calib_bad_type = true;
    ASSERT_TRUE(h.cap_start());
    p = parse(h.pull(pkg.size() + 36));
    ASSERT_EQ(p.payloads.size(), 1u);
    EXPECT_EQ(p.payloads[0].data[2], 2);
    cam.faults().calib_bad_type = false;
    cam.faults().calib_truncated = true;
    ASSERT_TRUE(h.cap_start());
    s = h.pull(pkg.size() + 36);
    EXPECT_EQ(s.size(), 36 + pkg.size() / 2);
}

TEST(CameraZip, StoredArchiveLayout) {
    auto z = make_zip({{"a/b.bin", {1, 2, 3, 4}}, {"dir/", {}}});
    ASSERT_GE(z.size(), 22u);
    EXPECT_EQ(z[0], 0x50);
    EXPECT_EQ(z[1], 0x4B);
    EXPECT_EQ(z[2], 3);
    EXPECT_EQ(z[3], 4);
    EXPECT_EQ(crc32_ieee(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
    // The end record is 22 bytes when the archive has no comment, and the size check above keeps
    // this subtraction from wrapping. The entry count at offset 10 includes the empty directory.
    const size_t e = z.size() - 22;  // end of central directory
    EXPECT_EQ(z[e], 0x50);
    EXPECT_EQ(z[e + 3], 6);
    EXPECT_EQ(z[e + 10], 2);  // entries
}

}  // namespace

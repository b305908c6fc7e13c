// Frame accessors: raw frames decoded through the device's driver.
#include <gtest/gtest.h>

#include <vector>

#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "rk_stream.h"
#include "support/open_dev.h"

namespace {

// Distance and gray requests both report through _ravik_frame_get_float32, so one prefix serves
// both; a test appends the datalen and frlen it expects.
const char kTooSmall[] = "[ERR] [_ravik_frame_get_float32] raw frame length too small: ";
const char kWrongParams[] = "[DBG] [_ravik_frame_get_float32] Wrong params\n";

bool has(const std::string &log, const std::string &text) {
    return log.find(text) != std::string::npos;
}

class Accessor : public ::testing::Test {
  protected:
    OpenDev ti;
    std::vector<uint8_t> raw = std::vector<uint8_t>(307200);
    ravik_frame_info_t info{};

    // Fills 76800 identical pixels of 4 bytes, 307200 bytes in all, low byte first. Since the
    // pixels are equal, a test can check any index and expect 1.561419 for distance and 0.25 for
    // gray.
    void SetUp() override {
        for (size_t p = 0; p < 76800; ++p) {
            raw[4 * p + 0] = 0x00;  // amplitude 0x400
            raw[4 * p + 1] = 0x04;
            raw[4 * p + 2] = 0x00;  // phase 0x800
            raw[4 * p + 3] = 0x08;
        }
        info = frame_info(307200);
    }
    // Lets the driver derive the record from a size, so the tests use the driver's own idea of a
    // frame instead of filling in fields by hand.
    ravik_frame_info_t frame_info(uint32_t frame_size) {
        rk_stream_finfo_t d{};
        d.frame_size = frame_size;
        ravik_frame_info_t out{};
        ti.ll.driver->op->frame_get_info(ti.ll.driver, &out, &d);
        return out;
    }
};

TEST_F(Accessor, FrameLengthDecidesAgainstTheRecordGiven) {
    struct Case {
        int src_len;
        int result;
        const char *log;
    };
    // A buffer longer than the frame is accepted and still yields 76800 values, while one byte too
    // few is refused outright with 0, not decoded in part.
    const Case cases[] = {
        {307200, 76800, nullptr},
        {307300, 76800, nullptr},
        {307199, 0, "datalen=307199, frlen=307200\n"},
        {0, 0, "datalen=0, frlen=307200\n"},
    };
    for (const Case &c : cases) {
        std::vector<float> dist(76800, -1), gray(76800, -1);
        std::vector<uint8_t> src(raw);
        // For 307300 this appends 100 zero bytes after the frame; they must not turn into extra
        // pixels.
        src.resize(static_cast<size_t>(c.src_len));
        LogCapture log;
        EXPECT_EQ(
            ravik_frame_get_distance(&ti.dev, dist.data(), 76800, src.data(), c.src_len, &info),
            c.result)
            << c.src_len;
        EXPECT_EQ(ravik_frame_get_gray(&ti.dev, gray.data(), 76800, src.data(), c.src_len, &info),
                  c.result)
            << c.src_len;
        const std::string out = log.take();
        if (c.log) {
            EXPECT_TRUE(has(out, std::string(kTooSmall) + c.log)) << out;
            EXPECT_EQ(dist[0], -1.0f);  // the driver was not called
        } else {
            EXPECT_FLOAT_EQ(dist[76799], 1.561419f);
            EXPECT_FLOAT_EQ(gray[0], 0.25f);
        }
        // The busy mark has to be cleared on the refused path as well as after a decode, or the
        // next call on the device would find it set.
        EXPECT_FALSE(ti.dev.busy);
    }
}

TEST_F(Accessor, WithoutARecordTheDevicesLastFrameDecides) {
    ti.ll.frame_info = frame_info(1000);
    std::vector<float> dst(300, -1);
    {
        LogCapture log;
        EXPECT_EQ(ravik_frame_get_distance(&ti.dev, dst.data(), 300, raw.data(), 999, nullptr), 0);
        std::string want = kTooSmall;
        want += "datalen=999, frlen=1000\n";
        EXPECT_TRUE(has(log.take(), want));
    }
    // dst_len counts floats: 250 of the 300 are filled, and the result counts them.
    EXPECT_EQ(ravik_frame_get_distance(&ti.dev, dst.data(), 250, raw.data(), 1000, nullptr), 250);
    EXPECT_FLOAT_EQ(dst[249], 1.561419f);
    EXPECT_EQ(dst[250], -1.0f);
}

// The result is the number of floats written: never the size of an image the raw frame or the
// destination cannot hold, whatever the driver reports.
TEST_F(Accessor, ResultCountsOnlyTheFloatsWritten) {
    std::vector<float> dst(76800, -1);
    // A raw frame of 100 pixel words, described as such, for a 320 x 240 image.
    const ravik_frame_info_t small = frame_info(400);
    EXPECT_EQ(ravik_frame_get_distance(&ti.dev, dst.data(), 76800, raw.data(), 400, &small), 100);
    EXPECT_FLOAT_EQ(dst[99], 1.561419f);
    EXPECT_EQ(dst[100], -1.0f);

    // A driver that reports more than the destination's capacity.
    static const ravik_drv_op_t boastful = [] {
        ravik_drv_op_t op{};
        op.frame_decode = [](ravik_drv_t *, float *, int dst_bytes, int, const uint8_t *, int,
                             const ravik_frame_info_t *) { return dst_bytes + 400; };
        return op;
    }();
    ravik_drv_t drv = {"boastful", "B0", &boastful, nullptr, nullptr, nullptr};
    OpenDev dev(&drv);
    EXPECT_EQ(ravik_frame_get_gray(&dev.dev, dst.data(), 10, raw.data(), 307200, &info), 10);
}

// Five calls are refused, each for its own reason: a closed device, a zeroed device, a null
// device, a null destination and a negative length. All return 0 and log the same line.
TEST_F(Accessor, DeviceMustBeOpen) {
    std::vector<float> dst(10);
    ravik_dev_t never{};
    ti.ll.is_open = false;
    LogCapture log;
    EXPECT_EQ(ravik_frame_get_distance(&ti.dev, dst.data(), 10, raw.data(), 307200, &info), 0);
    EXPECT_EQ(ravik_frame_get_gray(&never, dst.data(), 10, raw.data(), 307200, &info), 0);
    EXPECT_EQ(ravik_frame_get_gray(nullptr, dst.data(), 10, raw.data(), 307200, &info), 0);
    ti.ll.is_open = true;
    // Arguments that cannot describe a buffer are refused the same way.
    EXPECT_EQ(ravik_frame_get_gray(&ti.dev, nullptr, 10, raw.data(), 307200, &info), 0);
    EXPECT_EQ(ravik_frame_get_gray(&ti.dev, dst.data(), 10, raw.data(), -1, &info), 0);
    const std::string out = log.take();
    size_t count = 0;
    // Restarting one character after each hit counts the separate occurrences, so a refusal that
    // logged twice or not at all would change the total.
    for (size_t at = out.find(kWrongParams); at != std::string::npos;
         at = out.find(kWrongParams, at + 1))
        ++count;
    EXPECT_EQ(count, 5u) << out;
    EXPECT_FALSE(ti.dev.busy);
    EXPECT_FALSE(never.busy);
}

TEST(AccessorEpc, DecodeWithoutAnAttachedPipelineIsADecodeFailure) {
    OpenDev epc(&g_ravik_drivers[2], "ABC-E2-123");  // no camera: the EPC attach fails
    ravik_frame_info_t info{};
    info.frame_size = 16;
    uint8_t raw[16] = {};
    float dst[4];
    LogCapture log;
    EXPECT_EQ(ravik_frame_get_gray(&epc.dev, dst, 4, raw, 16, &info), 0);
    EXPECT_TRUE(
        has(log.take(), "[ERR] [_ravik_frame_get_float32] raw frame decode to 2 failed: -1\n"));
}

TEST_F(Accessor, Raw2UsesTheDeviceOpenedLast) {
    std::vector<float> dst(76800, -1);
    // With no current device both calls return 0 and log nothing, unlike the accessors that are
    // given a null device.
    g_dev = nullptr;
    {
        LogCapture log;
        EXPECT_EQ(ravik_raw2dist(dst.data(), 76800, raw.data(), 307200), 0);
        EXPECT_EQ(ravik_raw2gray(dst.data(), 76800, raw.data(), 307200), 0);
        EXPECT_EQ(log.take(), "");
    }
    g_dev = &ti.dev;
    // These calls take no record, so the frame length comes from the device that g_dev points to.
    ti.ll.frame_info = info;
    EXPECT_EQ(ravik_raw2dist(dst.data(), 76800, raw.data(), 307200), 76800);
    EXPECT_FLOAT_EQ(dst[5], 1.561419f);
    EXPECT_EQ(ravik_raw2gray(dst.data(), 76800, raw.data(), 307200), 76800);
    EXPECT_FLOAT_EQ(dst[5], 0.25f);
    ti.ll.frame_info = frame_info(307201);  // its last frame is longer than the bytes given
    EXPECT_EQ(ravik_raw2gray(dst.data(), 76800, raw.data(), 307200), 0);
    // The device belongs to the fixture and is destroyed with it, so the global pointer must be
    // cleared before the test ends.
    g_dev = nullptr;
    EXPECT_FALSE(ti.dev.busy);
}

}  // namespace

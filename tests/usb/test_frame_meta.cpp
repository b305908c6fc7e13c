// Frame metadata through the real libusb: arrival times, the camera's counter widened across
// its 16-bit wrap, frames lost on the link or thrown away by the library, the header's
// temperatures and the EPC settings in force, and the contract of ravik_frame_get_meta.
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ravik/ravik_epc_api.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr uint32_t kFrameBytes = 320 * 240 * 4;  // OPT8241
constexpr uint32_t kEpcFrameBytes = 320 * 240 * 8;

int64_t clock_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Got {
    ravik_frame_info_t info{};
    ravik_frame_meta_t meta{};
};

class FrameMeta : public UsbTest {
  protected:
    Camera &open_camera(CameraConfig cfg) {
        Camera &c = add_camera(std::move(cfg));
        EXPECT_TRUE(open_first());
        EXPECT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 40 * RAVIK_FRAME_BUF_UNIT));
        return c;
    }
    static CameraConfig camera(double fps = 100) {
        CameraConfig cfg = default_config();
        cfg.stream.fps = fps;
        return cfg;
    }
    // The next frame and its metadata; fails the test when either is missing.
    Got next(uint32_t frame_bytes = kFrameBytes) {
        Got g;
        buf.resize(frame_bytes);
        EXPECT_EQ(ravik_cap_get_frames(&dev, 1, buf.data(), frame_bytes, &g.info), 1);
        g.meta.struct_size = sizeof g.meta;
        EXPECT_TRUE(ravik_frame_get_meta(&dev, &g.info, &g.meta)) << g.info.frame_idx;
        return g;
    }
    std::vector<Got> take(int n, uint32_t frame_bytes = kFrameBytes) {
        std::vector<Got> v;
        for (int i = 0; i < n && !HasFailure(); ++i) v.push_back(next(frame_bytes));
        return v;
    }

    std::vector<uint8_t> buf;
};

struct ShapeCase {
    const char *name;
    PayloadPolicy policy;
};
void PrintTo(const ShapeCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameMetaShapes : public FrameMeta, public ::testing::WithParamInterface<ShapeCase> {
  protected:
    void SetUp() override {
        FrameMeta::SetUp();
        if (IsSkipped()) return;
        CameraConfig cfg = camera();
        cfg.stream.policy = GetParam().policy;
        cfg.stream.frames_per_payload = 3;
        cfg.stream.split_bytes = 100000;
        cfg.stream.first_fr_idx = 65530;  // the camera's index wraps after six frames
        open_camera(cfg);
    }
};

TEST_P(FrameMetaShapes, ArrivalTimesRunForwardOnBothClocks) {
    const int64_t mono0 = clock_ns(CLOCK_MONOTONIC), wall0 = clock_ns(CLOCK_REALTIME);
    ASSERT_TRUE(ravik_cap_start(&dev));
    const std::vector<Got> got = take(12);
    const int64_t mono1 = clock_ns(CLOCK_MONOTONIC);
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); ++i) {
        const ravik_frame_meta_t &m = got[i].meta;
        EXPECT_GE(m.first_byte_mono_ns, mono0) << i;
        EXPECT_LE(m.first_byte_mono_ns, m.last_byte_mono_ns) << i;
        EXPECT_LE(m.last_byte_mono_ns, mono1) << i;
        EXPECT_LE(m.first_byte_wall_ns, m.last_byte_wall_ns) << i;
        // Both clocks are read together: their offset is the test's own, within 5 ms.
        EXPECT_NEAR(double(m.first_byte_wall_ns - m.first_byte_mono_ns), double(wall0 - mono0), 5e6)
            << i;
        EXPECT_NEAR(double(m.last_byte_wall_ns - m.last_byte_mono_ns), double(wall0 - mono0), 5e6)
            << i;
        if (i > 0) {
            EXPECT_GE(m.first_byte_mono_ns, got[i - 1].meta.last_byte_mono_ns) << i;
        }
    }
}

TEST_P(FrameMetaShapes, CounterGoesOnAcrossTheWrap) {
    ASSERT_TRUE(ravik_cap_start(&dev));
    const std::vector<Got> got = take(12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0].meta.frame_counter, 65530u);
    for (size_t i = 0; i < got.size(); ++i) {
        const ravik_frame_meta_t &m = got[i].meta;
        EXPECT_EQ(m.frame_idx, got[i].info.frame_idx) << i;
        EXPECT_EQ(m.frame_format, got[i].info.frame_format) << i;
        EXPECT_EQ(m.frame_counter & 0xFFFF, got[i].info.frame_idx) << i;
        EXPECT_EQ(m.frame_counter, 65530u + i) << i;
        EXPECT_EQ(m.dropped_before + m.discarded_before, 0u) << i;
    }
    EXPECT_GT(got.back().meta.frame_counter, 65535u);
}

INSTANTIATE_TEST_SUITE_P(Payloads, FrameMetaShapes,
                         ::testing::Values(ShapeCase{"one_frame", PayloadPolicy::one_frame},
                                           ShapeCase{"multi_frame", PayloadPolicy::multi_frame},
                                           ShapeCase{"split", PayloadPolicy::split}),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames the camera never sent: their counter values are skipped, and the first frame after
// them counts them as dropped.
struct DropCase {
    const char *name;
    int index_gap;    // the camera's counter jumps by this much
    int skip_frames;  // frames counted but not sent
    uint32_t lost;
};
void PrintTo(const DropCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameMetaDrops : public FrameMeta, public ::testing::WithParamInterface<DropCase> {};

TEST_P(FrameMetaDrops, CountsOfDroppedFramesMatchTheCamerasGaps) {
    const DropCase &c = GetParam();
    Camera &cam = open_camera(camera());
    ASSERT_TRUE(ravik_cap_start(&dev));
    std::vector<Got> got = take(3);
    cam.faults().fr_idx_gap = c.index_gap;
    cam.faults().skip_frames = c.skip_frames;
    uint32_t dropped = 0;
    // The loss shows within the frames already on their way.
    for (int i = 0; i < 30 && dropped < c.lost && !HasFailure(); ++i) {
        got.push_back(next());
        dropped += got.back().meta.dropped_before;
    }
    for (int i = 0; i < 3 && !HasFailure(); ++i) got.push_back(next());
    ASSERT_FALSE(HasFailure());
    uint32_t total = 0, frames_with_loss = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        const ravik_frame_meta_t &m = got[i].meta;
        EXPECT_EQ(m.discarded_before, 0u) << i;
        EXPECT_EQ(m.frame_counter - got[i - 1].meta.frame_counter, 1u + m.dropped_before) << i;
        total += m.dropped_before;
        frames_with_loss += m.dropped_before > 0;
    }
    EXPECT_EQ(total, c.lost);
    EXPECT_EQ(frames_with_loss, 1u);
}

INSTANTIATE_TEST_SUITE_P(Injected, FrameMetaDrops,
                         ::testing::Values(DropCase{"index_gap_1", 1, 0, 1},
                                           DropCase{"index_gap_7", 7, 0, 7},
                                           DropCase{"index_gap_300", 300, 0, 300},
                                           DropCase{"frames_not_sent", 0, 4, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame the library threw away (it lost bytes) is counted as discarded, not dropped.
TEST_F(FrameMeta, BrokenFrameCountsAsDiscarded) {
    CameraConfig cfg = camera();
    cfg.stream.policy = PayloadPolicy::split;
    cfg.stream.split_bytes = 100000;
    Camera &cam = open_camera(cfg);
    // Frame 3's second header is damaged: four headers a frame.
    const int64_t frame_span = kFrameBytes + 4 * 36;
    cam.faults().corrupt_at = 3 * frame_span + 36 + 100000;
    ASSERT_TRUE(ravik_cap_start(&dev));
    const std::vector<Got> got = take(5);
    ASSERT_EQ(got.size(), 5u);
    std::vector<uint16_t> idx;
    for (const Got &g : got) idx.push_back(g.info.frame_idx);
    EXPECT_EQ(idx, (std::vector<uint16_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(got[3].meta.discarded_before, 1u);
    EXPECT_EQ(got[3].meta.dropped_before, 0u);
    EXPECT_EQ(got[4].meta.discarded_before, 0u);
}

// Frames dropped from a full frame buffer and frames taken with nowhere to go are the
// library's discards; the next delivered frame counts them.
TEST_F(FrameMeta, FramesTheLibraryDidNotDeliverCountAsDiscarded) {
    Camera &cam = open_camera(camera(200));
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 2 * RAVIK_FRAME_BUF_UNIT));
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Got first = next();
    ASSERT_TRUE(
        wait_for([&] { return stream_state(&dev).frames_dropped >= 3; }, std::chrono::seconds(10)));
    cam.faults().bulk_no_data = true;
    ASSERT_TRUE(wait_for([&] { return frames_ready(&dev) > 0; }, std::chrono::seconds(5)));
    const uint32_t dropped_by_buffer = stream_state(&dev).frames_dropped;
    // A wait without a callback takes the ready frames and delivers them nowhere.
    ravik_cap_wait(&dev, 50);
    cam.faults().bulk_no_data = false;
    const Got after = next();
    // Every frame between the two was the library's: none was lost on the way.
    EXPECT_EQ(after.meta.dropped_before, 0u);
    EXPECT_EQ(after.meta.discarded_before, after.meta.frame_counter - first.meta.frame_counter - 1);
    EXPECT_GE(after.meta.discarded_before, dropped_by_buffer + 1);
}

// The frame callback may ask for the metadata of the frame it holds.
std::atomic<int> g_cb_frames{0}, g_cb_found{0};
ravik_frame_meta_t g_cb_meta{};
void on_frame(ravik_dev_t *dev, ravik_frame_t *frame) {
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    ++g_cb_frames;
    if (ravik_frame_get_meta(dev, &frame->info, &m) && m.frame_idx == frame->info.frame_idx) {
        ++g_cb_found;
        g_cb_meta = m;
    }
}

TEST_F(FrameMeta, FrameCallbackFindsItsFrame) {
    open_camera(camera());
    g_cb_frames = g_cb_found = 0;
    ravik_cap_set_callback_on_frame_ready(&dev, on_frame);
    ASSERT_TRUE(ravik_cap_start(&dev));
    ASSERT_TRUE(wait_for(
        [&] {
            ravik_cap_wait(&dev, 20);
            return g_cb_frames.load() >= 5;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(g_cb_found.load(), g_cb_frames.load());
    EXPECT_GT(g_cb_meta.last_byte_mono_ns, 0);
}

// What ravik_frame_get_meta fills for a caller's record of a given size.
struct SizeCase {
    const char *name;
    uint32_t struct_size;
    bool found;
    uint32_t filled;
};
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameMetaSizes : public FrameMeta, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FrameMetaSizes, FillsTheWholeFieldsThatFit) {
    const SizeCase &c = GetParam();
    open_camera(camera());
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Got full = next();
    ASSERT_FALSE(HasFailure());
    // A caller's record, perhaps of a newer library with more fields.
    std::vector<uint8_t> rec(sizeof(ravik_frame_meta_t) + 16, 0xEE);
    std::memcpy(rec.data(), &c.struct_size, 4);
    auto *m = reinterpret_cast<ravik_frame_meta_t *>(rec.data());
    EXPECT_EQ(ravik_frame_get_meta(&dev, &full.info, m), c.found);
    uint32_t size = 0;
    std::memcpy(&size, rec.data(), 4);
    EXPECT_EQ(size, c.found ? c.filled : c.struct_size);
    const size_t from = c.found ? c.filled : 4;
    for (size_t i = from; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0xEE) << "byte " << i;
    if (c.found) {
        EXPECT_EQ(std::memcmp(rec.data() + 4, reinterpret_cast<const uint8_t *>(&full.meta) + 4,
                              c.filled - 4),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, FrameMetaSizes,
                         ::testing::Values(SizeCase{"below_the_counter", 15, false, 0},
                                           SizeCase{"through_the_counter", 16, true, 16},
                                           SizeCase{"half_a_time", 20, true, 16},
                                           SizeCase{"through_the_first_time", 24, true, 24},
                                           SizeCase{"this_library", sizeof(ravik_frame_meta_t),
                                                    true, sizeof(ravik_frame_meta_t)},
                                           SizeCase{"a_newer_record",
                                                    sizeof(ravik_frame_meta_t) + 16, true,
                                                    sizeof(ravik_frame_meta_t)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FrameMeta, ForgottenFramesMissingArgumentsAndClosedDevicesFindNothing) {
    open_camera(camera(200));
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Got first = next();
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    EXPECT_FALSE(ravik_frame_get_meta(&dev, nullptr, &m));
    EXPECT_FALSE(ravik_frame_get_meta(&dev, &first.info, nullptr));
    EXPECT_FALSE(ravik_frame_get_meta(nullptr, &first.info, &m));
    // 64 frames later the first one is forgotten.
    ASSERT_EQ(ravik_cap_get_frames(&dev, 64, nullptr, 0, nullptr), 64);
    EXPECT_FALSE(ravik_frame_get_meta(&dev, &first.info, &m));
    // Still known after the stop; a new capture forgets the last one's frames.
    const Got last = next();
    ASSERT_TRUE(ravik_cap_stop(&dev));
    EXPECT_TRUE(ravik_frame_get_meta(&dev, &last.info, &m));
    ASSERT_TRUE(ravik_cap_start(&dev));
    EXPECT_FALSE(ravik_frame_get_meta(&dev, &last.info, &m));
    ASSERT_TRUE(ravik_cap_stop(&dev));
    ravik_dev_close(&dev);
    EXPECT_FALSE(ravik_frame_get_meta(&dev, &last.info, &m));
}

// The header's temperature words, and for EPC cameras the settings in force.
struct ChipCase {
    const char *name;
    const char *product;
    std::array<uint16_t, 4> words;
    uint8_t count;
    bool celsius;
    std::array<float, 4> celsius_values;
};
void PrintTo(const ChipCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameMetaChips : public FrameMeta, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(FrameMetaChips, TemperaturesOfTheHeader) {
    const ChipCase &c = GetParam();
    CameraConfig cfg = camera(60);
    cfg.product = c.product;
    cfg.epc.calibration = false;
    cfg.stream.sensor_words = c.words;
    open_camera(cfg);
    const bool epc = std::string(c.product).find("-E") != std::string::npos;
    const uint32_t bytes = epc ? kEpcFrameBytes : kFrameBytes;
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Got g = next(bytes);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(g.meta.temp_count, c.count);
    EXPECT_EQ(g.meta.temp_in_celsius, c.celsius ? 1 : 0);
    for (int i = 0; i < c.count; ++i) {
        EXPECT_EQ(g.meta.temp_raw[i], c.words[size_t(i)]) << i;
        if (c.celsius) {
            EXPECT_FLOAT_EQ(g.meta.temp_c[i], c.celsius_values[size_t(i)]) << i;
        }
    }
    if (!epc) {
        EXPECT_EQ(g.meta.integration_time_us, 0u);
        EXPECT_EQ(g.meta.modulation_khz, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, FrameMetaChips,
    ::testing::Values(ChipCase{"opt8241_raw", "RVK-T0-0001", {1, 2, 3, 4}, 4, false, {}},
                      ChipCase{"epc660_tenths_of_a_degree",
                               "RVK-E1-0001",
                               {400, 402, 398, 404},
                               4,
                               true,
                               {40.0f, 40.2f, 39.8f, 40.4f}},
                      ChipCase{"epc660_below_zero",
                               "RVK-E2-0001",
                               {0xFFF6, 0, 1, 0x8000},
                               4,
                               true,
                               {-1.0f, 0.0f, 0.1f, -3276.8f}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FrameMeta, EpcSettingsInForceWhenTheFrameWasTaken) {
    CameraConfig cfg = camera(60);
    cfg.product = "RVK-E1-0001";
    cfg.epc.calibration = false;
    open_camera(cfg);
    ASSERT_EQ(ravik_epc_select(&dev), 0);
    ASSERT_TRUE(ravik_cap_start(&dev));
    const Got before = next(kEpcFrameBytes);
    EXPECT_EQ(before.meta.modulation_khz, 12000u);
    EXPECT_GT(before.meta.integration_time_us, 0u);
    ASSERT_EQ(apiSetIntegrationTime2D(1234), 0);
    ASSERT_EQ(apiSetIntegrationTime3D(1234, 32), 0);
    ASSERT_EQ(apiSetModulationFrequency(0, 32), 0);
    const int khz = apiGetModulationFrequencies()[0];
    const Got after = next(kEpcFrameBytes);
    EXPECT_EQ(after.meta.integration_time_us, 1234u);
    EXPECT_EQ(after.meta.modulation_khz, uint32_t(khz));
    EXPECT_NE(after.meta.modulation_khz, 12000u);
}

}  // namespace
}  // namespace usb_test

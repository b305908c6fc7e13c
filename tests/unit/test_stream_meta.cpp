// What the framer records of each frame besides its bytes: the camera's index widened across
// its 16-bit wrap, the frames lost on the link or thrown away before it, and the times of the
// feeds that brought its first and last byte.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rk_log.h"
#include "rk_stream.h"
#include "stream_builder.h"

namespace stream_test {
namespace {

constexpr uint32_t kFrame = 1000;

struct Seen {
    uint16_t idx;
    uint64_t counter;
    uint32_t dropped;
    uint32_t discarded;
};

std::vector<Seen> fetch_all(rk_stream_t *s) {
    std::vector<Seen> out;
    rk_stream_finfo_t fi{};
    rk_stream_fmeta_t fm{};
    while (rk_stream_fetch_frames(s, nullptr, 0, 1, &fi, false, &fm) == 1)
        out.push_back({fi.frame_idx, fm.counter, fm.dropped_before, fm.discarded_before});
    return out;
}

// Frames with the given indices, one header each, fed in one call.
std::vector<Seen> run(const std::vector<uint16_t> &indices, uint32_t max_frames = 64) {
    StreamBuilder b;
    for (uint16_t i : indices) b.frames(i, kFrame);
    rk_stream_t *s = rk_stream_create({max_frames});
    rk_stream_feed(s, b.bytes().data(), int(b.bytes().size()), true);
    std::vector<Seen> got = fetch_all(s);
    rk_stream_destroy(s);
    return got;
}

struct CounterCase {
    const char *name;
    std::vector<uint16_t> indices;
    std::vector<uint64_t> counters;
    std::vector<uint32_t> dropped;
};

class Counter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(Counter, WidensTheIndexAndCountsItsGaps) {
    const CounterCase &c = GetParam();
    const std::vector<Seen> got = run(c.indices);
    ASSERT_EQ(got.size(), c.counters.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].counter, c.counters[i]) << i;
        EXPECT_EQ(got[i].counter & 0xFFFF, got[i].idx) << i;
        EXPECT_EQ(got[i].dropped, c.dropped[i]) << i;
        EXPECT_EQ(got[i].discarded, 0u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Indices, Counter,
    ::testing::Values(
        CounterCase{"wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}, {0, 0, 0, 0}},
        CounterCase{"gap_across_the_wrap", {65533, 2, 3}, {65533, 65538, 65539}, {0, 4, 0}},
        CounterCase{"gaps", {10, 11, 15, 16, 316}, {10, 11, 15, 16, 316}, {0, 0, 3, 0, 299}},
        CounterCase{"largest_gap", {0, 0x8000}, {0, 0x8000}, {0, 0x7FFF}},
        // A step back, or none, is the camera counting again: no frame is lost.
        CounterCase{"count_restarted", {1000, 1001, 5}, {1000, 1001, 65541}, {0, 0, 0}},
        CounterCase{"index_repeated", {7, 7}, {7, 65543}, {0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StreamMeta, FramesOfOnePayloadCountOnAcrossTheWrap) {
    StreamBuilder b;
    b.frames(65534, kFrame, 3).frames(1, kFrame, 2);
    rk_stream_t *s = rk_stream_create({64});
    rk_stream_feed(s, b.bytes().data(), int(b.bytes().size()), true);
    const std::vector<Seen> got = fetch_all(s);
    rk_stream_destroy(s);
    ASSERT_EQ(got.size(), 5u);
    const uint64_t want[] = {65534, 65535, 65536, 65537, 65538};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].counter, want[i]) << i;
}

TEST(StreamMeta, ResetStartsTheCountFromTheNextFrame) {
    StreamBuilder a, b;
    a.frames(65535, kFrame).frames(0, kFrame);
    b.frames(40000, kFrame);
    rk_stream_t *s = rk_stream_create({64});
    rk_stream_feed(s, a.bytes().data(), int(a.bytes().size()), true);
    rk_stream_reset(s);
    rk_stream_feed(s, b.bytes().data(), int(b.bytes().size()), true);
    const std::vector<Seen> got = fetch_all(s);
    rk_stream_destroy(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].counter, 40000u);
    EXPECT_EQ(got[0].dropped, 0u);
}

// A frame broken off by the next frame bound is the framer's discard, not a link loss.
TEST(StreamMeta, DiscardedFrameIsNotCountedAsDropped) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    StreamBuilder b;
    b.frames(0, kFrame);
    b.header(Hdr{0, kFrame / 2, kFrame, 1, true});  // half of frame 1, then frame 2's bound
    b.frames(2, kFrame).frames(5, kFrame);
    rk_stream_t *s = rk_stream_create({64});
    rk_stream_feed(s, b.bytes().data(), int(b.bytes().size()), true);
    const std::vector<Seen> got = fetch_all(s);
    rk_stream_destroy(s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].idx, 2);
    EXPECT_EQ(got[1].discarded, 1u);
    EXPECT_EQ(got[1].dropped, 0u);
    EXPECT_EQ(got[2].discarded, 0u);
    EXPECT_EQ(got[2].dropped, 2u);
}

// Frames dropped from a full ready list hand their counts on to the frame after them.
TEST(StreamMeta, FramesDroppedFromAFullReadyListAreCountedByTheNext) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    const std::vector<Seen> got = run({0, 1, 4, 5, 6}, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].idx, 5);
    EXPECT_EQ(got[0].discarded, 3u);  // frames 0, 1 and 4
    EXPECT_EQ(got[0].dropped, 2u);    // 2 and 3, before frame 4
    EXPECT_EQ(got[1].discarded, 0u);
    EXPECT_EQ(got[1].dropped, 0u);
}

TEST(StreamMeta, FramesDroppedFromAnEmptiedReadyListAreCountedByTheNextToEnter) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    StreamBuilder a, b;
    a.frames(0, kFrame).frames(3, kFrame);
    b.frames(4, kFrame);
    rk_stream_t *s = rk_stream_create({0});  // keeps nothing
    rk_stream_feed(s, a.bytes().data(), int(a.bytes().size()), true);
    rk_stream_set_cfg(s, {64});
    rk_stream_feed(s, b.bytes().data(), int(b.bytes().size()), true);
    const std::vector<Seen> got = fetch_all(s);
    rk_stream_destroy(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].counter, 4u);
    EXPECT_EQ(got[0].discarded, 2u);
    EXPECT_EQ(got[0].dropped, 2u);
}

// Each frame carries the times of the feeds with its first and its last byte.
TEST(StreamMeta, TimesAreThoseOfTheFeedsWithTheFirstAndLastByte) {
    StreamBuilder b;
    b.frames(0, kFrame).cut();
    b.split_frame(1, kFrame, kFrame / 2).cut();  // frame 1's first piece in its own feed
    b.frames(2, kFrame);
    const std::vector<Bytes> chunks = b.chunks();
    // Frame 1's second piece goes with the next feed.
    const size_t piece = RK_STREAM_HDR_LEN + kFrame / 2;
    std::vector<Bytes> feeds = {chunks[0], Bytes(chunks[1].begin(), chunks[1].begin() + piece),
                                Bytes(chunks[1].begin() + piece, chunks[1].end())};
    feeds[2].insert(feeds[2].end(), chunks[2].begin(), chunks[2].end());

    rk_stream_t *s = rk_stream_create({64});
    const rk_stream_stamp_t before = rk_stream_now();
    for (const Bytes &f : feeds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rk_stream_feed(s, f.data(), int(f.size()), true);
    }
    const rk_stream_stamp_t after = rk_stream_now();
    std::vector<rk_stream_fmeta_t> m;
    rk_stream_finfo_t fi{};
    rk_stream_fmeta_t fm{};
    while (rk_stream_fetch_frames(s, nullptr, 0, 1, &fi, false, &fm) == 1) m.push_back(fm);
    rk_stream_destroy(s);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_GT(m[0].first_byte.mono_ns, before.mono_ns);
    EXPECT_EQ(m[0].first_byte.mono_ns, m[0].last_byte.mono_ns);
    EXPECT_GE(m[1].first_byte.mono_ns, m[0].last_byte.mono_ns + 2000000);
    EXPECT_GE(m[1].last_byte.mono_ns, m[1].first_byte.mono_ns + 2000000);
    EXPECT_EQ(m[2].first_byte.mono_ns, m[1].last_byte.mono_ns);
    EXPECT_LT(m[2].last_byte.mono_ns, after.mono_ns);
    for (const rk_stream_fmeta_t &x : m) {
        // Both clocks read together: the same offset between them, within a millisecond.
        const int64_t off = x.first_byte.wall_ns - x.first_byte.mono_ns;
        EXPECT_NEAR(double(x.last_byte.wall_ns - x.last_byte.mono_ns), double(off), 1e6);
        EXPECT_NEAR(double(before.wall_ns - before.mono_ns), double(off), 1e6);
    }
}

}  // namespace
}  // namespace stream_test

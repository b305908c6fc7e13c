// Stream bytes lost inside frames: no frame that mixes two camera frames is handed out, the
// frame that lost bytes is counted as discarded, and the next frame is saved; frames the
// camera could not send and ready lists beyond their byte cap are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rk_log.h"
#include "rk_stream.h"
#include "stream_builder.h"

namespace stream_test {
namespace {

constexpr uint32_t kFrame = 300000;
constexpr uint32_t kPiece = 100000;
constexpr uint32_t kTransfer = 131072;
constexpr uint16_t kFrames = 6;
constexpr uint16_t kLossy = 2;  // the frame whose bytes are lost

struct Stream {
    Bytes bytes;
    std::vector<size_t> frame_start;  // offset of each frame's first header
};

Stream make_stream(bool split) {
    Stream s;
    StreamBuilder b;
    for (uint16_t f = 0; f < kFrames; ++f) {
        s.frame_start.push_back(b.bytes().size());
        if (split)
            b.split_frame(f, kFrame, kPiece);
        else
            b.frames(f, kFrame);
    }
    s.bytes = b.bytes();
    return s;
}

// Stream offset of payload byte `at` of the lossy frame (negative: from its end).
size_t payload_offset(const Stream &s, bool split, int64_t at) {
    const uint32_t in = static_cast<uint32_t>(at < 0 ? kFrame + at : at);
    const uint32_t piece = split ? in / kPiece : 0;
    return s.frame_start[kLossy] + (piece + 1) * RK_STREAM_HDR_LEN + in;
}

enum class Feed {
    whole,      // one call
    transfers,  // 131072-byte transfers; only the last one ends short
    bursts,     // the camera pauses after every frame
};

std::vector<uint16_t> run(const Bytes &lossy, const std::vector<size_t> &bursts, Feed how,
                          rk_stream_state_t *st) {
    rk_stream_t *s = rk_stream_create({64});
    if (how == Feed::whole) rk_stream_feed(s, lossy.data(), int(lossy.size()), true);
    if (how == Feed::transfers) {
        for (size_t off = 0; off < lossy.size(); off += kTransfer) {
            const size_t n = std::min<size_t>(kTransfer, lossy.size() - off);
            rk_stream_feed(s, lossy.data() + off, int(n), n < kTransfer);
        }
    }
    if (how == Feed::bursts) {
        size_t from = 0;
        for (size_t to : bursts) {
            rk_stream_feed(s, lossy.data() + from, int(to - from), true);
            from = to;
        }
    }
    std::vector<uint16_t> got;
    Bytes buf(kFrame);
    rk_stream_finfo_t fi{};
    while (rk_stream_fetch_frames(s, buf.data(), kFrame, 1, &fi, false) == 1) {
        EXPECT_EQ(frame_bytes(fi.frame_idx, kFrame), buf) << "frame " << fi.frame_idx;
        got.push_back(fi.frame_idx);
    }
    rk_stream_get_state(s, st);
    rk_stream_destroy(s);
    return got;
}

struct LossCase {
    const char *name;
    int64_t at;  // in the lossy frame's payload (negative: from its end)
    uint32_t count;
};

TEST(StreamLoss, NoMixedFrameAndTheNextIsSaved) {
    const LossCase cases[] = {
        {"1 B at the start", 0, 1},
        {"1 B in the middle", 150000, 1},
        {"1 B at the end", -1, 1},
        {"35 B at the start", 0, 35},
        {"35 B at the end", -35, 35},
        {"36 B in the middle", 150000, 36},
        {"36 B at the end", -36, 36},
        {"512 B at the start", 0, 512},
        {"512 B in the middle", 150000, 512},
        {"512 B at the end", -512, 512},
        {"a transfer in the middle", 20000, kTransfer},
        {"a transfer at the end", -static_cast<int64_t>(kTransfer), kTransfer},
        {"the next header with it", -100, 100 + 36 + 50},
    };
    for (bool split : {false, true}) {
        const Stream s = make_stream(split);
        for (const LossCase &c : cases) {
            const size_t from = payload_offset(s, split, c.at);
            Bytes lossy(s.bytes.begin(), s.bytes.begin() + long(from));
            lossy.insert(lossy.end(), s.bytes.begin() + long(from + c.count), s.bytes.end());
            // Frames in the lossy stream end where the next frame's first header begins.
            std::vector<size_t> bursts;
            for (uint16_t f = 1; f < kFrames; ++f) {
                const size_t at = s.frame_start[f];
                if (at >= from + c.count) bursts.push_back(at - c.count);
                if (at < from) bursts.push_back(at);
            }
            bursts.push_back(lossy.size());
            // The next frame is lost only with its first header.
            const size_t next = s.frame_start[kLossy + 1];
            const bool next_lost = from <= next && next < from + c.count;
            for (Feed how : {Feed::whole, Feed::transfers, Feed::bursts}) {
                SCOPED_TRACE(std::string(c.name) + (split ? ", split" : ", one piece") + ", feed " +
                             std::to_string(int(how)));
                rk_stream_state_t st{};
                const std::vector<uint16_t> got = run(lossy, bursts, how, &st);
                std::vector<uint16_t> want = {0, 1};
                if (!next_lost) want.push_back(3);
                want.insert(want.end(), {4, 5});
                EXPECT_EQ(want, got);
                EXPECT_GE(st.frames_discarded, 1u);
            }
        }
    }
}

// A header damaged in its place (one byte, anywhere in it) costs its own frame only: the frame
// before it was whole.
TEST(StreamLoss, DamagedHeaderInPlaceKeepsTheFrameBefore) {
    for (size_t at : {0u, 3u, 9u, 15u, 20u, 34u}) {
        SCOPED_TRACE(at);
        StreamBuilder b;
        b.frames(0, 4000).frames(1, 4000).frames(2, 4000);
        Bytes bytes = b.bytes();
        bytes[36 + 4000 + at] ^= 0x21;
        rk_stream_t *s = rk_stream_create({8});
        rk_stream_feed(s, bytes.data(), int(bytes.size()), true);
        std::vector<uint16_t> got;
        Bytes buf(4000);
        rk_stream_finfo_t fi{};
        while (rk_stream_fetch_frames(s, buf.data(), 4000, 1, &fi, false) == 1) {
            EXPECT_EQ(frame_bytes(fi.frame_idx, 4000), buf);
            got.push_back(fi.frame_idx);
        }
        EXPECT_EQ((std::vector<uint16_t>{0, 2}), got);
        rk_stream_destroy(s);
    }
}

// Frames no larger than the limit are taken; a larger one is refused before any node is made
// for it, counted as discarded, and the stream goes on with the next frame.
TEST(StreamLimits, FrameAboveTheSizeLimitIsRefused) {
    StreamBuilder b;
    b.frames(0, 1000).frames(1, 5000).frames(2, 1000);
    rk_stream_cfg_t cfg{8};
    cfg.frame_bytes_max = 4096;
    rk_stream_t *s = rk_stream_create(cfg);
    rk_stream_feed_input(s, b.bytes().data(), int(b.bytes().size()));
    rk_stream_state_t st{};
    rk_stream_get_state(s, &st);
    EXPECT_EQ(2u, st.frames_ready);
    EXPECT_EQ(1u, st.frames_discarded);
    EXPECT_EQ(2u, st.frames_done);  // no node ever held frame 1's bytes
    rk_stream_destroy(s);
}

// The ready list's bytes stay under their cap; the newest frame is kept even when it alone is
// larger.
TEST(StreamLimits, ReadyBytesAreCapped) {
    StreamBuilder b;
    for (uint16_t f = 0; f < 10; ++f) b.frames(f, 1000);
    b.frames(10, 9000);
    rk_stream_cfg_t cfg{40};
    cfg.ready_bytes_max = 3500;
    rk_stream_t *s = rk_stream_create(cfg);
    const Bytes &bytes = b.bytes();
    const size_t tenth = bytes.size() - (36 + 9000);
    rk_stream_feed_input(s, bytes.data(), int(tenth));
    rk_stream_state_t st{};
    rk_stream_get_state(s, &st);
    EXPECT_EQ(3u, st.frames_ready);
    EXPECT_EQ(7u, st.frames_dropped);
    EXPECT_LE(s->ready_bytes, 3500u);
    rk_stream_feed_input(s, bytes.data() + tenth, int(bytes.size() - tenth));
    rk_stream_get_state(s, &st);
    EXPECT_EQ(1u, st.frames_ready);
    Bytes buf(9000);
    rk_stream_finfo_t fi{};
    ASSERT_EQ(1u, rk_stream_fetch_frames(s, buf.data(), 9000, 1, &fi, false));
    EXPECT_EQ(10, fi.frame_idx);
    EXPECT_EQ(0u, s->ready_bytes);
    rk_stream_destroy(s);
}

}  // namespace
}  // namespace stream_test

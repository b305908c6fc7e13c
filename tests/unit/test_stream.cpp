// Stream framer: header verification, frame assembly across arbitrary cuts, the discard rules,
// statistics, the ready-list bound, fetching and reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "rk_log.h"
#include "rk_stream.h"
#include "unit/stream_builder.h"

using namespace stream_test;

namespace {

// Sends every message of a test to a log file and reads them back.
class LogTap {
  public:
    explicit LogTap(uint32_t level = rk::LOG_TRC)
        : path_(testing::TempDir() + "rk_stream_" + std::to_string(getpid()) + ".log") {
        std::remove(path_.c_str());
        rk_log_enable(rk::LOG_TARGET_FILE, level, path_.c_str());
    }
    ~LogTap() {
        rk_log_disable();
        rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_WRN, nullptr);
        std::remove(path_.c_str());
    }
    std::string text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string &msg) const { return text().find(msg) != std::string::npos; }

  private:
    std::string path_;
};

// Owns one stream for the length of a test. Copying is deleted because two owners would destroy
// the same stream twice.
struct Framer {
    explicit Framer(uint32_t max_frames = 64) : s(rk_stream_create({max_frames})) {}
    ~Framer() { rk_stream_destroy(s); }
    Framer(const Framer &) = delete;
    Framer &operator=(const Framer &) = delete;

    // Returns void because ASSERT_TRUE can only be used in such a function. A failure therefore
    // leaves feed() but not the test that called it.
    void feed(const Bytes &b) {
        ASSERT_TRUE(rk_stream_feed_input(s, b.data(), static_cast<int>(b.size())));
    }
    rk_stream_state_t state() const {
        rk_stream_state_t st{};
        rk_stream_get_state(s, &st);
        return st;
    }
    rk_stream_t *s;
};

struct Frame {
    rk_stream_finfo_t info;
    Bytes data;
};

// Takes every ready frame, one by one, at its own size.
std::vector<Frame> fetch_all(rk_stream_t *s) {
    std::vector<Frame> out;
    for (;;) {
        Frame f{};
        // The info is filled only when a buffer is passed, so a one-byte buffer is lent to the
        // peek. It reveals the frame size without removing the frame.
        uint8_t probe = 0;
        if (rk_stream_fetch_frames(s, &probe, 1, 1, &f.info, true) == 0) break;
        f.data.resize(f.info.frame_size);
        rk_stream_finfo_t again{};
        // The second fetch takes the frame off the ready list, which is what lets the loop end.
        // Its index must match the one just peeked at.
        EXPECT_EQ(1u,
                  rk_stream_fetch_frames(s, f.data.data(), f.info.frame_size, 1, &again, false));
        EXPECT_EQ(f.info.frame_idx, again.frame_idx);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<uint16_t> indices(const std::vector<Frame> &frames) {
    std::vector<uint16_t> idx;
    for (const auto &f : frames) idx.push_back(f.info.frame_idx);
    return idx;
}

// Every frame carries the bytes the builder wrote for its index.
void expect_intact(const std::vector<Frame> &frames) {
    for (const auto &f : frames) {
        EXPECT_EQ(frame_bytes(f.info.frame_idx, f.info.frame_size), f.data)
            << "frame " << f.info.frame_idx;
    }
}

// Longer than the 36-byte header, so a payload and a header can be told apart in the byte counts.
constexpr uint32_t L = 48;  // payload piece used by the small streams below

}  // namespace

// --- header verification -------------------------------------------------------------------

TEST(StreamHeader, ChecksumIsFletcher16WithSum1InTheLowByte) {
    const uint8_t zeros[34] = {};
    EXPECT_EQ(0, rk_stream_cksum(zeros, sizeof zeros));
    const uint8_t ones[34] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, rk_stream_cksum(ones, 17));  // 255 is 0 modulo 255
    const uint8_t abc[] = {1, 2, 3};
    // The running sums are 1, 3, 6 and 1, 4, 10, so sum2 = 10 goes in the high byte and sum1 = 6
    // in the low byte.
    EXPECT_EQ(10 * 256 + 6, rk_stream_cksum(abc, 3));

    // The values are header index, payload length, frame size, frame index and the frame bound
    // flag. Here a payload of 1000 bytes holds two frames of 500.
    rk_stream_hdr_t h = make_hdr({9, 1000, 500, 77, true});
    const auto *b = reinterpret_cast<const uint8_t *>(&h);
    unsigned sum1 = 0, sum2 = 0;
    // The sum covers the 34 bytes before the checksum field. The low byte is stored first, so sum1
    // sits at offset 34 and sum2 at 35, just as the sync word 0x98FB starts with FB.
    for (int i = 0; i < 34; ++i) {
        sum1 = (sum1 + b[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    EXPECT_EQ(0xFB, b[0]);
    EXPECT_EQ(0x98, b[1]);
    EXPECT_EQ(sum1, b[34]);
    EXPECT_EQ(sum2, b[35]);
}

TEST(StreamHeader, VerificationBounds) {
    struct Case {
        const char *what;
        std::function<void(rk_stream_hdr_t &)> change;
        // When set, the checksum is computed again after the change, so that a rejection must come
        // from the field itself. When clear, the stale checksum is what has to be noticed.
        bool reseal;
        bool valid;
    };
    const Case cases[] = {
        {"as sealed", [](rk_stream_hdr_t &) {}, true, true},
        {"len at its limit", [](rk_stream_hdr_t &h) { h.len = 0xFFFFF; }, true, true},
        {"len 0x100000", [](rk_stream_hdr_t &h) { h.len = 0x100000; }, true, false},
        {"frame_size at its limit", [](rk_stream_hdr_t &h) { h.frame_size = 0x7FFFFFF; }, true,
         true},
        {"frame_size 0x8000000", [](rk_stream_hdr_t &h) { h.frame_size = 0x8000000; }, true, false},
        {"frame_format 0x3FF", [](rk_stream_hdr_t &h) { h.frame_format = 0x3FF; }, true, true},
        {"frame_format 0x400", [](rk_stream_hdr_t &h) { h.frame_format = 0x400; }, true, false},
        {"frame_size 0 with payload", [](rk_stream_hdr_t &h) { h.frame_size = 0; }, true, false},
        {"frame_size 0 and len 0",
         [](rk_stream_hdr_t &h) {
             // A frame size of 0 is accepted only together with an empty payload; with payload
             // there would be no way to divide it into frames.
             h.frame_size = 0;
             h.len = 0;
         },
         true, true},
        {"wrong sync word", [](rk_stream_hdr_t &h) { h.sync = 0x98FC; }, true, false},
        {"checksum off by one", [](rk_stream_hdr_t &h) { ++h.cksum; }, false, false},
        {"field changed after sealing", [](rk_stream_hdr_t &h) { h.flags ^= 2; }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rk_stream_hdr_t h = make_hdr({3, 100, 50, 1, true});
        c.change(h);
        if (c.reseal) h.cksum = rk_stream_cksum(reinterpret_cast<const uint8_t *>(&h), 34);
        EXPECT_EQ(c.valid, rk_stream_hdr_valid(h));

        // The feed accepts exactly the headers that verify.
        Framer f;
        Bytes b;
        append(b, &h, sizeof h);
        f.feed(b);
        // A verified header is held complete, 36 bytes, while its payload is awaited. A rejected
        // one leaves nothing held.
        EXPECT_EQ(c.valid ? 36 : 0, f.s->cur_hdr_len);
    }
}

// --- assembly ------------------------------------------------------------------------------

TEST(StreamAssembly, SameFramesWhereverTheStreamIsCut) {
    StreamBuilder sb;
    // Covers the payload shapes that matter: three frames behind one header (7 to 9), one frame
    // spread over more than one header (10), and single frames down to one byte (12).
    sb.frames(7, 50, 3).split_frame(10, 120, 50).frames(11, 64).frames(12, 1).frames(13, 300);
    const Bytes &stream = sb.bytes();
    const std::vector<uint16_t> want = {7, 8, 9, 10, 11, 12, 13};

    // Feeds the stream in pieces that end at the given offsets and then the remainder, so the
    // offsets must ascend and stay below the stream size. Where the cuts fall may change neither
    // the frames nor the discard counts.
    auto run = [&](const std::vector<size_t> &cuts) {
        Framer f;
        size_t from = 0;
        for (size_t at : cuts) {
            f.feed(Bytes(stream.begin() + from, stream.begin() + at));
            from = at;
        }
        f.feed(Bytes(stream.begin() + from, stream.end()));
        auto frames = fetch_all(f.s);
        EXPECT_EQ(want, indices(frames));
        expect_intact(frames);
        rk_stream_state_t st = f.state();
        EXPECT_EQ(0u, st.frames_discarded);
        EXPECT_EQ(0u, st.bytes_discarded);
        EXPECT_EQ(want.size(), st.frames_done);
    };

    run({});
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    {
        SCOPED_TRACE("byte by byte");
        run(every_byte);
    }
    for (size_t at = 1; at < stream.size(); ++at) {
        SCOPED_TRACE("two calls, cut at " + std::to_string(at));
        run({at});
    }
    // The fixed seed repeats the same cuts in each run. Pieces of 1 to 80 bytes may end inside a
    // header, inside a payload, or span both.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 1 + rng() % 80; at < stream.size(); at += 1 + rng() % 80)
            cuts.push_back(at);
        SCOPED_TRACE("random cuts, round " + std::to_string(round));
        run(cuts);
    }
}

TEST(StreamAssembly, HeaderSplitAfterTenBytesIsAssembled) {
    LogTap log;
    StreamBuilder sb;
    sb.frames(4, 40);
    const Bytes &b = sb.bytes();
    Framer f;
    // Ten bytes cannot be verified yet, so they must be kept and joined with the 26 that follow in
    // the next call.
    f.feed(Bytes(b.begin(), b.begin() + 10));
    EXPECT_TRUE(
        log.has("[TRC] [rk_stream_feed_input] partial stream hdr found: 10 bytes, need "
                "more bytes.\n"));
    f.feed(Bytes(b.begin() + 10, b.end()));
    EXPECT_TRUE(log.has("[TRC] [_sync_stream_hdr] stream hdr found: idx = 0 (dlen=40,fridx=4)\n"));
    EXPECT_EQ(std::vector<uint16_t>{4}, indices(fetch_all(f.s)));
}

TEST(StreamAssembly, TrailingSyncByteIsKeptAsHeaderStart) {
    LogTap log;
    StreamBuilder sb;
    sb.frames(1, 40).frames(2, 40);
    const Bytes &b = sb.bytes();
    const size_t second_hdr = 36 + 40;
    Framer f;
    f.feed(Bytes(b.begin(), b.begin() + second_hdr + 1));  // ends on the FB of the next header
    EXPECT_EQ(1, f.s->succ_len);                           // where the next header must begin
    EXPECT_TRUE(log.has("partial stream hdr found: 1 bytes, need more bytes.\n"));
    f.feed(Bytes(b.begin() + second_hdr + 1, b.end()));
    auto frames = fetch_all(f.s);
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), indices(frames));
    expect_intact(frames);
    EXPECT_EQ(0u, f.state().frames_discarded);
}

TEST(StreamAssembly, SeveralFramesInOnePayloadNumberOnFromTheHeader) {
    struct Case {
        uint16_t fr_idx;
        std::vector<uint16_t> want;
    };
    // A header names only its first frame; the others are counted on from there in 16 bits, so
    // 65535 is followed by 0.
    for (const Case &c : {Case{7, {7, 8, 9}}, Case{65534, {65534, 65535, 0}}}) {
        Framer f;
        StreamBuilder sb;
        sb.frames(c.fr_idx, 30, 3);
        f.feed(sb.bytes());
        rk_stream_state_t st = f.state();
        EXPECT_EQ(3u, st.frames_ready);  // all three entered at once
        EXPECT_EQ(3u, st.frames_ready_total);
        auto frames = fetch_all(f.s);
        EXPECT_EQ(c.want, indices(frames));
        expect_intact(frames);
    }
}

TEST(StreamAssembly, FrameSpanningTwoHeadersIsOneFrame) {
    StreamBuilder sb;
    sb.split_frame(21, 2 * L, L);
    const Bytes &b = sb.bytes();
    Framer f;
    f.feed(Bytes(b.begin(), b.begin() + 36 + L));
    EXPECT_EQ(0u, f.state().frames_ready);
    // The unfinished frame waits in fr_list, apart from the ready frames, with d_len counting the
    // bytes received so far: 48 of 96.
    ASSERT_NE(nullptr, f.s->fr_list.head);
    EXPECT_EQ(L, f.s->fr_list.head->d_len);
    f.feed(Bytes(b.begin() + 36 + L, b.end()));
    auto frames = fetch_all(f.s);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(21, frames[0].info.frame_idx);
    EXPECT_EQ(2 * L, frames[0].info.frame_size);
    EXPECT_EQ(320, frames[0].info.width);
    EXPECT_EQ(240, frames[0].info.height);
    EXPECT_EQ(2, frames[0].info.frame_format);
    EXPECT_EQ(21 + 300, frames[0].info.sensor[3]);
    expect_intact(frames);
}

TEST(StreamAssembly, LargeFramesAreCopiedIntactAtEveryDistance) {
    // Large copies take a different path when source and destination lie close together
    // modulo the page size; move the source and the fetch buffer across a whole page.
    constexpr uint32_t kSize = 20000;
    StreamBuilder sb;
    sb.split_frame(3, kSize, 9000).frames(4, kSize);
    const Bytes &stream = sb.bytes();
    // The extra 4096 bytes leave room for the largest shift, here and in the fetch buffer.
    Bytes src(stream.size() + 4096);
    Bytes out(kSize + 4096);
    Framer f;
    // One framer serves all rounds, so the frame index falls from 4 back to 3 and the header
    // numbering starts over each time. That is allowed because a new frame begins there, and
    // nothing may be discarded.
    for (size_t shift = 0; shift < 4096; shift += 5) {
        std::copy(stream.begin(), stream.end(), src.begin() + shift);
        ASSERT_TRUE(rk_stream_feed_input(f.s, src.data() + shift, static_cast<int>(stream.size())));
        for (uint16_t want : {3, 4}) {
            rk_stream_finfo_t info{};
            // The fetch buffer moves three times as fast as the source, modulo 4096, so the two
            // alignments do not simply follow each other.
            uint8_t *dst = out.data() + (shift * 3 % 4096);
            ASSERT_EQ(1u, rk_stream_fetch_frames(f.s, dst, kSize, 1, &info, false));
            ASSERT_EQ(want, info.frame_idx);
            ASSERT_TRUE(std::equal(dst, dst + kSize, frame_bytes(want, kSize).begin()))
                << "shift " << shift;
        }
    }
    EXPECT_EQ(0u, f.state().frames_discarded);
}

// --- discard rules -------------------------------------------------------------------------

TEST(StreamDiscard, BrokenFramesAreDiscardedAndTheFramerResynchronises) {
    // Each case builds a stream and names the frames that must survive, the two discard counters
    // and some of the messages to be logged.
    struct Case {
        const char *what;
        std::function<void(StreamBuilder &)> build;
        std::vector<uint16_t> delivered;
        uint32_t frames_discarded;
        uint32_t bytes_discarded;
        std::vector<const char *> messages;  // none: nothing may be reported as discarded
    };
    const Case cases[] = {
        {"continuation with another frame index",
         [](StreamBuilder &b) {
             b.header({0, L, 2 * L, 5, true})
                 .header({0, L, 2 * L, 6, false}, false, L)
                 .frames(7, L);
         },
         // frame 5 goes at once; the orphaned second half of 6 when the next frame begins
         {7},
         2,
         2 * L,
         {"[DBG] [rk_stream_feed_input] discard frame: frame idx not consist (prev=5, cur=6)\n"}},
        {"frame bound before the frame is complete",
         [](StreamBuilder &b) {
             // Only the 48 bytes that arrived are counted, not the 96 that frame 5 announced.
             b.header({0, L, 2 * L, 5, true}).frames(6, L);
         },
         {6},
         1,
         L,
         {"[DBG] [rk_stream_feed_input] discard frame: frame bound met, prev not complete\n",
          "[DBG] [_discard_cur_frame] discard frame: idx = 5\n"}},
        {"header index gap on a continuation",
         [](StreamBuilder &b) {
             // Header index 1 is missing. Frame 5 loses the 48 bytes it had, and its two remaining
             // payloads are skipped, giving 3 * 48 = 144 bytes but one discarded frame. Headers
             // are not part of the count.
             b.header({0, L, 3 * L, 5, true})
                 .header({2, L, 3 * L, 5, false}, true, L)
                 .header({3, L, 3 * L, 5, false}, true, 2 * L)
                 .header({4, L, L, 6, true}, true);
         },
         // both skipped payloads count as skipped bytes
         {6},
         1,
         3 * L,
         {"[DBG] [rk_stream_feed_input] discard frame: stream hdr idx not correct (prev=0, "
          "cur=2)\n"}},
        {"continuation with another frame size",
         [](StreamBuilder &b) {
             // The changed size ends the first attempt at frame 5, and the second piece begins
             // another frame of 144 bytes. That one is still incomplete when frame 6 starts, so
             // two frames of 48 bytes each are discarded.
             b.header({0, L, 2 * L, 5, true})
                 .header({0, L, 3 * L, 5, false}, false, L)
                 .frames(6, L);
         },
         {6},
         2,
         2 * L,
         {"[DBG] [rk_stream_feed_input] discard frame: frame size not consist (prev=96, "
          "cur=144)\n"}},
        {"header with payload but frame_size 0 is skipped",
         [](StreamBuilder &b) {
             // The header does not verify, so it is treated as junk along with its payload: 36 +
             // 48 = 84 bytes are skipped and no frame is discarded. The prev in the second message
             // is the index expected next, 5 + 1 = 6.
             b.frames(5, L).header({0, L, 0, 6, true}).frames(7, L);
         },
         {5, 7},
         0,
         36 + L,
         {"[DBG] [rk_stream_feed_input] sync hdr: skip 84 bytes\n",
          "[DBG] [rk_stream_feed_input] missing frame: jumpping frame idx (prev=6, cur=7)\n"}},
        {"jump in the frame index is only reported",
         [](StreamBuilder &b) { b.frames(5, L).frames(9, L); },
         {5, 9},
         0,
         0,
         {"missing frame: jumpping frame idx (prev=6, cur=9)\n"}},
        {"frame after a payload of three follows on",
         [](StreamBuilder &b) { b.frames(5, L, 3).frames(8, L); },
         {5, 6, 7, 8},
         0,
         0,
         {}},
        {"header index gap on a frame bound is fine",
         [](StreamBuilder &b) {
             // The header index jumps from 0 to 7, but this header starts a new frame, so no
             // unfinished frame can have lost data.
             b.frames(5, L).header({7, L, L, 6, true}, true);
         },
         {5, 6},
         0,
         0,
         {}},
        {"no header where one is due",
         [](StreamBuilder &b) {
             // The junk arrives in a chunk of its own, where a header is due, and makes the framer
             // give up frame 5. The valid second half is then skipped because it is no frame
             // bound. The count is 48 + 48 = 96; the 20 junk bytes are not in it.
             b.header({0, L, 2 * L, 5, true})
                 .raw(Bytes(20, 0x11))
                 .cut()
                 .header({0, L, 2 * L, 5, false}, false, L)
                 .frames(6, L);
         },
         {6},
         1,
         2 * L,
         {"[DBG] [rk_stream_feed_input] discard frame: stream hdr verify failed\n"}},
        {"junk before a header",
         [](StreamBuilder &b) {
             // The first run of junk repeats the second sync byte and never looks like a start.
             // The second run opens with a real sync word, so it is turned down only by
             // verification, and the search must go on to the true header 3 bytes later.
             b.raw(Bytes(13, 0x98)).frames(5, L).raw({0xFB, 0x98, 1}).frames(6, L);
         },
         {5, 6},
         0,
         13 + 3,
         {"[DBG] [rk_stream_feed_input] sync hdr: skip 13 bytes\n",
          "[DBG] [rk_stream_feed_input] sync hdr: skip 3 bytes\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogTap log;
        Framer f;
        StreamBuilder sb;
        c.build(sb);
        for (const Bytes &chunk : sb.chunks()) f.feed(chunk);
        auto frames = fetch_all(f.s);
        EXPECT_EQ(c.delivered, indices(frames));
        expect_intact(frames);
        rk_stream_state_t st = f.state();
        EXPECT_EQ(c.frames_discarded, st.frames_discarded);
        EXPECT_EQ(c.bytes_discarded, st.bytes_discarded);
        EXPECT_EQ(c.delivered.size(), st.frames_ready_total);
        EXPECT_FALSE(f.s->discarding);
        for (const char *m : c.messages) {
            EXPECT_TRUE(log.has(m)) << m << "\n" << log.text();
        }
        // An empty message list is itself a check: neither a discard nor a missing frame may be
        // logged.
        if (c.messages.empty()) {
            EXPECT_FALSE(log.has("discard") || log.has("missing")) << log.text();
        }
    }
}

TEST(StreamDiscard, DiscardModeSkipsContinuationsUntilTheNextFrameBound) {
    Framer f;
    StreamBuilder sb;
    // The header index jumps from 0 to 5 inside frame 5, which starts discard mode. The count
    // checked below is 48 + (48 - 36) = 60.
    sb.header({0, L, 2 * L, 5, true}).header({5, L, 2 * L, 5, false}, true, L);
    f.feed(sb.bytes());
    EXPECT_TRUE(f.s->discarding);
    // The incomplete frame, and the skipped payload less the 36 bytes of the header still held.
    EXPECT_EQ(L + (L - 36), f.state().bytes_discarded);

    StreamBuilder more;
    more.header({6, L, 2 * L, 6, true}, true).header({7, L, 2 * L, 6, false}, true, L);
    const Bytes &b = more.bytes();
    // Twenty bytes of a header do not verify, so the frame bound is not yet known and discard mode
    // must hold until the rest arrives.
    f.feed(Bytes(b.begin(), b.begin() + 20));
    EXPECT_TRUE(f.s->discarding);
    f.feed(Bytes(b.begin() + 20, b.end()));
    EXPECT_FALSE(f.s->discarding);
    EXPECT_EQ(std::vector<uint16_t>{6}, indices(fetch_all(f.s)));
}

// --- statistics and the ready list ---------------------------------------------------------

TEST(StreamReady, FullReadyListDropsTheOldestFrames) {
    LogTap log;
    Framer f(10);
    StreamBuilder sb;
    for (uint16_t i = 0; i < 12; ++i) sb.frames(i, 40);
    f.feed(sb.bytes());
    rk_stream_state_t st = f.state();
    EXPECT_EQ(12u, st.frames_done);
    EXPECT_EQ(12u, st.frames_ready_total);
    // Completed frames pushed out by newer ones count as dropped, not as discarded, though their 2
    // * 40 bytes do go into bytes_discarded. The log numbers the two from 0, so 1/2 belongs to
    // frame 1.
    EXPECT_EQ(2u, st.frames_dropped);
    EXPECT_EQ(10u, st.frames_ready);
    EXPECT_EQ(2u * 40, st.bytes_discarded);
    EXPECT_EQ(0u, st.frames_discarded);
    EXPECT_TRUE(log.has("[DBG] [_fr_list_refresh] discard frames: frame buffer is full (1/2)\n"));
    EXPECT_TRUE(log.has("[DBG] [_fr_list_refresh] discard frame: idx = 1\n")) << log.text();

    // A smaller capacity takes effect at the next payload.
    rk_stream_set_cfg(f.s, {4});
    rk_stream_cfg_t cfg{};
    EXPECT_EQ(4u, rk_stream_get_cfg(f.s, &cfg)->max_frames);
    StreamBuilder next;
    // The header index continues at 12 after the twelve headers above, although this is a new
    // builder.
    next.header({12, 40, 40, 12, true}, true);
    f.feed(next.bytes());
    st = f.state();
    EXPECT_EQ(4u, st.frames_ready);
    // Ten waiting frames and the new one make 11. Keeping 4 drops 7 more, which leaves frames 9 to
    // 12.
    EXPECT_EQ(2u + 7, st.frames_dropped);
    auto frames = fetch_all(f.s);
    EXPECT_EQ((std::vector<uint16_t>{9, 10, 11, 12}), indices(frames));
    expect_intact(frames);
}

TEST(StreamReady, StatisticsFollowTheFrames) {
    Framer f;
    rk_stream_state_t st = f.state();
    EXPECT_GT(st.reset_time.tv_sec, 0);

    StreamBuilder sb;
    sb.frames(0, 40, 2).split_frame(2, 100, 40);
    const Bytes &b = sb.bytes();
    f.feed(Bytes(b.begin(), b.end() - 10));  // the split frame lacks its last bytes
    st = f.state();
    EXPECT_EQ(2u, st.frames_done);
    EXPECT_EQ(2u, st.frames_ready);
    ASSERT_NE(nullptr, f.s->fr_list.head);
    // Frames 0 and 1 are finished and have left this list, so the frame with 90 of its 100 bytes
    // is the sole entry.
    EXPECT_EQ(f.s->fr_list.head, f.s->fr_list.tail);
    EXPECT_EQ(90u, f.s->fr_list.head->d_len);

    uint8_t one[40];
    EXPECT_EQ(1u, rk_stream_fetch_frames(f.s, one, sizeof one, 1, nullptr, false));
    f.feed(Bytes(b.end() - 10, b.end()));
    st = f.state();
    EXPECT_EQ(3u, st.frames_done);
    // The total does not fall when a frame is fetched: three became ready, one was taken, and two
    // are left.
    EXPECT_EQ(3u, st.frames_ready_total);
    EXPECT_EQ(2u, st.frames_ready);
    EXPECT_EQ(nullptr, f.s->fr_list.head);
}

// --- fetching ------------------------------------------------------------------------------

TEST(StreamFetch, ShortBufferIsFilledAndEveryFrameCounts) {
    Framer f;
    StreamBuilder sb;
    sb.frames(30, 40, 5);
    f.feed(sb.bytes());

    // The last 10 bytes lie beyond the size passed to the fetch and must keep their fill value.
    Bytes buf(110, 0xEE);
    rk_stream_finfo_t info{};
    EXPECT_EQ(3u, rk_stream_fetch_frames(f.s, buf.data(), 100, 3, &info, false));
    EXPECT_EQ(30, info.frame_idx);
    Bytes want = frame_bytes(30, 40);
    append(want, frame_bytes(31, 40).data(), 40);
    // Three frames need 120 bytes but 100 are offered, so frame 32 is cut to 20 bytes. It still
    // counts as fetched and its other half is gone, so the next frame is 33.
    append(want, frame_bytes(32, 40).data(), 20);
    want.resize(110, 0xEE);
    EXPECT_EQ(want, buf);
    EXPECT_EQ(2u, f.state().frames_ready);
    EXPECT_EQ((std::vector<uint16_t>{33, 34}), indices(fetch_all(f.s)));
}

TEST(StreamFetch, PeekLeavesTheFramesInPlace) {
    Framer f;
    StreamBuilder sb;
    sb.frames(1, 40, 4);
    f.feed(sb.bytes());

    rk_stream_finfo_t info{};
    info.frame_idx = 999;
    // Asking for 10 returns the 4 that exist. Without a buffer a peek serves to count the ready
    // frames.
    EXPECT_EQ(4u, rk_stream_fetch_frames(f.s, nullptr, 0, 10, &info, true));
    EXPECT_EQ(999, info.frame_idx);  // not filled without a buffer
    EXPECT_EQ(2u, rk_stream_fetch_frames(f.s, nullptr, 0, 2, &info, true));

    Bytes buf(80);
    EXPECT_EQ(2u, rk_stream_fetch_frames(f.s, buf.data(), 80, 2, &info, true));
    EXPECT_EQ(1, info.frame_idx);
    Bytes want = frame_bytes(1, 40);
    append(want, frame_bytes(2, 40).data(), 40);
    EXPECT_EQ(want, buf);
    EXPECT_EQ(4u, f.state().frames_ready);

    // A count of 0 takes nothing even though peek is off, so the next call still finds frame 1.
    EXPECT_EQ(0u, rk_stream_fetch_frames(f.s, buf.data(), 80, 0, &info, false));
    EXPECT_EQ(1u, rk_stream_fetch_frames(f.s, nullptr, 0, 1, nullptr, false));  // thrown away
    EXPECT_EQ((std::vector<uint16_t>{2, 3, 4}), indices(fetch_all(f.s)));
    EXPECT_EQ(0u, rk_stream_fetch_frames(f.s, nullptr, 0, 1, nullptr, true));
}

// --- reset ---------------------------------------------------------------------------------

TEST(StreamReset, LeftoversAreGoneAndDiscardModeStays) {
    Framer f;
    StreamBuilder sb;
    sb.frames(1, 40, 3).header({0, L, 2 * L, 4, true});
    Bytes b = sb.bytes();
    // The framer now holds all three kinds of state a reset must clear: ready frames, half of
    // frame 4, and 20 bytes of a header.
    b.resize(b.size() + 20);  // a partial header of the next payload
    std::copy_n(sb.bytes().begin(), 20, b.end() - 20);
    f.feed(b);
    ASSERT_EQ(3u, f.state().frames_ready);

    rk_stream_state_t before = f.state();
    rk_stream_reset(f.s);
    rk_stream_state_t st = f.state();
    EXPECT_EQ(0u, st.frames_done);
    EXPECT_EQ(0u, st.frames_ready_total);
    EXPECT_EQ(0u, st.frames_ready);
    EXPECT_EQ(0u, st.bytes_discarded);
    // Compared in microseconds and allowing equality, since both times may fall in the same
    // microsecond.
    EXPECT_GE(st.reset_time.tv_sec * 1000000 + st.reset_time.tv_usec,
              before.reset_time.tv_sec * 1000000 + before.reset_time.tv_usec);
    EXPECT_EQ(nullptr, f.s->fr_list.head);
    EXPECT_EQ(0, f.s->cur_hdr_len);

    // Left-over header bytes would be joined to the front of this stream and spoil its first
    // header, losing frame 100.
    StreamBuilder after;
    after.frames(100, 40).frames(101, 40);
    f.feed(after.bytes());
    auto frames = fetch_all(f.s);
    EXPECT_EQ((std::vector<uint16_t>{100, 101}), indices(frames));
    expect_intact(frames);

    // Enter discard mode, then reset: payloads stay skipped until a frame bound.
    f.feed(Bytes(30, 0x11));
    ASSERT_TRUE(f.s->discarding);
    rk_stream_reset(f.s);
    EXPECT_TRUE(f.s->discarding);
    StreamBuilder resumed;
    // Frame 200 is complete and its header valid, but without the frame bound flag it is skipped.
    // Frame 201 has the flag and ends discard mode.
    resumed.header({0, L, L, 200, false}).frames(201, L);
    f.feed(resumed.bytes());
    EXPECT_EQ(std::vector<uint16_t>{201}, indices(fetch_all(f.s)));
}

// --- messages ------------------------------------------------------------------------------

namespace {

struct FloodCase {
    const char *name;
    uint32_t max_frames;
    std::function<Bytes()> stream;
};

// Frames of one byte, legal for the framer, in a payload as long as a header allows.
Bytes tiny_frames_in_one_payload() {
    StreamBuilder sb;
    sb.header({0, 300000, 1, 0, true});
    return sb.bytes();
}

// Each header starts a two-byte frame and carries one byte of it: the next frame bound
// discards it.
Bytes unfinished_frames() {
    StreamBuilder sb;
    for (uint32_t i = 0; i < 20000; ++i) sb.header({0, 1, 2, static_cast<uint16_t>(i), true});
    return sb.bytes();
}

// Junk before every header.
Bytes junk_between_headers() {
    StreamBuilder sb;
    for (uint32_t i = 0; i < 20000; ++i) sb.raw({1, 2, 3}).frames(static_cast<uint16_t>(i), 1);
    return sb.bytes();
}

std::ostream &operator<<(std::ostream &os, const FloodCase &c) {
    return os << c.name;
}

class StreamFlood : public ::testing::TestWithParam<FloodCase> {};

}  // namespace

// A hostile camera can make every byte a frame that is dropped or discarded: the log gets the
// first messages of each second in full and a count of the rest, never a line per frame.
TEST_P(StreamFlood, DropAndDiscardMessagesAreSummedUp) {
    const FloodCase &c = GetParam();
    LogTap log(rk::LOG_DBG);
    rk_stream_state_t st{};
    {
        Framer f(c.max_frames);
        const Bytes b = c.stream();
        for (size_t off = 0; off < b.size(); off += 131072)  // as the transfers cut it
            f.feed(Bytes(b.begin() + off, b.begin() + std::min(b.size(), off + 131072)));
        st = f.state();
    }
    ASSERT_GT(st.frames_dropped + st.frames_discarded, 10000u);
    std::istringstream lines(log.text());
    uint64_t written = 0, suppressed = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("] ", line.find("[DBG]") + 5);
        ASSERT_NE(at, std::string::npos) << line;
        unsigned n = 0;
        if (sscanf(line.c_str() + at + 2, "%u more frame drop/discard messages suppressed", &n) ==
            1) {
            suppressed += n;
        } else {
            ++written;
        }
    }
    EXPECT_LT(written, 500u);
    EXPECT_GT(suppressed, 0u);
    // Every frame thrown away has its message, written or counted.
    EXPECT_GE(written + suppressed, uint64_t{st.frames_dropped} + st.frames_discarded);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, StreamFlood,
    ::testing::Values(FloodCase{"tiny_frames", 2, tiny_frames_in_one_payload},
                      FloodCase{"unfinished_frames", 64, unfinished_frames},
                      FloodCase{"junk_between_headers", 2, junk_between_headers}),
    [](const ::testing::TestParamInfo<FloodCase> &i) { return std::string(i.param.name); });

TEST(StreamLog, FirstMessagesKeepTheirTexts) {
    LogTap log(rk::LOG_DBG);
    Framer f(2);
    f.feed(tiny_frames_in_one_payload());
    EXPECT_TRUE(log.has("[DBG] [_fr_list_refresh] discard frames: frame buffer is full ("));
    EXPECT_TRUE(log.has("[DBG] [_fr_list_refresh] discard frame: idx = 0\n")) << log.text();
    EXPECT_TRUE(log.has("[DBG] [_fr_list_refresh] discard frame: idx = 18\n"));
}

// Stream framer under concurrent use (feeding on one thread, fetching and peeking on others) and
// when a frame cannot be allocated.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "rk_stream.h"
#include "unit/stream_builder.h"

using namespace stream_test;

namespace {

// The index in info picks the expected bytes, so payload and reported index are checked against
// one another.
bool intact(const rk_stream_finfo_t &info, const uint8_t *data, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) {
        if (data[j] != frame_byte(info.frame_idx, j)) return false;
    }
    return true;
}

}  // namespace

TEST(StreamThreads, FeedingAndFetchingOnDifferentThreads) {
    constexpr uint16_t kFrames = 1500;
    constexpr uint32_t kSize = 3000;
    StreamBuilder sb;
    for (uint16_t i = 0; i < kFrames; ++i) {
        // Frames 0, 3, 6 and so on, 500 of the 1500, take the split form, so the feed mixes both
        // forms.
        if (i % 3 == 0) {
            sb.split_frame(i, kSize, 1024);
        } else {
            sb.frames(i, kSize);
        }
    }
    const Bytes &stream = sb.bytes();
    rk_stream_t *s = rk_stream_create({6});
    ASSERT_NE(nullptr, s);

    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        // 1777 does not divide the 3000-byte payload, so the cuts drift through headers and
        // payloads and the framer must carry partial data between calls. The last piece is
        // whatever remains.
        for (size_t off = 0; off < stream.size(); off += 1777) {
            const size_t n = std::min<size_t>(1777, stream.size() - off);
            rk_stream_feed_input(s, stream.data() + off, static_cast<int>(n));
        }
        // Set only after the last feed has returned: a reader that sees true knows that no further
        // frame can arrive.
        fed = true;
    });
    std::atomic<int> peek_faults{0};
    std::thread peeker([&] {
        Bytes buf(kSize);
        while (!fed) {
            rk_stream_finfo_t info{};
            // The last argument true makes this a peek. It must leave the frame queued, or the
            // fetched count below would fall short.
            if (rk_stream_fetch_frames(s, buf.data(), kSize, 1, &info, true) == 1 &&
                (info.frame_size != kSize || !intact(info, buf.data(), kSize))) {
                ++peek_faults;
            }
            rk_stream_state_t st{};
            rk_stream_get_state(s, &st);
            if (st.frames_ready > 6) ++peek_faults;
        }
    });

    Bytes buf(kSize);
    uint32_t fetched = 0;
    int last_idx = -1;
    rk_stream_state_t prev{};
    for (;;) {
        // Read before the fetch on purpose. If it were read after a failed fetch, the feeder could
        // complete a frame in between and then set it, and the loop would end with that frame
        // still queued.
        const bool done = fed;
        rk_stream_state_t st{};
        rk_stream_get_state(s, &st);
        EXPECT_GE(st.frames_done, prev.frames_done);
        EXPECT_GE(st.frames_ready_total, prev.frames_ready_total);
        EXPECT_GE(st.frames_dropped, prev.frames_dropped);
        EXPECT_GE(st.bytes_discarded, prev.bytes_discarded);
        prev = st;

        rk_stream_finfo_t info{};
        if (rk_stream_fetch_frames(s, buf.data(), kSize, 1, &info, false) == 1) {
            ++fetched;
            // Gaps are allowed, since frames can be dropped, but repeats and steps back are not:
            // after frame 7, 9 passes and 7 fails. Starting at -1 lets frame 0 pass.
            EXPECT_GT(static_cast<int>(info.frame_idx), last_idx);
            last_idx = info.frame_idx;
            EXPECT_TRUE(intact(info, buf.data(), kSize)) << "frame " << info.frame_idx;
        } else if (done) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    // Both threads use s, so they must end before the final counts are read and the framer is
    // destroyed.
    feeder.join();
    peeker.join();

    rk_stream_state_t st{};
    rk_stream_get_state(s, &st);
    EXPECT_EQ(0, peek_faults.load());
    EXPECT_EQ(kFrames, st.frames_done);
    EXPECT_EQ(kFrames, fetched + st.frames_dropped);
    EXPECT_EQ(0u, st.frames_discarded);
    EXPECT_EQ(0u, st.frames_ready);
    rk_stream_destroy(s);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RK_NO_ADDRESS_LIMIT 1  // sanitizer runtimes cannot run under an address-space limit
#endif

// A frame whose node cannot be allocated is lost like a frame with missing bytes, and the
// framer picks up again at the next frame bound.
TEST(StreamAlloc, FrameThatCannotBeAllocatedIsDiscarded) {
#ifdef RK_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "needs an address-space limit";
#else
    // The threadsafe style runs the child from a fresh start of the test program; the limit set
    // there does not touch the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr uint32_t L = 64;
    StreamBuilder sb;
    sb.frames(1, L)
        .header({0, L, RK_STREAM_MAX_FRAME_SIZE, 2, true})
        .header({0, L, RK_STREAM_MAX_FRAME_SIZE, 2, false}, false, L)
        .frames(3, L);
    const Bytes &stream = sb.bytes();

    auto in_child = [&] {
        // Leave far less room than the 128 MiB node needs.
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // RLIMIT_AS covers the whole address space, so the limit builds on what is mapped already:
        // 5000 pages of 4096 bytes give 20480000 + 33554432 = 54034432.
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (32u << 20);
        rlimit rl{limit, limit};
        // A gtest check in the child would not be counted by the parent, so a failed step ends
        // with its own exit code, 10 to 16.
        if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);

        rk_stream_t *s = rk_stream_create({8});
        // The last frame takes 36 header and 64 payload bytes, so the first feed stops 100 bytes
        // before the end.
        const int upto_bound = static_cast<int>(stream.size() - (36 + L));
        rk_stream_feed_input(s, stream.data(), upto_bound);
        if (!s->discarding || s->fr_list.head != nullptr) _exit(16);  // skipping to a bound
        rk_stream_feed_input(s, stream.data() + upto_bound, 36 + L);
        rk_stream_state_t st{};
        rk_stream_get_state(s, &st);
        if (st.frames_discarded != 1) _exit(11);
        // Its payload, and the skipped continuation less the 36 bytes of the header held meanwhile.
        if (st.bytes_discarded != L + (L - 36)) _exit(12);
        if (st.frames_ready != 2 || s->discarding) _exit(13);
        uint8_t buf[2 * L];
        rk_stream_finfo_t info{};
        if (rk_stream_fetch_frames(s, buf, sizeof buf, 2, &info, false) != 2) _exit(14);
        // One info comes back for two frames and describes the first; the copy gets index 3 so
        // that intact can check the second half of buf.
        rk_stream_finfo_t second = info;
        second.frame_idx = 3;
        if (info.frame_idx != 1 || !intact(info, buf, L) || !intact(second, buf + L, L)) _exit(15);
        rk_stream_destroy(s);
        _exit(0);
    };
    EXPECT_EXIT(in_child(), testing::ExitedWithCode(0), "");
#endif
}

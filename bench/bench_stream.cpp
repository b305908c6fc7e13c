// Throughput of the stream framer: a stream of 614400-byte frames fed in 131072-byte pieces (the
// capture's bulk transfer size) with a fetch keeping up, the fetch's copy out on its own, and a
// plain memcpy of the same bytes for comparison. The argument is the payload size per header:
// 614400 sends one header per frame, 204800 spreads each frame over three headers.
//
// At the end the framer's rates are printed as fractions of memcpy's rate from the same run:
// the feed alone (search, verification, the copy into the frame) against one memcpy of the
// stream, and feed plus fetch against one memcpy and against the bare two copies (payloads into
// a frame buffer, frames out) that any framer keeping frames must make. Last, the yardstick
// table: the framer interleaved with memcpy of the stream and the framer's floor, and the
// processor it ran on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "floor_stream.h"
#include "rk_log.h"
#include "rk_stream.h"
#include "yardstick.h"

namespace {

constexpr uint32_t kFrame = 614400;
constexpr uint32_t kPiece = 131072;
constexpr uint32_t kFrames = 16;

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> &stream_for(uint32_t payload) {
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto &out = cache[payload];
    if (!out.empty()) return out;
    uint16_t idx = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t off = 0; off < kFrame; off += payload) {
            const uint32_t n = std::min(payload, kFrame - off);
            rk_stream_hdr_t h{};
            h.idx = idx++;
            h.len = n;
            h.frame_size = kFrame;
            h.fr_idx = static_cast<uint16_t>(f);
            h.frame_format = 2;
            h.width = 320;
            h.height = 240;
            h.flags = off == 0 ? RK_STREAM_FLAG_FRAME_BOUND : 0;
            rk_stream_hdr_seal(&h);
            const auto *hb = reinterpret_cast<const uint8_t *>(&h);
            out.insert(out.end(), hb, hb + sizeof h);
            for (uint32_t j = 0; j < n; ++j) out.push_back(static_cast<uint8_t>((off + j) * 7 + f));
        }
    }
    return out;
}

// Feeds the whole stream once in capture-sized pieces, fetching every frame as soon as it is
// ready. The feed and the fetch times are added up separately.
struct Pass {
    double feed_s = 0;
    double fetch_s = 0;
    uint32_t frames = 0;
};

Pass run_pass(rk_stream_t *s, const std::vector<uint8_t> &stream, std::vector<uint8_t> &out) {
    Pass p;
    rk_stream_finfo_t info{};
    for (size_t off = 0; off < stream.size(); off += kPiece) {
        const int n = static_cast<int>(std::min<size_t>(kPiece, stream.size() - off));
        const auto t0 = Clock::now();
        // As the capture feeds: only a transfer that ended short ends the camera's burst.
        rk_stream_feed(s, stream.data() + off, n, n < static_cast<int>(kPiece));
        const auto t1 = Clock::now();
        while (rk_stream_fetch_frames(s, out.data(), kFrame, 1, &info, false) == 1) ++p.frames;
        const auto t2 = Clock::now();
        p.feed_s += std::chrono::duration<double>(t1 - t0).count();
        p.fetch_s += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    return p;
}

bool framer_clean(benchmark::State &state, rk_stream_t *s, uint64_t frames) {
    rk_stream_state_t st{};
    rk_stream_get_state(s, &st);
    if (st.frames_discarded != 0 || st.frames_dropped != 0 || st.bytes_discarded != 0 ||
        frames != static_cast<uint64_t>(state.iterations()) * kFrames) {
        state.SkipWithError("framer lost frames");
        return false;
    }
    return true;
}

enum class Timed { kAll, kFeed, kFetch };

void stream_bench(benchmark::State &state, Timed timed) {
    const auto &stream = stream_for(static_cast<uint32_t>(state.range(0)));
    rk_stream_t *s = rk_stream_create({4});
    std::vector<uint8_t> out(kFrame);
    uint64_t frames = 0;
    for (auto _ : state) {
        const Pass p = run_pass(s, stream, out);
        frames += p.frames;
        if (timed == Timed::kFeed) state.SetIterationTime(p.feed_s);
        if (timed == Timed::kFetch) state.SetIterationTime(p.fetch_s);
    }
    if (framer_clean(state, s, frames)) {
        const int64_t bytes = timed == Timed::kFetch ? int64_t{kFrames} * kFrame
                                                     : static_cast<int64_t>(stream.size());
        state.SetBytesProcessed(state.iterations() * bytes);
    }
    rk_stream_destroy(s);
}

// Framer as the capture runs it: feed plus the fetch that keeps up.
void BM_StreamFeedFetch(benchmark::State &state) {
    stream_bench(state, Timed::kAll);
}
// Only the time spent in rk_stream_feed_input (search, verification, copy into the frame).
void BM_StreamFeed(benchmark::State &state) {
    stream_bench(state, Timed::kFeed);
}
// Only the time spent in rk_stream_fetch_frames (the copy out); bytes are frame bytes.
void BM_StreamFetch(benchmark::State &state) {
    stream_bench(state, Timed::kFetch);
}

// The same bytes, in the same pieces, copied once into a frame-sized buffer.
void BM_Memcpy(benchmark::State &state) {
    const auto &stream = stream_for(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> frame(kFrame);
    for (auto _ : state) {
        size_t at = 0;
        for (size_t off = 0; off < stream.size(); off += kPiece) {
            size_t n = std::min<size_t>(kPiece, stream.size() - off);
            const uint8_t *src = stream.data() + off;
            while (n > 0) {
                const size_t c = std::min(n, frame.size() - at);
                std::memcpy(frame.data() + at, src, c);
                at = (at + c) % frame.size();
                src += c;
                n -= c;
            }
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

// What any framer has to do at the least: the payload bytes, in the same pieces, copied into
// one of two frame buffers at their place in the frame, and each completed frame copied out.
void BM_MemcpyInOut(benchmark::State &state) {
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    const auto &stream = stream_for(payload);
    // Where each payload lies in the stream and in its frame.
    struct Seg {
        size_t at;
        uint32_t len;
        uint32_t frame_off;
    };
    std::vector<Seg> segs;
    size_t at = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t off = 0; off < kFrame; off += payload) {
            const uint32_t n = std::min(payload, kFrame - off);
            segs.push_back({at + sizeof(rk_stream_hdr_t), n, off});
            at += sizeof(rk_stream_hdr_t) + n;
        }
    }
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(kFrame), std::vector<uint8_t>(kFrame)};
    std::vector<uint8_t> out(kFrame);
    for (auto _ : state) {
        size_t seg = 0;
        uint32_t done = 0;
        for (size_t off = 0; off < stream.size(); off += kPiece) {
            const size_t end = std::min<size_t>(off + kPiece, stream.size());
            for (; seg < segs.size() && segs[seg].at < end; ++seg) {
                const Seg &g = segs[seg];
                const size_t from = std::max(g.at, off);
                const size_t to = std::min(g.at + g.len, end);
                std::vector<uint8_t> &fr = frames[done & 1];
                std::memcpy(fr.data() + g.frame_off + (from - g.at), stream.data() + from,
                            to - from);
                if (g.at + g.len > end)
                    break;  // the rest of this payload comes with the next piece
                if (g.frame_off + g.len == kFrame)
                    std::memcpy(out.data(), fr.data(), kFrame), ++done;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

// A hostile stream: one payload as long as a header allows, cut into frames of one byte, into
// a ready list of 4 that nobody fetches, with the log file at debug level as ravik_init sets
// it. Reports the feed time per payload and the log bytes written for it.
void BM_StreamFeedTinyFrames(benchmark::State &state) {
    std::vector<uint8_t> stream;
    rk_stream_hdr_t h{};
    h.len = RK_STREAM_MAX_LEN;
    h.frame_size = 1;
    h.flags = RK_STREAM_FLAG_FRAME_BOUND;
    rk_stream_hdr_seal(&h);
    const auto *hb = reinterpret_cast<const uint8_t *>(&h);
    stream.insert(stream.end(), hb, hb + sizeof h);
    stream.resize(stream.size() + h.len, 0x5A);

    char log_name[] = "/tmp/bench_stream_log_XXXXXX";
    const int log_fd = mkstemp(log_name);
    if (log_fd < 0) return state.SkipWithError("no log file");
    close(log_fd);
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_DBG, log_name);
    rk_stream_t *s = rk_stream_create({4});
    for (auto _ : state) {
        rk_stream_reset(s);
        for (size_t off = 0; off < stream.size(); off += kPiece) {
            const int n = static_cast<int>(std::min<size_t>(kPiece, stream.size() - off));
            // As the capture feeds: only a transfer that ended short ends the camera's burst.
            rk_stream_feed(s, stream.data() + off, n, n < static_cast<int>(kPiece));
        }
    }
    rk_stream_destroy(s);
    rk_log_disable();
    FILE *f = std::fopen(log_name, "rb");
    long log_bytes = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        log_bytes = std::ftell(f);
        std::fclose(f);
    }
    std::remove(log_name);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
    state.counters["log_bytes/payload"] =
        static_cast<double>(log_bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamFeedTinyFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_StreamFeedFetch)->Arg(614400)->Arg(204800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFeed)->Arg(614400)->Arg(204800)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StreamFetch)->Arg(614400)->Arg(204800)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Memcpy)->Arg(614400)->Arg(204800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyInOut)->Arg(614400)->Arg(204800)->Unit(benchmark::kMillisecond);

// Console output as usual, then the framer's rate against memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions the median stands for the benchmark, else its one run.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            const std::string key = r.run_name.str();
            if (median || !medians_.count(key)) rates_[key] = it->second.value;
            if (median) medians_[key] = true;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char *arg : {"614400", "204800"}) {
            const double mc = rate("BM_Memcpy/", arg);
            if (mc <= 0) continue;
            const double all = rate("BM_StreamFeedFetch/", arg);
            const double feed = rate("BM_StreamFeed/", arg);
            const double inout = rate("BM_MemcpyInOut/", arg);
            std::printf(
                "payload %s: MB/s feed+fetch %.0f, feed %.0f, fetch %.0f, memcpy %.0f, "
                "memcpy in+out %.0f\n",
                arg, all / 1e6, feed / 1e6, rate("BM_StreamFetch/", arg) / 1e6, mc / 1e6,
                inout / 1e6);
            std::printf(
                "payload %s: feed/memcpy %.2f, feed+fetch/memcpy %.2f, "
                "feed+fetch/(memcpy in+out) %.2f\n",
                arg, feed / mc, all / mc, inout > 0 ? all / inout : 0.0);
        }
    }

  private:
    double rate(const char *name, const char *arg) const {
        std::string key = std::string(name) + arg;
        for (const auto &[k, v] : rates_) {
            if (k.rfind(key, 0) == 0) return v;  // "BM_StreamFeed/614400/manual_time"
        }
        return 0;
    }
    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
};

// The yardstick table: per payload size, the framer (feed and fetch of the whole stream, in the
// capture's pieces) interleaved with memcpy of the stream and the framer's floor
// (bench/floor_stream.cpp), one of each per round; the floor's frames checked against the
// framer's.
void printYardsticks() {
    yardstick::printProcessor();
    std::printf(
        "\n| payload per header | framer us (16 frames) | memcpy stream us | x memcpy | floor us "
        "| x floor | floor = library |\n|---:|---:|---:|---:|---:|---:|---|\n");
    for (uint32_t payload : {614400u, 204800u}) {
        const auto &stream = stream_for(payload);
        rk_stream_t *s = rk_stream_create({4});
        std::vector<uint8_t> out(kFrame);
        floors::StreamFloor floor(kFrame);
        // The check: the same frame count and the last frame's bytes.
        run_pass(s, stream, out);
        int floorFrames = 0;
        for (size_t off = 0; off < stream.size(); off += kPiece)
            floorFrames +=
                floor.feed(stream.data() + off, std::min<size_t>(kPiece, stream.size() - off));
        const bool same = !floor.broken() && floorFrames == int(kFrames) && floor.out() == out;
        yardstick::Interleaved r;
        r.add("framer", [&] { run_pass(s, stream, out); });
        r.add("memcpy", yardstick::frameCopy(stream.size()));
        r.add("floor", [&] {
            for (size_t off = 0; off < stream.size(); off += kPiece)
                floor.feed(stream.data() + off, std::min<size_t>(kPiece, stream.size() - off));
        });
        r.rounds(200);
        rk_stream_destroy(s);
        std::printf("| %u | %.0f | %.0f | %.2f | %.0f | %.2f | %s |\n", payload, r.median(0),
                    r.median(1), r.median(0) / r.median(1), r.median(2), r.median(0) / r.median(2),
                    same ? "yes" : "NO");
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printYardsticks();
    return 0;
}

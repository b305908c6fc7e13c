// Command round trips, open time and capture throughput through the real libusb against the
// virtual camera, and the same stream taken by a bare libusb ring (no library, no framer) on
// the same emulated bus: the reference the library's capture is measured against. Run under
// umockdev-wrapper:  umockdev-wrapper ./bench_usb
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravik/ravik.h"
#include "rk_ll_dev.h"
#include "rk_log.h"
#include "rk_stream.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;

// 307200 bytes. Both the fetch buffer and the reported byte rate rest on this matching the frames
// the camera sends.
constexpr uint32_t kFrameBytes = 320 * 240 * 4;

// Owns the camera that g_cam points to, so g_cam is invalid once main resets this.
std::unique_ptr<Testbed> g_tb;
Camera *g_cam = nullptr;

double resident_mb() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Closes the device on every way out of a benchmark, early error returns included, but only if the
// open succeeded.
struct OpenDevice {
    ravik_dev_t dev{};
    bool ok = false;
    // The open reports success by returning the pointer it was given.
    OpenDevice() { ok = ravik_dev_open(&dev) == &dev; }
    ~OpenDevice() {
        if (ok) ravik_dev_close(&dev);
    }
};

// The device is opened once, outside the loop, so an iteration is a single register read.
void BM_RegisterRead(benchmark::State &state) {
    OpenDevice d;
    if (!d.ok) return state.SkipWithError("open failed");
    uint32_t v = 0;
    for (auto _ : state) {
        if (!ravik_reg_batch_read(&d.dev, 2, 7, &v, 1)) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RegisterRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParameterRead(benchmark::State &state) {
    OpenDevice d;
    if (!d.ok) return state.SkipWithError("open failed");
    ravik_param_item_t item{};
    item.param_id = RAVIK_PARAM_SERIAL;
    for (auto _ : state) {
        if (!ravik_param_batch_get(&d.dev, &item, 1)) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_ParameterRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Does without OpenDevice, whose destructor would close the device inside the timed span. Here the
// close falls between pause and resume.
void BM_OpenToReady(benchmark::State &state) {
    for (auto _ : state) {
        ravik_dev_t dev{};
        if (ravik_dev_open(&dev) != &dev) return state.SkipWithError("open failed");
        state.PauseTiming();
        ravik_dev_close(&dev);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The camera streams as fast as the host takes the bytes; the application fetches one frame
// after the other. Any frame lost on the way fails the run.
void BM_CaptureThroughput(benchmark::State &state) {
    StreamConfig sc = g_cam->stream();
    sc.fps = 0;
    sc.policy = static_cast<PayloadPolicy>(state.range(0));
    g_cam->set_stream(sc);
    OpenDevice d;
    if (!d.ok) return state.SkipWithError("open failed");
    ravik_cap_set_frame_buffer(&d.dev, nullptr, 40 * RAVIK_FRAME_BUF_UNIT);
    if (!ravik_cap_start(&d.dev)) return state.SkipWithError("start failed");
    std::vector<uint8_t> buf(kFrameBytes);
    // Reach steady streaming before measuring.
    for (int i = 0; i < 10; ++i) ravik_cap_get_frames(&d.dev, 1, buf.data(), kFrameBytes, nullptr);
    rk_stream_state_t st0{};
    rk_stream_get_state(d.dev.lldev->stream, &st0);
    CameraStats cs0 = g_cam->stats();

    const double rss0 = resident_mb();
    uint64_t frames = 0;
    for (auto _ : state) {
        int n = ravik_cap_get_frames(&d.dev, 1, buf.data(), kFrameBytes, nullptr);
        if (n != 1) return state.SkipWithError("fetch failed");
        ++frames;
    }
    // Memory of the whole process (library and virtual bus) per MB streamed: flat when every
    // transfer's data is released.
    const double streamed_mb = static_cast<double>(frames) * kFrameBytes / 1e6;
    state.counters["rss_MB_per_GB"] = (resident_mb() - rss0) / streamed_mb * 1000.0;
    state.counters["live_ioctl_data"] = static_cast<double>(Testbed::live_ioctl_data());
    rk_stream_state_t st{};
    rk_stream_get_state(d.dev.lldev->stream, &st);
    CameraStats cs = g_cam->stats();
    ravik_cap_stop(&d.dev);

    state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameBytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["discarded"] = st.frames_discarded - st0.frames_discarded;
    state.counters["dropped"] = st.frames_dropped - st0.frames_dropped;
    state.counters["cam_dropped"] = cs.frames_dropped - cs0.frames_dropped;
    if (st.frames_discarded != st0.frames_discarded || st.frames_dropped != st0.frames_dropped ||
        cs.frames_dropped != cs0.frames_dropped)
        state.SkipWithError("frames were lost");
}
BENCHMARK(BM_CaptureThroughput)
    ->Arg(static_cast<int>(PayloadPolicy::one_frame))
    ->Arg(static_cast<int>(PayloadPolicy::multi_frame))
    ->Arg(static_cast<int>(PayloadPolicy::split))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// ---- the bare ring ----------------------------------------------------------------------
// What a minimal application does with libusb alone: open the camera, send the capture start
// command, keep 32 bulk transfers of 128 KiB in flight on endpoint 0x81 and resubmit each as it
// completes. Nothing is parsed or copied. The commands follow the camera's protocol (class
// request to endpoint 0, then the status query), as the library sends them.

constexpr int kRingTransfers = 32;
constexpr int kRingTransferBytes = 131072;

struct BareRing {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    std::vector<libusb_transfer *> transfers;
    std::vector<std::vector<uint8_t>> buffers;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> inFlight{0};
    std::atomic<bool> resubmit{true};
    std::atomic<bool> running{true};
    std::thread events;
    // The measuring thread sleeps until the bytes it waits for arrived, as an application's
    // fetch does.
    std::mutex m;
    std::condition_variable arrived;

    void waitFor(uint64_t total) {
        std::unique_lock<std::mutex> lk(m);
        arrived.wait(lk, [&] { return bytes.load() >= total; });
    }

    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<BareRing *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            {
                std::lock_guard<std::mutex> lk(r->m);
                r->bytes += static_cast<uint64_t>(t->actual_length);
            }
            r->arrived.notify_one();
        }
        if (r->resubmit &&
            (t->status == LIBUSB_TRANSFER_COMPLETED || t->status == LIBUSB_TRANSFER_TIMED_OUT) &&
            libusb_submit_transfer(t) == 0) {
            return;
        }
        r->inFlight--;
    }

    bool command(uint16_t sub, const uint8_t *payload, uint16_t len) {
        if (libusb_control_transfer(h, 0x22, 0xC2, sub, 0, const_cast<uint8_t *>(payload), len,
                                    1000) != len) {
            return false;
        }
        uint8_t status[63];
        return libusb_control_transfer(h, 0xA2, 0xB0, 0, 0, status, sizeof status, 1000) ==
               static_cast<int>(sizeof status);
    }

    bool open() {
        if (libusb_init(&ctx) != 0) return false;
        h = libusb_open_device_with_vid_pid(ctx, kVendorId, kProductId);
        if (!h) return false;
        libusb_set_auto_detach_kernel_driver(h, 1);
        if (libusb_claim_interface(h, 0) != 0) return false;
        events = std::thread([this] {
            while (running) {
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
        for (int i = 0; i < kRingTransfers; ++i) {
            buffers.emplace_back(kRingTransferBytes);
            libusb_transfer *t = libusb_alloc_transfer(0);
            if (!t) return false;
            libusb_fill_bulk_transfer(t, h, kBulkInEp, buffers.back().data(), kRingTransferBytes,
                                      done, this, 1000);
            transfers.push_back(t);
        }
        for (libusb_transfer *t : transfers) {
            inFlight++;
            if (libusb_submit_transfer(t) != 0) {
                inFlight--;
                return false;
            }
        }
        const uint8_t unlimited[4] = {0, 0, 0, 0};
        return command(4, unlimited, sizeof unlimited);
    }

    ~BareRing() {
        if (h) {
            const uint8_t stop = 0xC2;
            command(5, &stop, 1);
            resubmit = false;
            for (libusb_transfer *t : transfers) libusb_cancel_transfer(t);
            for (int i = 0; i < 300 && inFlight > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        running = false;
        if (events.joinable()) events.join();
        // Transfers still in flight after 3 s are leaked rather than freed under libusb.
        if (inFlight == 0) {
            for (libusb_transfer *t : transfers) libusb_free_transfer(t);
        }
        if (h) {
            libusb_release_interface(h, 0);
            libusb_close(h);
        }
        if (ctx) libusb_exit(ctx);
    }
};

// Bytes a second that the bare ring takes from the camera streaming as fast as it can.
void BM_BareRing(benchmark::State &state) {
    StreamConfig sc = g_cam->stream();
    sc.fps = 0;
    sc.policy = static_cast<PayloadPolicy>(state.range(0));
    g_cam->set_stream(sc);
    BareRing ring;
    if (!ring.open()) return state.SkipWithError("bare ring did not start");
    // Steady streaming first, as in BM_CaptureThroughput.
    ring.waitFor(10ull * kFrameBytes);
    const uint64_t b0 = ring.bytes;
    uint64_t until = b0;
    for (auto _ : state) {
        until += kFrameBytes;
        ring.waitFor(until);
    }
    state.SetBytesProcessed(static_cast<int64_t>(ring.bytes - b0));
}
BENCHMARK(BM_BareRing)
    ->Arg(static_cast<int>(PayloadPolicy::one_frame))
    ->Arg(static_cast<int>(PayloadPolicy::multi_frame))
    ->Arg(static_cast<int>(PayloadPolicy::split))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Console output as usual, then the library's capture against the bare ring, policy by policy.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The median of repetitions where there are any, else the run itself.
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            const std::string key = r.run_name.str();
            if (!median && medians_.count(key)) continue;
            rates_[key] = it->second.value;
            if (median) medians_[key] = true;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n| stream policy | capture MB/s | bare ring MB/s | capture / bare ring |\n");
        std::printf("|---|---:|---:|---:|\n");
        for (int p = 0; p < 3; ++p) {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chained + here.
            std::string arg = "/";
            arg += std::to_string(p);
            arg += "/min_time:2.000/real_time";
            const double cap = rate("BM_CaptureThroughput" + arg);
            const double bare = rate("BM_BareRing" + arg);
            if (cap <= 0 || bare <= 0) continue;
            std::printf("| %d | %.0f | %.0f | %.3f |\n", p, cap / 1e6, bare / 1e6, cap / bare);
        }
    }

  private:
    double rate(const std::string &name) const {
        const auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }
    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!Testbed::available()) {
        std::fprintf(stderr, "bench_usb needs umockdev-wrapper: umockdev-wrapper %s\n", argv[0]);
        return 0;
    }
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_ERR, nullptr);
    g_tb = std::make_unique<Testbed>();
    CameraConfig cfg;
    cfg.scene = Scene::plane(1.5);
    g_cam = &g_tb->add_camera(cfg);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_tb.reset();
    return 0;
}

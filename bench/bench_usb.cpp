// Command round trips, open time and capture throughput through the real libusb against the
// virtual camera. Run under umockdev-wrapper:  umockdev-wrapper ./bench_usb
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "ravik/ravik.h"
#include "rk_ll_dev.h"
#include "rk_log.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;

constexpr uint32_t kFrameBytes = 320 * 240 * 4;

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

struct OpenDevice {
    ravik_dev_t dev{};
    bool ok = false;
    OpenDevice() { ok = ravik_dev_open(&dev) == &dev; }
    ~OpenDevice() {
        if (ok) ravik_dev_close(&dev);
    }
};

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_tb.reset();
    return 0;
}

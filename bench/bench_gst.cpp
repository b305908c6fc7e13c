// Frames per second and processor time per frame of z-depth from the virtual camera, through
// the GStreamer element (ravikdepthsrc ! appsink) and through the plain library loop an
// application would write (fetch, decode, z through the lens). Both decode on one thread; the
// processor time is that of the threads doing the work (see CpuClock). RAVIK_BENCH_FPS sets the
// camera's frame rate (default 0: as fast as the host reads). Run under umockdev-wrapper with the
// plugin on GST_PLUGIN_PATH:
//   GST_PLUGIN_PATH=build/gstreamer umockdev-wrapper build/bench/bench_gst
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#include "testbed.h"

namespace {

using namespace ravik::sim;

constexpr size_t kMaxFrameBytes = 6220800;

std::unique_ptr<Testbed> g_tb;

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double this_thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time so far of each of this process's threads whose name starts with prefix (the
// kernel's run time, /proc/self/task/TID/schedstat), by thread id.
std::map<std::string, double> threads_cpu_seconds(const std::string &prefix) {
    std::map<std::string, double> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) out[task.path().filename().string()] = ns / 1e9;
    }
    return out;
}

// Both runs keep the calibration files where the element keeps them (the user's cache).
std::string calib_dir() {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/ravik";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/ravik";
}

// Processor time of the threads that fetch, decode and hand on the frames: the caller's, and
// for the element its streaming thread (GStreamer's pool may keep an earlier pipeline's thread
// of that name: only the time each such thread adds counts). The process's time also counts
// the virtual camera and the USB event thread, which spins on the emulated device node while
// transfers are in flight (a property of the emulation, not of a real bus).
class CpuClock {
  public:
    explicit CpuClock(bool element)
        : element_(element),
          thread0_(this_thread_cpu_seconds()),
          process0_(process_cpu_seconds()),
          streaming0_(threads_cpu_seconds(kStreamingThread)) {}
    double work() const {
        double t = this_thread_cpu_seconds() - thread0_;
        if (!element_) return t;
        for (const auto &[tid, now] : threads_cpu_seconds(kStreamingThread)) {
            const auto before = streaming0_.find(tid);
            t += now - (before == streaming0_.end() ? 0.0 : before->second);
        }
        return t;
    }
    double process() const { return process_cpu_seconds() - process0_; }

  private:
    static constexpr const char *kStreamingThread = "ravikdepthsrc";
    bool element_;
    double thread0_, process0_;
    std::map<std::string, double> streaming0_;
};

void report(benchmark::State &state, const CpuClock &cpu) {
    const double frames = double(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = cpu.work() * 1e3 / frames;
    state.counters["process_cpu_ms_per_frame"] = cpu.process() * 1e3 / frames;
}

// What an application writes for z-depth in millimetres with the library alone.
class LibraryLoop {
  public:
    LibraryLoop() {
        ravik_init("/dev/null");
        ravik_log_cfg(5, 5, 5);
        ravik_calib_dir_cfg(calib_dir().c_str());
        ravik_calib_dir_per_camera_cfg(true);
        ok_ = ravik_dev_open(&dev_) == &dev_;
        if (ok_) ravik_cap_set_frame_buffer(&dev_, nullptr, 20 * RAVIK_FRAME_BUF_UNIT);
        ok_ = ok_ && ravik_cap_start(&dev_);
    }
    ~LibraryLoop() {
        ravik_cap_stop(&dev_);
        ravik_dev_close(&dev_);
        ravik_uninit();
    }
    bool ok() const { return ok_; }

    bool frame() {
        ravik_frame_info_t info{};
        if (ravik_cap_get_frames(&dev_, 1, raw_.data(), uint32_t(raw_.size()), &info) != 1)
            return false;
        const int w = int(info.width), h = int(info.height);
        const size_t px = size_t(w) * size_t(h);
        dist_.resize(px);
        if (ravik_frame_get_distance(&dev_, dist_.data(), int(px), raw_.data(),
                                     int(info.frame_size), &info) <= 0)
            return false;
        ravik_lens_param_t lens{};
        if (!ravik_frame_get_intrinsics(&dev_, w, h, &lens)) return false;
        xyz_.resize(px * 3 + 3);
        const int n =
            ravik_depth_to_pcl_lens(xyz_.data(), int(xyz_.size()), dist_.data(), h, w, &lens);
        mm_.assign(px, 0);
        for (size_t i = 0, k = 0; i < px; ++i)
            if (dist_[i] > 0 && dist_[i] < 60 && k < size_t(n))
                mm_[i] = uint16_t(std::min(65535L, std::lround(xyz_[3 * k++ + 2] * 1000.0f)));
        benchmark::DoNotOptimize(mm_.data());
        return true;
    }

  private:
    ravik_dev_t dev_{};
    bool ok_ = false;
    std::vector<uint8_t> raw_ = std::vector<uint8_t>(kMaxFrameBytes);
    std::vector<float> dist_, xyz_;
    std::vector<uint16_t> mm_;
};

void BM_LibraryLoop(benchmark::State &state) {
    LibraryLoop loop;
    if (!loop.ok()) return state.SkipWithError("the camera did not open or start");
    for (int i = 0; i < 5; ++i) loop.frame();  // past the start-up
    const CpuClock cpu(false);
    for (auto _ : state)
        if (!loop.frame()) return state.SkipWithError("no frame");
    report(state, cpu);
}
BENCHMARK(BM_LibraryLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

class ElementPipeline {
  public:
    ElementPipeline() {
        GError *err = nullptr;
        pipeline_ = gst_parse_launch(
            "ravikdepthsrc ! appsink name=sink sync=false max-buffers=4 drop=false", &err);
        if (err) g_error_free(err);
        if (!pipeline_) return;
        sink_ = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline_), "sink"));
        ok_ = gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    ~ElementPipeline() {
        if (sink_) gst_object_unref(sink_);
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    bool ok() const { return ok_; }
    bool frame() {
        GstSample *s = gst_app_sink_try_pull_sample(sink_, 5 * GST_SECOND);
        if (!s) return false;
        gst_sample_unref(s);
        return true;
    }

  private:
    GstElement *pipeline_ = nullptr;
    GstAppSink *sink_ = nullptr;
    bool ok_ = false;
};

void BM_Element(benchmark::State &state) {
    ElementPipeline p;
    if (!p.ok()) return state.SkipWithError("the pipeline did not start (GST_PLUGIN_PATH?)");
    for (int i = 0; i < 5; ++i) p.frame();
    const CpuClock cpu(true);
    for (auto _ : state)
        if (!p.frame()) return state.SkipWithError("no frame");
    report(state, cpu);
}
BENCHMARK(BM_Element)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char **argv) {
    if (!Testbed::available()) {
        std::fprintf(stderr, "run under umockdev-wrapper\n");
        return 1;
    }
    gst_init(&argc, &argv);
    g_tb = std::make_unique<Testbed>();
    CameraConfig cfg;
    cfg.product = "RVK-E1-0001";
    cfg.scene = Scene::wall(1.5);
    const char *fps = std::getenv("RAVIK_BENCH_FPS");
    cfg.stream.fps = fps ? std::atof(fps) : 0;  // 0: as fast as the host reads
    g_tb->add_camera(cfg);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_tb.reset();
    return 0;
}

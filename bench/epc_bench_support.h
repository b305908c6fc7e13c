// Shared pieces of the EPC frame-calculation benchmarks: the sensor geometries, the settings of
// an opened camera, frames of a moving scene (a ring larger than the last-level cache, or one
// frame that stays in cache), the measuring loop with its reference and the summary table.
//
// Every measured frame is paired with a trivial pass over another frame of the same set (read
// every sample, write an output as large as the pipeline's), timed in the same loop, so that the
// ratio between the two holds on a busy machine where absolute times do not.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/config.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/pipeline.h"

namespace epc_bench {

// ---- geometries -----------------------------------------------------------------------------

struct Geometry {
    const char *name;
    int part;  // 2 EPC660, 4 EPC635
    int cols;
    int rowsPerHalf;
    int left, top;         // readout window origin on the sensor
    int calCols, calRows;  // calibration grid
};

inline const Geometry kGeometries[] = {
    {"160x60", 4, 160, 60, 4, 6, 160, 60},
    {"320x240", 2, 320, 120, 4, 6, 320, 240},
    {"328x252", 2, 328, 126, 0, 0, 320, 240},
};
constexpr int kGeo160 = 0, kGeo320 = 1, kGeo328 = 2;

inline bool isEpc635(const Geometry &g) {
    return g.part == 4 || g.part == 5;
}
inline int halvesOf(const Geometry &g) {
    return isEpc635(g) ? 1 : 2;
}
inline int pixelsOf(const Geometry &g) {
    return g.cols * g.rowsPerHalf * halvesOf(g);
}

// No camera behind the register bridge: every access succeeds, reads give 0.
inline bool anyRead(ravik_dev_t *, uint8_t, uint32_t, uint32_t *val, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) val[i] = 0;
    return true;
}
inline bool anyWrite(ravik_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) {
    return true;
}
inline bool anyReset(ravik_dev_t *, uint32_t) {
    return true;
}
inline bool anyParamSet(ravik_dev_t *, const ravik_param_item_t *, int) {
    return true;
}
inline bool anyParamGet(ravik_dev_t *, ravik_param_item_t *, int) {
    return false;
}
inline const epc::BridgeTransport kNoCamera = {anyRead, anyWrite, anyReset, anyParamSet,
                                               anyParamGet};

// The benchmarks work as a driver operation does: on a camera's pipeline bound to the thread
// (code that binds none finds the facade's pipeline through a slower lookup).
inline void bindPipeline() {
    struct Bound {
        std::shared_ptr<epc::Pipeline> pipeline = epc::pipelineCreate();
        epc::PipelineBinding binding{pipeline.get()};
    };
    static Bound bound;
}

// The camera after open: ADC overflow check, minimum amplitude 30, hysteresis 20, 12 MHz.
inline void setUpPipeline(const Geometry &g, int ndcs, int threads) {
    bindPipeline();
    epc::i2cSetTransport(&kNoCamera);
    epc::configSetPartType(g.part);
    const bool epc635 = isEpc635(g);
    epc::calculatorSetPixelMask(epc635 ? 0xFFFF : 0x0FFF);
    epc::adcOverflowSetMin(epc635 ? 16 : 1);
    epc::adcOverflowSetMax(epc635 ? 65503 : 4094);
    epc::pruInit();
    epc::pruSetSize(g.cols, g.rowsPerHalf);
    epc::pruSetDCS(ndcs);
    epc::readOutSetROI(g.left, g.left + g.cols - 1, g.top, g.top + g.rowsPerHalf - 1, 0);
    epc::calculationEnablePiDelay(ndcs == 4);
    epc::calculationEnableDualMGX(0);
    epc::calculationEnablePN(0);
    epc::pipe().chip.modulationFrequency = 12000;
    epc::atan2lut_Init();
    epc::adcOverflowEnable(1);
    epc::pruSetMinAmplitude(30);
    epc::hysteresisSetThresholds(30, 20);
    epc::calcWorkersSetCount(threads);
}

// ---- frames of a moving scene ---------------------------------------------------------------

constexpr double kPi = 3.14159265358979323846;
// Larger than the last-level cache of the machines this runs on (tens of MiB).
constexpr size_t kRingBytes = size_t{96} << 20;

// Distance code of pixel (x, y) in frame t: a wavy surface drifting sideways and a patch of
// low amplitude passing through, between 1500 and 19500 codes.
inline double sceneCode(int x, int y, int t) {
    return 1500 + 9000 * (1 + std::sin(x / 50.0 + t * 0.01) * std::cos(y / 40.0 - t * 0.007));
}

inline std::vector<uint16_t> sceneFrame(const Geometry &g, int ndcs, int t, uint32_t seed) {
    const int w = g.cols, h = g.rowsPerHalf * halvesOf(g), p = w * h;
    const int scale = isEpc635(g) ? 16 : 1;
    std::vector<uint16_t> f(static_cast<size_t>(p) * ndcs);
    uint32_t rng = seed * 2654435761u + static_cast<uint32_t>(t) * 40503u + 1;
    const int patchX = (t * 3) % (w + 40) - 20;
    for (int i = 0; i < p; ++i) {
        const int x = i % w, y = i / w;
        const double theta = (sceneCode(x, y, t) - 15000) / 30000.0 * 2 * kPi;
        const bool dark = std::abs(x - patchX) < 20 && std::abs(y - h / 2) < 20;
        const double a = dark ? 24 : 700 + 300 * std::cos(y / 30.0);
        rng = rng * 1664525u + 1013904223u;
        const int n = static_cast<int>(rng >> 29) - 4;
        const double c = a * std::cos(theta), s = a * std::sin(theta);
        auto sample = [&](double v) { return static_cast<uint16_t>((2048 + v) * scale); };
        if (ndcs == 4) {
            f[i] = sample(-c / 2 + n);
            f[p + i] = sample(-s / 2);
            f[2 * p + i] = sample(c / 2);
            f[3 * p + i] = sample(s / 2 - n);
        } else {
            f[i] = sample(-c + n);
            f[p + i] = sample(-s);
        }
    }
    return f;
}

// A ring of consecutive frames larger than the last-level cache, or one frame.
struct FrameSet {
    std::vector<std::vector<uint16_t>> frames;
    size_t next = 0;

    const std::vector<uint16_t> &take() {
        const auto &f = frames[next];
        next = (next + 1) % frames.size();
        return f;
    }
    // The frame half the ring away: the reference pass reads memory as cold as the pipeline's.
    const std::vector<uint16_t> &across() const {
        return frames[(next + frames.size() / 2) % frames.size()];
    }
};

inline FrameSet &frameSet(const Geometry &g, int ndcs, bool ring) {
    static std::string key;
    static FrameSet set;
    const std::string want = std::string(g.name) + "/" + std::to_string(ndcs) + (ring ? "r" : "s");
    if (want == key) return set;
    set = FrameSet{};
    key = want;
    const size_t bytes = static_cast<size_t>(pixelsOf(g)) * ndcs * 2;
    const char *mib = getenv("RAVIK_BENCH_RING_MIB");  // a smaller ring, to tell cache from work
    const int chosen = mib ? atoi(mib) : 0;
    const size_t ringBytes = chosen > 0 ? static_cast<size_t>(chosen) << 20 : kRingBytes;
    const size_t count = ring ? (ringBytes + bytes - 1) / bytes : 1;
    for (size_t t = 0; t < count; ++t) {
        set.frames.push_back(sceneFrame(g, ndcs, static_cast<int>(t), 7));
    }
    return set;
}

inline void registerFrame(const std::vector<uint16_t> &frame) {
    static ravik_frame_t record;
    record.info.frame_size = static_cast<uint32_t>(frame.size() * 2);
    record.frame_data = reinterpret_cast<uint8_t *>(const_cast<uint16_t *>(frame.data()));
    epc::pruSetImage(&record);
}

// ---- the reference: a trivial pass over the same bytes --------------------------------------

// Reads every sample of the frame and writes two images of the pixel count (the size of a
// distance-and-amplitude result), eight bytes at a time.
inline void trivialPass(const std::vector<uint16_t> &frame, int ndcs, uint16_t *out) {
    const size_t words = frame.size() / static_cast<size_t>(ndcs) / 4;
    std::vector<const uint64_t *> planes(static_cast<size_t>(ndcs));
    for (int k = 0; k < ndcs; ++k) {
        planes[static_cast<size_t>(k)] =
            reinterpret_cast<const uint64_t *>(frame.data()) + static_cast<size_t>(k) * words;
    }
    auto *d = reinterpret_cast<uint64_t *>(out);
    auto *a = d + words;
    for (size_t i = 0; i < words; ++i) {
        uint64_t s = planes[0][i];
        for (int k = 1; k < ndcs; ++k) s ^= planes[static_cast<size_t>(k)][i];
        d[i] = s;
        a[i] = (s >> 1) & 0x7FFF7FFF7FFF7FFFull;
    }
}

// ---- measuring ------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Processor time of the calling thread: on a shared machine it leaves out the time the thread
// waited for a processor (not the slowdown from a busy sibling thread of the same core).
inline double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One iteration is one frame: run(frame) timed as the iteration, then the trivial pass over the
// frame half the ring away, timed on the side. Reports time per pixel, frames per second, the
// reference's time per frame and the ratio to it.
template <class Run>
void measure(benchmark::State &state, const Geometry &g, int ndcs, FrameSet &frames, Run &&run) {
    static std::vector<uint16_t> refOut(2 * epc::kMaxPixels + 64);
    double refSeconds = 0, cpuSeconds = 0, refCpuSeconds = 0;
    for (auto _ : state) {
        const auto &frame = frames.take();
        const double c0 = threadSeconds();
        const auto t0 = Clock::now();
        run(frame);
        const auto t1 = Clock::now();
        const double c1 = threadSeconds();
        benchmark::ClobberMemory();
        const double c2 = threadSeconds();
        const auto t2 = Clock::now();
        trivialPass(frames.across(), ndcs, refOut.data());
        benchmark::DoNotOptimize(refOut.data());
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        const double c3 = threadSeconds();
        state.SetIterationTime(seconds(t0, t1));
        refSeconds += seconds(t2, t3);
        cpuSeconds += c1 - c0;
        refCpuSeconds += c3 - c2;
    }
    const double n = static_cast<double>(state.iterations());
    const double px = pixelsOf(g);
    state.counters["ns/pixel"] = benchmark::Counter(
        px, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["frames/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["trivial_us"] = n > 0 ? refSeconds / n * 1e6 : 0;
    state.counters["x_trivial"] = 0;  // filled in by the reporter from the medians
    // The calling thread's processor time per frame (all of it with one thread).
    state.counters["cpu_us"] = n > 0 ? cpuSeconds / n * 1e6 : 0;
    state.counters["trivial_cpu_us"] = n > 0 ? refCpuSeconds / n * 1e6 : 0;
}

// ---- summary table --------------------------------------------------------------------------

// Console output as usual, then one table line per benchmark (medians with repetitions): time
// per frame, ns per pixel, frames per second, the reference pass and the ratio to it.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            const std::string key = r.run_name.str();
            if (!median && medians_.count(key)) continue;
            Line l;
            l.us = r.GetAdjustedRealTime();             // in the benchmark's unit, microseconds
            l.nsPerPixel = value(r, "ns/pixel") * 1e9;  // the counter holds seconds
            l.fps = value(r, "frames/s");
            l.refUs = value(r, "trivial_us");
            l.cpuUs = value(r, "cpu_us");
            l.refCpuUs = value(r, "trivial_cpu_us");
            if (!lines_.count(key)) order_.push_back(key);
            lines_[key] = l;
            if (median) medians_[key] = true;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (order_.empty()) return;
        std::printf(
            "\n| benchmark | us/frame | ns/pixel | frames/s | trivial us | x trivial | cpu us "
            "| trivial cpu us | x trivial (cpu) |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const std::string &k : order_) {
            const Line &l = lines_[k];
            std::printf("| %s | %.1f | %.2f | %.0f | %.1f | %.2f | %.1f | %.1f | %.2f |\n",
                        shortName(k).c_str(), l.us, l.nsPerPixel, l.fps, l.refUs,
                        l.refUs > 0 ? l.us / l.refUs : 0.0, l.cpuUs, l.refCpuUs,
                        l.refCpuUs > 0 ? l.cpuUs / l.refCpuUs : 0.0);
        }
    }

  private:
    struct Line {
        double us = 0, nsPerPixel = 0, fps = 0, refUs = 0, cpuUs = 0, refCpuUs = 0;
    };
    static double value(const Run &r, const char *name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? 0 : it->second.value;
    }
    static std::string shortName(std::string k) {
        for (const char *cut : {"/manual_time", "/real_time"}) {
            const size_t at = k.find(cut);
            if (at != std::string::npos) k.erase(at, std::strlen(cut));
        }
        return k;
    }
    std::map<std::string, Line> lines_;
    std::map<std::string, bool> medians_;
    std::vector<std::string> order_;
};

inline int runWithTable(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    epc::calcWorkersSetCount(1);
    return 0;
}

}  // namespace epc_bench

// Shared pieces of the EPC frame-calculation benchmarks: the sensor geometries, the settings of
// an opened camera, frames of a moving scene (a ring larger than the last-level cache, or one
// frame that stays in cache), the measuring loop with its yardsticks and the summary table.
//
// Every measured frame is followed, in the same loop, by memcpy of the stage's input and the
// stage's floor kernel (bench/floor_*.cpp, checked to give the library's values) on another
// frame of the set, so that the ratios hold on a busy machine where absolute times do not.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
#include "floor_epc.h"
#include "floor_epc_vec.h"
#include "yardstick.h"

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

// ---- the calculation's floor ----------------------------------------------------------------

// The floor of the frame calculation for a case: the codes of kind 0 (distance), 1 (amplitude)
// or 2 (distance then amplitude) of each frame, the hysteresis verdicts kept from frame to
// frame as the library keeps them (the camera's thresholds after open: 30 and 20 wide). The
// scalar floor (floor_epc.h) or, with `vector`, the vector one (floor_epc_vec.h; only where
// epc_floor::hasVectorFloor()).
struct CalcFloor {
    Geometry g;
    int ndcs;
    int kind;
    bool vector = false;
    epc_floor::Settings s;
    std::vector<uint8_t> verdicts;
    std::vector<uint16_t> out;

    CalcFloor(const Geometry &geometry, int dcs, int outputKind, int phaseOffset,
              bool vectorFloor = false)
        : g(geometry), ndcs(dcs), kind(outputKind), vector(vectorFloor) {
        s = isEpc635(g) ? epc_floor::Settings::ofEpc635() : epc_floor::Settings{};
        s.upper = 30;
        s.lower = 10;
        s.phaseOffset = phaseOffset;
        reset();
    }
    void reset() {
        const size_t p = static_cast<size_t>(pixelsOf(g));
        verdicts.assign(p, 0);
        out.assign(kind == 2 ? 2 * p : p, 0);
    }
    // The frame's codes in `out`.
    void run(const std::vector<uint16_t> &frame) {
        const epc_floor::Frame f{frame.data(), g.cols, g.rowsPerHalf * halvesOf(g), halvesOf(g),
                                 ndcs};
        const size_t p = static_cast<size_t>(pixelsOf(g));
        uint16_t *amplitude = kind == 2 ? out.data() + p : nullptr;
        if (vector && kind == 1)
            epc_floor::amplitudeCodesVec(s, f, out.data());
        else if (vector)
            epc_floor::distanceCodesVec(s, f, verdicts.data(), out.data(), amplitude);
        else if (kind == 1)
            epc_floor::amplitudeCodes(s, f, out.data());
        else
            epc_floor::distanceCodes(s, f, verdicts.data(), out.data(), amplitude);
    }
    std::vector<uint16_t> codesOf(const std::vector<uint16_t> &frame) {
        run(frame);
        return out;
    }
};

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

// The yardsticks of a case: memcpy of the stage's input (`inputBytes`: the raw frame for a
// frame calculation) and the stage's floor kernel (bench/floor_*.cpp) run on a frame.
// `floorSame` says whether the case found the floor's values equal to the library's before
// timing: 1 equal, 0 different, -1 the floor does less than the case (a filter it leaves out).
// `vectorFloor` is the stage's vector floor (bench/floor_*_vec.cpp), empty where there is none
// for the case or the processor; a case sets it only after requireSame found it giving the
// library's values.
struct Yardsticks {
    size_t inputBytes = 0;
    std::function<void(const std::vector<uint16_t> &)> floor;
    int floorSame = -1;
    std::function<void(const std::vector<uint16_t> &)> vectorFloor;
};

// A vector floor that does not give the library's values bounds nothing: the benchmark stops.
inline void requireSame(bool same, const char *floorName) {
    if (same) return;
    std::fprintf(stderr, "%s: its values differ from the library's\n", floorName);
    std::exit(1);
}

// The first `frames` frames of the set through the library and the floor, each from its fresh
// state, compared value by value after every frame.
template <class Library, class Floor>
int sameValues(const FrameSet &set, int frames, Library &&library, Floor &&floor) {
    for (size_t i = 0; i < static_cast<size_t>(frames) && i < set.frames.size(); ++i) {
        if (library(set.frames[i]) != floor(set.frames[i])) return 0;
    }
    return 1;
}

// One iteration is one frame: run(frame) timed as the iteration, then memcpy of the stage's
// input and the floor on the frame half the ring away (as cold as the library's), timed on the
// side in the same loop. Reports time per pixel, frames per second and the yardsticks' times
// per frame (the reporter adds the ratios).
template <class Run>
void measure(benchmark::State &state, const Geometry &g, FrameSet &frames, const Yardsticks &y,
             Run &&run) {
    const std::function<void()> copy = yardstick::frameCopy(y.inputBytes);
    double copySeconds = 0, floorSeconds = 0, vectorSeconds = 0, cpuSeconds = 0;
    for (auto _ : state) {
        const auto &frame = frames.take();
        const double c0 = threadSeconds();
        const auto t0 = Clock::now();
        run(frame);
        const auto t1 = Clock::now();
        const double c1 = threadSeconds();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        copy();
        const auto t3 = Clock::now();
        if (y.floor) y.floor(frames.across());
        benchmark::ClobberMemory();
        const auto t4 = Clock::now();
        if (y.vectorFloor) y.vectorFloor(frames.across());
        benchmark::ClobberMemory();
        const auto t5 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        copySeconds += seconds(t2, t3);
        floorSeconds += seconds(t3, t4);
        vectorSeconds += seconds(t4, t5);
        cpuSeconds += c1 - c0;
    }
    const double n = static_cast<double>(state.iterations());
    const double px = pixelsOf(g);
    state.counters["ns/pixel"] = benchmark::Counter(
        px, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["frames/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["memcpy_us"] = n > 0 ? copySeconds / n * 1e6 : 0;
    state.counters["floor_us"] = n > 0 && y.floor ? floorSeconds / n * 1e6 : 0;
    state.counters["floor_same"] = y.floorSame;
    state.counters["vector_floor_us"] = n > 0 && y.vectorFloor ? vectorSeconds / n * 1e6 : 0;
    // The calling thread's processor time per frame (all of it with one thread).
    state.counters["cpu_us"] = n > 0 ? cpuSeconds / n * 1e6 : 0;
}

// ---- summary table --------------------------------------------------------------------------

// Console output as usual, then one table line per benchmark (medians with repetitions): time
// per frame, ns per pixel, frames per second, memcpy of the stage's input and the floor with
// the ratios to them, whether the floor gave the library's values, the caller's processor time.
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
            l.copyUs = value(r, "memcpy_us");
            l.floorUs = value(r, "floor_us");
            l.floorSame = static_cast<int>(value(r, "floor_same"));
            l.vectorUs = value(r, "vector_floor_us");
            l.cpuUs = value(r, "cpu_us");
            if (!lines_.count(key)) order_.push_back(key);
            lines_[key] = l;
            if (median) medians_[key] = true;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (order_.empty()) return;
        std::printf("\n");
        yardstick::printProcessor();
        std::printf(
            "\n| benchmark | us/frame | ns/pixel | frames/s | memcpy input us | x memcpy | floor "
            "us "
            "| x floor | floor = library | vector floor us | x vector floor | cpu us |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|\n");
        for (const std::string &k : order_) {
            const Line &l = lines_[k];
            const char *same = l.floorSame == 1 ? "yes" : l.floorSame == 0 ? "NO" : "less work";
            std::printf(
                "| %s | %.1f | %.2f | %.0f | %.1f | %.2f | %.1f | %.2f | %s | %s | %s | "
                "%.1f |\n",
                shortName(k).c_str(), l.us, l.nsPerPixel, l.fps, l.copyUs,
                l.copyUs > 0 ? l.us / l.copyUs : 0.0, l.floorUs,
                l.floorUs > 0 ? l.us / l.floorUs : 0.0, same,
                orDash(l.vectorUs, l.vectorUs).c_str(),
                orDash(l.vectorUs, l.us / l.vectorUs).c_str(), l.cpuUs);
        }
    }

  private:
    struct Line {
        double us = 0, nsPerPixel = 0, fps = 0, copyUs = 0, floorUs = 0, vectorUs = 0, cpuUs = 0;
        int floorSame = -1;
    };
    // v with two decimals, or "-" where the case had no such column (`present` 0).
    static std::string orDash(double present, double v) {
        if (!(present > 0)) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return text;
    }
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

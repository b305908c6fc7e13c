// EPC frame calculation without calibration: distance and amplitude of four-DCS frames (format
// 2) and two-DCS frames (format 0) of a moving scene, with the settings the camera runs at after
// open (ADC overflow check on, minimum amplitude 30, hysteresis 20). Each case runs over a ring
// of frames larger than the last-level cache (ring:1) and over one frame kept in cache (ring:0),
// for the sensor geometries and thread counts given. The per-pixel register path is measured
// alongside. Each case is timed beside memcpy of its raw frame and the calculation's floor
// (bench/floor_epc.cpp, checked to give the library's codes on the set's first frames) and its
// vector floor (bench/floor_epc_vec.cpp, likewise checked; the benchmark stops if it differs);
// the table at the end gives the ratios to all three.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/iterator.h"
#include "epc_bench_support.h"

namespace {

using epc_bench::kGeometries;

// The library's codes of one frame.
template <int (*Calc)(uint16_t **)>
std::vector<uint16_t> codesOf(const std::vector<uint16_t> &f) {
    epc_bench::registerFrame(f);
    uint16_t *out = nullptr;
    const int n = Calc(&out);
    return std::vector<uint16_t>(out, out + (n > 0 ? n : 0));
}

// Kind: 0 distance, 1 amplitude, 2 distance and amplitude (the floor's output kinds).
template <int (*Calc)(uint16_t **), int Kind>
void runCalc(benchmark::State &state, int ndcs) {
    const epc_bench::Geometry &g = kGeometries[state.range(0)];
    const bool ring = state.range(1) != 0;
    epc_bench::setUpPipeline(g, ndcs, static_cast<int>(state.range(2)));
    epc_bench::FrameSet &frames = epc_bench::frameSet(g, ndcs, ring);
    epc_bench::CalcFloor floor(g, ndcs, Kind, epc::calibrationGetOffsetPhase());
    epc_bench::Yardsticks y;
    y.inputBytes = frames.frames[0].size() * sizeof(uint16_t);
    y.floorSame = epc_bench::sameValues(frames, 3, codesOf<Calc>,
                                        [&](const auto &f) { return floor.codesOf(f); });
    y.floor = [&](const std::vector<uint16_t> &f) { floor.run(f); };
    epc_bench::CalcFloor vectorFloor(g, ndcs, Kind, epc::calibrationGetOffsetPhase(), true);
    if (epc_floor::hasVectorFloor()) {
        // Both from cleared verdicts, as the check of the scalar floor began.
        epc::hysteresisSetThresholds(30, 20);
        epc_bench::requireSame(
            epc_bench::sameValues(frames, 3, codesOf<Calc>,
                                  [&](const auto &f) { return vectorFloor.codesOf(f); }),
            "vector floor of the EPC calculation");
        y.vectorFloor = [&](const std::vector<uint16_t> &f) { vectorFloor.run(f); };
    }
    uint16_t *out = nullptr;
    epc_bench::measure(state, g, frames, y, [&](const std::vector<uint16_t> &f) {
        epc_bench::registerFrame(f);
        benchmark::DoNotOptimize(Calc(&out));
    });
    epc::calcWorkersSetCount(1);
}

void BM_DistAmp_Format2(benchmark::State &s) {
    runCalc<epc::calculationDistanceAndAmplitudeSorted, 2>(s, 4);
}
void BM_Distance_Format2(benchmark::State &s) {
    runCalc<epc::calculationDistanceSorted, 0>(s, 4);
}
void BM_Amplitude_Format2(benchmark::State &s) {
    runCalc<epc::calculationAmplitudeSorted, 1>(s, 4);
}
void BM_DistAmp_Format0(benchmark::State &s) {
    runCalc<epc::calculationDistanceAndAmplitudeSorted, 2>(s, 2);
}
void BM_Amplitude_Format0(benchmark::State &s) {
    runCalc<epc::calculationAmplitudeSorted, 1>(s, 2);
}

// The same frames through the iterator and the per-pixel register calls (the distance codes
// before the phase offset).
void registerPath(const epc_bench::Geometry &g, const std::vector<uint16_t> &f,
                  std::vector<uint16_t> &out) {
    const uint32_t p = static_cast<uint32_t>(epc_bench::pixelsOf(g));
    out.resize(p);
    epc::calculatorInit(2);
    epc::iteratorDefaultInit(p, static_cast<uint16_t>(g.cols),
                             static_cast<uint8_t>(2 * g.rowsPerHalf));
    epc::IteratorValue v;
    while (epc::iteratorDefaultHasNext()) {
        epc::iteratorDefaultNext(&v);
        epc::calculatorSetArgs4DCS(f[v.src], f[p + v.src], f[2 * p + v.src], f[3 * p + v.src],
                                   static_cast<int>(v.src), static_cast<int>(v.src));
        out[v.dst] = static_cast<uint16_t>(epc::calculatorGetDistAndAmpSine());
    }
}

void BM_RegisterPath_Distance_Format2(benchmark::State &state) {
    const epc_bench::Geometry &g = kGeometries[epc_bench::kGeo320];
    epc_bench::setUpPipeline(g, 4, 1);
    epc_bench::FrameSet &frames = epc_bench::frameSet(g, 4, state.range(1) != 0);
    epc_bench::CalcFloor floor(g, 4, 0, 0);
    std::vector<uint16_t> out;
    epc_bench::Yardsticks y;
    y.inputBytes = frames.frames[0].size() * sizeof(uint16_t);
    y.floorSame = epc_bench::sameValues(
        frames, 3,
        [&](const auto &f) {
            registerPath(g, f, out);
            return out;
        },
        [&](const auto &f) { return floor.codesOf(f); });
    y.floor = [&](const std::vector<uint16_t> &f) { floor.run(f); };
    epc_bench::CalcFloor vectorFloor(g, 4, 0, 0, true);
    if (epc_floor::hasVectorFloor()) {
        epc::hysteresisSetThresholds(30, 20);
        epc_bench::requireSame(epc_bench::sameValues(
                                   frames, 3,
                                   [&](const auto &f) {
                                       registerPath(g, f, out);
                                       return out;
                                   },
                                   [&](const auto &f) { return vectorFloor.codesOf(f); }),
                               "vector floor of the EPC calculation");
        y.vectorFloor = [&](const std::vector<uint16_t> &f) { vectorFloor.run(f); };
    }
    epc_bench::measure(state, g, frames, y, [&](const std::vector<uint16_t> &f) {
        registerPath(g, f, out);
        benchmark::DoNotOptimize(out.data());
    });
}

// geo: 0 160 x 60 (EPC635), 1 320 x 240, 2 328 x 252; ring: 1 ring of frames, 0 one frame.
void geometriesAndThreads(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads"});
    for (int ring : {1, 0}) {
        for (int geo : {0, 1, 2}) b->Args({geo, ring, 1});
    }
    for (int threads : {2, 4, 8}) b->Args({1, 1, threads});
}
void at320(benchmark::internal::Benchmark *b) {
    b->ArgNames({"geo", "ring", "threads"});
    b->Args({1, 1, 1})->Args({1, 0, 1});
}

BENCHMARK(BM_DistAmp_Format2)
    ->Apply(geometriesAndThreads)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance_Format2)->Apply(at320)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Amplitude_Format2)->Apply(at320)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistAmp_Format0)->Apply(at320)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Amplitude_Format0)->Apply(at320)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterPath_Distance_Format2)
    ->Apply(at320)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    return epc_bench::runWithTable(argc, argv);
}

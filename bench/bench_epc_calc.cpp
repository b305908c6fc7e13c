// EPC frame calculation on a 320 x 240 frame: distance and amplitude of a four-DCS frame
// (format 2) and of a two-DCS frame (format 0), with the settings the camera runs at after open
// (ADC overflow check on, minimum amplitude 30, hysteresis 20). Reports time per pixel and
// frames per second. The per-pixel register path is measured alongside for comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/config.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/iterator.h"

#include "epc_bench_support.h"

namespace {

using epc_bench::kH;
using epc_bench::kPixels;
using epc_bench::kW;

std::vector<uint16_t> makeFrame(int planes) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> d(900, 3200);
    std::vector<uint16_t> f(static_cast<size_t>(kPixels) * planes);
    for (auto &v : f) v = static_cast<uint16_t>(d(rng));
    return f;
}

template <int (*Calc)(uint16_t **)>
void runCalc(benchmark::State &state, bool fourDcs) {
    epc_bench::setUpPipeline(fourDcs);
    std::vector<uint16_t> frame = makeFrame(fourDcs ? 4 : 2);
    uint16_t *out = nullptr;
    for (auto _ : state) {
        epc_bench::registerFrame(frame);
        benchmark::DoNotOptimize(Calc(&out));
        benchmark::ClobberMemory();
    }
    epc_bench::reportPerPixel(state);
}

void BM_DistanceSorted_Format2(benchmark::State &state) {
    runCalc<epc::calculationDistanceSorted>(state, true);
}
void BM_AmplitudeSorted_Format2(benchmark::State &state) {
    runCalc<epc::calculationAmplitudeSorted>(state, true);
}
void BM_DistanceSorted_Format0(benchmark::State &state) {
    runCalc<epc::calculationDistanceSorted>(state, false);
}
void BM_AmplitudeSorted_Format0(benchmark::State &state) {
    runCalc<epc::calculationAmplitudeSorted>(state, false);
}

// The same distance frame through the iterator and the per-pixel register calls.
void BM_RegisterPath_Distance_Format2(benchmark::State &state) {
    epc_bench::setUpPipeline(true);
    std::vector<uint16_t> frame = makeFrame(4);
    std::vector<uint16_t> out(kPixels);
    for (auto _ : state) {
        epc::calculatorInit(2);
        epc::iteratorDefaultInit(kPixels, kW, kH);
        epc::IteratorValue v;
        while (epc::iteratorDefaultHasNext()) {
            epc::iteratorDefaultNext(&v);
            epc::calculatorSetArgs4DCS(frame[v.src], frame[kPixels + v.src],
                                       frame[2 * kPixels + v.src], frame[3 * kPixels + v.src],
                                       static_cast<int>(v.src), static_cast<int>(v.src));
            out[v.dst] = static_cast<uint16_t>(epc::calculatorGetDistAndAmpSine());
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    epc_bench::reportPerPixel(state);
}

BENCHMARK(BM_DistanceSorted_Format2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmplitudeSorted_Format2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistanceSorted_Format0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmplitudeSorted_Format0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterPath_Distance_Format2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// False-colour conversion of a full 320 x 240 distance image (a smooth scene with a few markers
// and values outside the range), timed per pixel beside memcpy of the distance image and the
// colour map's floor (bench/floor_colour.cpp, checked to give the library's pixels) and its vector
// floor (bench/floor_colour_vec.cpp, likewise checked; the benchmark stops if it differs) in the
// same loop: the ratios hold on a busy machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "floor_colour.h"
#include "floor_colour_vec.h"
#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "yardstick.h"

namespace {

constexpr int kCols = 320, kRows = 240, kPixels = kCols * kRows;
using Clock = std::chrono::steady_clock;

std::vector<float> scene() {
    std::vector<float> src(kPixels);
    for (int i = 0; i < kPixels; ++i) {
        const int x = i % kCols, y = i / kCols;
        src[i] = 3.0f + 2.8f * std::sin(x / 37.0f) * std::cos(y / 23.0f) + (i % 7) * 0.001f;
    }
    src[100] = 65.4f;  // a few marker pixels, as the EPC decoder produces them
    src[200] = 65.3f;
    src[300] = 65.5f;
    return src;
}

void BM_CmapFloat(benchmark::State &state) {
    const int format = static_cast<int>(state.range(0));
    rk_cmap_init(&g_rk_cmap, 30000);
    const std::vector<float> src = scene();
    const int bpp = format == RAVIK_CMAP_FMT_RGB32 ? 4 : 3;
    std::vector<uint8_t> dst(static_cast<size_t>(kPixels) * bpp), floorDst(dst.size());
    floors::ColourMap floorMap(30000);
    floorMap.setRange(0.5f, 5.0f);
    const auto convert = [&] {
        return ravik_cmap_float(dst.data(), static_cast<int>(dst.size()), src.data(), kPixels,
                                format, 0.5f, 5.0f);
    };
    const auto floor = [&] {
        return floors::colourFloor(floorMap, src.data(), kPixels, floorDst.data(),
                                   static_cast<int>(floorDst.size()), format);
    };
    const bool same = convert() == floor() && dst == floorDst;
    const floors::ExtendedPalette extended(floorMap);
    std::vector<uint8_t> vectorDst(dst.size());
    const auto vectorFloor = [&] {
        return floors::colourFloorVec(extended, src.data(), kPixels, vectorDst.data(),
                                      static_cast<int>(vectorDst.size()), format);
    };
    const bool hasVector = vectorFloor() >= 0;
    if (hasVector && (convert() != vectorFloor() || dst != vectorDst)) {
        std::fprintf(stderr,
                     "vector floor of the colour map: its bytes differ from the library's\n");
        std::exit(1);
    }
    const std::function<void()> copy = yardstick::frameCopy(src.size() * sizeof(float));
    double seconds = 0, copySeconds = 0, floorSeconds = 0, vectorSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(convert());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        copy();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(floor());
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        if (hasVector) benchmark::DoNotOptimize(vectorFloor());
        benchmark::ClobberMemory();
        const auto t4 = Clock::now();
        vectorSeconds += std::chrono::duration<double>(t4 - t3).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        seconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        floorSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["ns/pixel"] = benchmark::Counter(
        kPixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["memcpy_us"] = frames > 0 ? copySeconds / frames * 1e6 : 0;
    state.counters["x_memcpy"] = copySeconds > 0 ? seconds / copySeconds : 0;
    state.counters["floor_us"] = frames > 0 ? floorSeconds / frames * 1e6 : 0;
    state.counters["x_floor"] = floorSeconds > 0 ? seconds / floorSeconds : 0;
    state.counters["floor_same"] = same ? 1 : 0;
    // 0 where this processor has no vector floor.
    state.counters["vector_floor_us"] = hasVector && frames > 0 ? vectorSeconds / frames * 1e6 : 0;
    state.counters["x_vector_floor"] = hasVector && vectorSeconds > 0 ? seconds / vectorSeconds : 0;
    rk_cmap_uninit(&g_rk_cmap);
}

BENCHMARK(BM_CmapFloat)
    ->ArgName("format")
    ->Arg(RAVIK_CMAP_FMT_RGB)
    ->Arg(RAVIK_CMAP_FMT_RGB32)
    ->Arg(RAVIK_CMAP_FMT_BGR)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    yardstick::printProcessor();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

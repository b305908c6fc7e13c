// False-colour conversion of a full 320 x 240 distance image (a smooth scene with a few markers
// and values outside the range), timed per pixel beside a trivial pass in the same loop that
// reads the same floats and writes as many bytes: the ratio holds on a busy machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"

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

// Reads every float and writes as many bytes as the conversion (bpp a pixel), eight pixels at
// a time.
void trivialPass(const float *src, uint8_t *dst, int bpp) {
    for (int i = 0; i + 8 <= kPixels; i += 8) {
        uint64_t w[4];
        std::memcpy(w, src + i, sizeof w);
        w[0] ^= w[3];
        std::memcpy(dst + static_cast<size_t>(i) * bpp, w, static_cast<size_t>(8 * bpp));
    }
}

void BM_CmapFloat(benchmark::State &state) {
    const int format = static_cast<int>(state.range(0));
    rk_cmap_init(&g_rk_cmap, 30000);
    const std::vector<float> src = scene();
    const int bpp = format == RAVIK_CMAP_FMT_RGB32 ? 4 : 3;
    std::vector<uint8_t> dst(static_cast<size_t>(kPixels) * bpp), ref(dst.size());
    double refSeconds = 0, seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int n = ravik_cmap_float(dst.data(), static_cast<int>(dst.size()), src.data(),
                                       kPixels, format, 0.5f, 5.0f);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        trivialPass(src.data(), ref.data(), bpp);
        benchmark::DoNotOptimize(ref.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        seconds += std::chrono::duration<double>(t1 - t0).count();
        refSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["ns/pixel"] = benchmark::Counter(
        kPixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["trivial_ns/pixel"] = frames > 0 ? refSeconds / frames / kPixels * 1e9 : 0;
    state.counters["x_trivial"] = refSeconds > 0 ? seconds / refSeconds : 0;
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

BENCHMARK_MAIN();

// False-colour conversion of a full 320 x 240 distance image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"

namespace {

constexpr int kPixels = 320 * 240;

// The colour map is set up before the timed loop and released after it, so neither cost enters the
// result. The fixed seed gives the same image on every run.
void BM_CmapFloat(benchmark::State &state) {
    const int format = static_cast<int>(state.range(0));
    rk_cmap_init(&g_rk_cmap, 30000);
    std::mt19937 rng(7);
    // The span is wider than the 0.5 to 5.0 passed to the conversion, so about a quarter of the
    // pixels fall outside it: (0.5 + 1.0) / 6.
    std::uniform_real_distribution<float> metres(0.0f, 6.0f);
    std::vector<float> src(kPixels);
    for (float &v : src) v = metres(rng);
    src[100] = 65.4f;  // a few marker pixels, as the EPC decoder produces them
    src[200] = 65.3f;
    const int bpp = format == RAVIK_CMAP_FMT_RGB32 ? 4 : 3;
    std::vector<uint8_t> dst(static_cast<size_t>(kPixels) * bpp);
    for (auto _ : state) {
        const int n = ravik_cmap_float(dst.data(), static_cast<int>(dst.size()), src.data(),
                                       kPixels, format, 0.5f, 5.0f);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    // Counts output bytes: 307200 per image for RGB32, 230400 for the three-byte formats.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
    rk_cmap_uninit(&g_rk_cmap);
}

BENCHMARK(BM_CmapFloat)
    ->ArgName("format")
    ->Arg(RAVIK_CMAP_FMT_RGB)
    ->Arg(RAVIK_CMAP_FMT_RGB32)
    ->Arg(RAVIK_CMAP_FMT_BGR);

}  // namespace

BENCHMARK_MAIN();

// Colour map: palette, range, lookups and the public float conversion.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "rk_cpu.h"
#include "support/isa_levels.h"

namespace {

// Checks the colour map on two levels: on a local rk_cmap_t, and through ravik_cmap_float, which
// works on the global g_rk_cmap. The fixtures build a 30000-entry palette before a test and
// release it afterwards, so a range set in one test does not reach the next. Colours are packed
// with red in the lowest byte, so 0x8000FF is red 255, green 0, blue 128.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r | (g << 8) | (b << 16);
}

class Cmap : public ::testing::Test {
  protected:
    rk_cmap_t c{};
    void SetUp() override { ASSERT_TRUE(rk_cmap_init(&c, 30000)); }
    void TearDown() override { rk_cmap_uninit(&c); }
};

TEST_F(Cmap, PaletteRunsFromDarkBlueToDarkRed) {
    struct Case {
        int index;
        uint32_t colour;
    };
    // The samples lie on eighths of the palette (30000 / 8 = 3750, so 15000 is the middle), plus
    // the last valid index, 29999.
    const Case cases[] = {
        {0, rgb(0, 0, 127)},         {3750, rgb(0, 0, 255)},    {11250, rgb(0, 255, 255)},
        {15000, rgb(127, 255, 127)}, {18750, rgb(255, 255, 0)}, {22500, rgb(255, 170, 0)},
        {26250, rgb(255, 85, 0)},    {29999, rgb(191, 0, 0)},
    };
    for (const Case &k : cases) EXPECT_EQ(c.rgb_map[k.index], k.colour) << k.index;
    for (int i = 0; i < 30000; ++i) ASSERT_EQ(c.rgb_map[i] >> 24, 0u) << i;
    EXPECT_EQ(c.range_lo, 0);
    EXPECT_EQ(c.range_hi, 256);
}

// The palette runs backwards over the range: the low end gets the last entry and the high end
// entry 0, so 2500 in 0..5000 gets the middle colour. Values stay coloured up to lo + hi, not hi:
// with 1000..5000 the limit is 6000, and 6001 is black.
TEST_F(Cmap, ColourLookupOverARange) {
    struct Case {
        int lo, hi, v;
        uint32_t colour;
    };
    const uint32_t first = rgb(0, 0, 127), last = rgb(191, 0, 0);
    const Case cases[] = {
        {0, 5000, 0, last},
        {0, 5000, 2500, rgb(127, 255, 127)},
        {0, 5000, 5000, first},
        {0, 5000, -1, 0},
        {1000, 5000, 500, 0},
        {1000, 5000, 5500, first},  // between range_hi and range_lo + range_hi: entry 0
        {1000, 5000, 6000, first},
        {1000, 5000, 6001, 0},
        {5000, 1000, 500, 0},  // given in descending order
        {5000, 1000, 1000, last},
        {5000, 1000, 5500, first},
        {5000, 1000, 6001, 0},
        {0, 5000, 65300, 0},  // markers keep their colours outside the range
        {0, 5000, 65400, 0x8000FFu},
        {0, 5000, 65500, 0xFF0EA9u},
    };
    for (const Case &k : cases) {
        rk_cmap_set_range(&c, k.lo, k.hi);
        EXPECT_EQ(rk_cmap_get_color(&c, k.v), k.colour) << k.lo << ".." << k.hi << " v=" << k.v;
    }
}

TEST_F(Cmap, RangeSetting) {
    // Before any range: 0..256 with zero scales, every value there on the last entry.
    EXPECT_EQ(rk_cmap_get_color(&c, 0), rgb(191, 0, 0));
    EXPECT_EQ(rk_cmap_get_color(&c, 200), rgb(191, 0, 0));

    rk_cmap_set_range(&c, 5000, 1000);
    EXPECT_EQ(c.range_lo, 1000);
    EXPECT_EQ(c.range_hi, 5000);
    // 30000 entries over a span of 4000 make 7.5 entries per unit.
    EXPECT_FLOAT_EQ(c.color_scale, 7.5f);
    EXPECT_FLOAT_EQ(c.gray_scale, 255.0f / 4000);

    rk_cmap_set_range(&c, 3000, 3000);  // equal ends keep the previous ends
    EXPECT_EQ(c.range_lo, 1000);
    EXPECT_EQ(c.range_hi, 5000);
    // The scales are still recomputed, as if the span were 1, although the ends stay at 1000 and
    // 5000.
    EXPECT_FLOAT_EQ(c.color_scale, 30000.0f);
    EXPECT_FLOAT_EQ(c.gray_scale, 255.0f);

    rk_cmap_set_range(&c, INT32_MIN, INT32_MAX);  // a span wider than int32 does not wrap
    EXPECT_EQ(c.range_lo, INT32_MIN);
    // Computed in 32 bits, this span would wrap to -1 and turn the scale negative.
    EXPECT_GT(c.color_scale, 0.0f);
    EXPECT_EQ(rk_cmap_get_color(&c, 0), 0u);  // above range_lo + range_hi = -1
    EXPECT_NE(rk_cmap_get_color(&c, -1), 0u);
}

// Gray is v * 255 / span, truncated, without subtracting the low end: 500 * 0.255 = 127.5 gives
// 0x7F. Below the range the result is black, but just above it 1001 is still white, where the
// colour lookup would already give black.
TEST_F(Cmap, GrayLookupScalesTheValueItself) {
    struct Case {
        int lo, hi, v;
        uint32_t colour;
    };
    const Case cases[] = {
        {0, 1000, 500, 0x7F7F7Fu},
        {0, 1000, 999, 0xFEFEFEu},
        {0, 1000, 1000, 0xFFFFFFu},
        {0, 1000, 1001, 0xFFFFFFu},
        {1000, 2000, 999, 0},
        {1000, 2000, 1500, 0x7E7E7Eu},  // low 8 bits of trunc(1500 * 0.255) = 382
        {0, 1000, 65400, 0x8000FFu},
        {0, 1000, 65500, 0xFF0EA9u},
    };
    for (const Case &k : cases) {
        rk_cmap_set_range(&c, k.lo, k.hi);
        EXPECT_EQ(rk_cmap_get_gray(&c, k.v), k.colour) << k.lo << ".." << k.hi << " v=" << k.v;
    }
}

// A failed init leaves a map that can still be used and released; marker colours do not depend on
// the palette.
TEST(CmapNoPalette, LookupsGiveBlack) {
    rk_cmap_t c{};
    EXPECT_FALSE(rk_cmap_init(&c, 0));
    EXPECT_EQ(c.rgb_map, nullptr);
    rk_cmap_set_range(&c, 0, 5000);
    EXPECT_EQ(rk_cmap_get_color(&c, 100), 0u);
    EXPECT_EQ(rk_cmap_get_color(&c, 65400), 0x8000FFu);
    rk_cmap_uninit(&c);
}

// The global must be released again, because CmapFloatNoPalette relies on finding it without a
// palette.
class CmapFloat : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rk_cmap_init(&g_rk_cmap, 30000)); }
    void TearDown() override { rk_cmap_uninit(&g_rk_cmap); }
};

TEST_F(CmapFloat, FormatsAndLengths) {
    const float src[5] = {0.0f, 2.5f, 5.0f, 65.4f, 65.5f};
    struct Case {
        int format, dst_len, result;
        std::vector<uint8_t> head;  // expected first bytes
    };
    // The result counts whole pixels that fit: 10 bytes hold 3 pixels of 3 bytes or 2 of 4, and 2
    // bytes hold none. Source values are metres, so 65.4 becomes the marker 65400. Format 3 is
    // unknown and gives 0.
    const Case cases[] = {
        {RAVIK_CMAP_FMT_RGB, 10, 3, {191, 0, 0, 127, 255, 127, 0, 0, 127}},
        {RAVIK_CMAP_FMT_BGR, 10, 3, {0, 0, 191, 127, 255, 127, 127, 0, 0}},
        {RAVIK_CMAP_FMT_RGB32, 10, 2, {191, 0, 0, 0, 127, 255, 127, 0}},
        {RAVIK_CMAP_FMT_RGB,
         100,
         5,
         {191, 0, 0, 127, 255, 127, 0, 0, 127, 255, 0, 128, 169, 14, 255}},
        {RAVIK_CMAP_FMT_BGR,
         100,
         5,
         {0, 0, 191, 127, 255, 127, 127, 0, 0, 128, 0, 255, 255, 14, 169}},
        {RAVIK_CMAP_FMT_RGB32, 100, 5, {191, 0, 0,   0, 127, 255, 127, 0,  0,   0,
                                        127, 0, 255, 0, 128, 0,   169, 14, 255, 0}},
        {3, 100, 0, {}},
        {RAVIK_CMAP_FMT_RGB, 2, 0, {}},
    };
    for (const Case &k : cases) {
        // The 0xEE fill exposes stray writes, such as byte 9 when three RGB pixels go into 10
        // bytes.
        std::vector<uint8_t> dst(100, 0xEE);
        EXPECT_EQ(ravik_cmap_float(dst.data(), k.dst_len, src, 5, k.format, 0.0f, 5.0f), k.result)
            << k.format << "/" << k.dst_len;
        for (size_t i = 0; i < k.head.size(); ++i)
            EXPECT_EQ(dst[i], k.head[i]) << k.format << " @" << i;
        for (size_t i = k.head.size(); i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xEE) << k.format << "/" << k.dst_len << " wrote byte " << i;
    }
}

TEST_F(CmapFloat, RangeIsSetInMillimetresEvenWhenNothingIsWritten) {
    uint8_t dst[3];
    const float src[1] = {1.0f};
    EXPECT_EQ(ravik_cmap_float(dst, 3, src, 1, 7, 1.0f, 5.0f), 0);
    EXPECT_EQ(g_rk_cmap.range_lo, 1000);
    EXPECT_EQ(g_rk_cmap.range_hi, 5000);

    // In millimetres these are 500 (below the range, black), 5500 (above 5000 but within 1000 +
    // 5000, so entry 0) and 6200 (past that limit, black). NaN also becomes black, and all four
    // count as written.
    const float beyond[4] = {0.5f, 5.5f, 6.2f, NAN};
    uint8_t out[12];
    EXPECT_EQ(ravik_cmap_float(out, 12, beyond, 4, RAVIK_CMAP_FMT_RGB, 1.0f, 5.0f), 4);
    const uint8_t expected[12] = {0, 0, 0, 0, 0, 127, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

// Distances the rule treats specially: markers, range ends, the ends of int32 millimetres,
// NaN and infinities, values whose millimetres truncate across a boundary.
std::vector<float> edgeDistances() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f,     -0.0f,      65.3f,      65.4f,       65.5f,       65.2999f,
                            65.4001f, NAN,        -NAN,       inf,         -inf,        1e30f,
                            -1e30f,   2147483.5f, 2147484.0f, -2147483.6f, -2147484.0f, 0.5f,
                            1.0f,     4.999f,     5.0f,       5.001f,      6.0f,        6.0001f,
                            -0.001f,  0.0009f,    1e-40f,     -1e-40f,     3.4e38f,     1.17e-38f};
    for (float x = -0.01f; x < 0.01f; x += 0.0005f) v.push_back(x);
    return v;
}

// Every format, range and length through the vector code and through the per-pixel code gives
// the same bytes, and nothing beyond the pixels it reports.
// Every vector level (AVX2, and AVX-512 where the processor has it) against the per-pixel rule.
TEST_F(CmapFloat, VectorConversionEqualsThePerPixelRule) {
    std::vector<rk_isa> vectorLevels = isaLevels();
    vectorLevels.erase(vectorLevels.begin());  // the scalar level is the reference
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> metres(-1.0f, 8.0f);
    const std::vector<float> edges = edgeDistances();
    struct Range {
        float lo, hi;
    };
    const Range ranges[] = {{0.5f, 5.0f},   {5.0f, 0.5f},  {0.0f, 0.0f},    {1.0f, 1.0f},
                            {-3.0f, 2.0f},  {0.0f, 30.0f}, {-1e30f, 1e30f}, {NAN, 5.0f},
                            {0.0f, 0.001f}, {65.3f, 65.5f}};
    int compared = 0;
    for (const Range &r : ranges) {
        for (int format : {RAVIK_CMAP_FMT_RGB, RAVIK_CMAP_FMT_RGB32, RAVIK_CMAP_FMT_BGR}) {
            for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 47, 100, 320 * 240}) {
                std::vector<float> src(static_cast<size_t>(n));
                for (size_t i = 0; i < src.size(); ++i) {
                    src[i] = rng() % 4 == 0 ? edges[rng() % edges.size()] : metres(rng);
                }
                const int bpp = format == RAVIK_CMAP_FMT_RGB32 ? 4 : 3;
                for (int room : {n * bpp + 8, n * bpp - 1}) {
                    std::vector<uint8_t> plain(static_cast<size_t>(n) * bpp + 64, 0xEE);
                    rk_cpu_vector_disable(true);
                    const int expect =
                        ravik_cmap_float(plain.data(), room, src.data(), n, format, r.lo, r.hi);
                    rk_cpu_vector_disable(false);
                    for (rk_isa level : vectorLevels) {
                        IsaCap cap(level);
                        std::vector<uint8_t> fast(plain.size(), 0xEE);
                        ASSERT_EQ(
                            ravik_cmap_float(fast.data(), room, src.data(), n, format, r.lo, r.hi),
                            expect);
                        size_t bad = 0;
                        while (bad < fast.size() && fast[bad] == plain[bad]) ++bad;
                        ASSERT_EQ(bad, fast.size())
                            << isaName(level) << " range " << r.lo << ".." << r.hi << " format "
                            << format << " n " << n << ": byte " << bad << " (pixel " << bad / bpp
                            << ", " << src[std::min(bad / bpp, src.size() - 1)] << " m)";
                        for (size_t i = static_cast<size_t>(expect) * bpp; i < fast.size(); ++i) {
                            ASSERT_EQ(fast[i], 0xEE) << "wrote byte " << i << " of " << expect;
                        }
                    }
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, 10 * 3 * 13 * 2);
}

TEST(CmapFloatNoPalette, WritesNothing) {
    uint8_t dst[3] = {1, 2, 3};
    const float src[1] = {1.0f};
    EXPECT_EQ(ravik_cmap_float(dst, 3, src, 1, RAVIK_CMAP_FMT_RGB, 0.0f, 5.0f), 0);
    EXPECT_EQ(dst[0], 1);
}

}  // namespace

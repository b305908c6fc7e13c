// The shared ray tables against the per-pixel rule: the same rays bit for bit, the same points
// from a point cloud, whatever the lens, the image size and the threads asking at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imgproc/rk_lens_model.h"
#include "imgproc/rk_ray_table.h"
#include "ravik/ravik_image.h"
#include "support/isa_levels.h"

namespace {

struct LensCase {
    const char *name;
    ravik_lens_param_t lens;
    int w, h;
};

const LensCase kCases[] = {
    {"camera lens 320x240",
     {162.00372, 110.054925, 319.331685, 319.25846, -0.27313, 0.14523, -0.00099, 0.00032, 0.0, 320,
      240},
     320,
     240},
    {"camera lens 640x480",
     {324.00744, 220.10985, 638.66337, 638.51692, -0.27313, 0.14523, -0.00099, 0.00032, 0.0, 640,
      480},
     640,
     480},
    {"all five coefficients 160x60",
     {80.5, 30.2, 120.0, 121.0, 0.1, -0.02, 0.001, -0.002, 0.003, 160, 60},
     160,
     60},
    {"pinhole 328x252", {164.0, 126.0, 300.0, 301.0, 0, 0, 0, 0, 0, 0, 0}, 328, 252},
    {"pinhole one pixel", {0.5, 0.5, 1.0, 1.0, 0, 0, 0, 0, 0, 0, 0}, 1, 1},
};

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The points the rule gives, one pixel at a time, into room for `room` floats.
std::vector<float> rulePoints(const LensCase &c, const std::vector<float> &dist, int room) {
    std::vector<float> out;
    const bool distorts = rk_lens_distorts(c.lens);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            const float d = dist[static_cast<size_t>(y) * c.w + x];
            if (!(d > 0.0f && d < 60.0f)) continue;
            if (static_cast<int>(out.size()) + 3 > room) return out;
            const rk_ray r = rk_line_of_sight(c.lens, distorts, x, y);
            const double D = d;
            out.push_back(static_cast<float>(D * r.x));
            out.push_back(static_cast<float>(D * r.y));
            out.push_back(static_cast<float>(D * r.z));
        }
    return out;
}

std::vector<float> randomDistances(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 70.0f);
    std::vector<float> d(static_cast<size_t>(n));
    for (float &v : d) v = u(rng);
    d[0] = std::numeric_limits<float>::quiet_NaN();
    return d;
}

TEST(RayTable, HoldsTheRuleOfEveryPixelBitForBit) {
    for (const LensCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto t = rk_ray_table_get(c.lens, c.w, c.h);
        ASSERT_TRUE(t);
        const bool distorts = rk_lens_distorts(c.lens);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const rk_ray want = rk_line_of_sight(c.lens, distorts, x, y);
                const rk_ray &got = t->rays[static_cast<size_t>(y) * c.w + x];
                ASSERT_TRUE(sameBits(got.x, want.x) && sameBits(got.y, want.y) &&
                            sameBits(got.z, want.z))
                    << x << "," << y;
            }
    }
}

TEST(RayTable, PointCloudsAreTheRulesPointsWhateverTheRoom) {
    for (const LensCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> dist = randomDistances(c.w * c.h, 11);
        for (int room : {c.w * c.h * 3, 3 * 100 + 2, 3, 2, 0}) {
            const std::vector<float> want = rulePoints(c, dist, room);
            std::vector<float> got(static_cast<size_t>(room) + 6, -7.0f);
            const int n = ravik_depth_to_pcl_lens(got.data(), room, dist.data(), c.h, c.w, &c.lens);
            ASSERT_EQ(static_cast<size_t>(n) * 3, want.size()) << room;
            if (!want.empty()) {  // memcmp takes no null pointer, even for no bytes
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)));
            }
            for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(-7.0f, got[i]) << i;
        }
    }
}

// Every kernel level gives the rule's points: random distances (a third of them no point),
// image widths that fill no whole step, rooms that end inside a step, and both strides.
TEST(RayTable, EveryKernelLevelGivesTheRulesPoints) {
    const LensCase odd{"pinhole 37x5", {18.2, 2.1, 40.0, 41.0, 0, 0, 0, 0, 0, 0, 0}, 37, 5};
    std::vector<LensCase> cases(std::begin(kCases), std::end(kCases));
    cases.push_back(odd);
    int compared = 0;
    for (const LensCase &c : cases) {
        const int pixels = c.w * c.h;
        for (unsigned seed : {3u, 4u}) {
            std::vector<float> dist = randomDistances(pixels, seed);
            if (seed == 4)  // all points: the whole-step stores
                for (float &d : dist) d = 0.5f + std::fabs(std::fmod(d, 50.0f));
            for (int room : {pixels * 3, pixels * 3 / 2 + 1, 3 * 9 + 2, 3 * 8, 13, 0}) {
                const std::vector<float> want = rulePoints(c, dist, room);
                for (rk_isa level : isaLevels()) {
                    SCOPED_TRACE(std::string(c.name) + " " + isaName(level));
                    IsaCap cap(level);
                    std::vector<float> got(static_cast<size_t>(room) + 30, -7.0f);
                    const int n =
                        ravik_depth_to_pcl_lens(got.data(), room, dist.data(), c.h, c.w, &c.lens);
                    ASSERT_EQ(static_cast<size_t>(n) * 3, want.size()) << room;
                    for (size_t i = 0; i < want.size(); ++i)
                        ASSERT_TRUE(sameBits(got[i], want[i])) << room << " float " << i;
                    for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(-7.0f, got[i]) << i;
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, static_cast<int>(cases.size() * 2 * 6 * isaLevels().size()));
}

TEST(RayTable, ALensChangeOrAnotherSizeGetsItsOwnRays) {
    ravik_lens_param_t a = kCases[0].lens, b = a;
    b.k1 += 1e-9;
    const auto ta = rk_ray_table_get(a, 320, 240), tb = rk_ray_table_get(b, 320, 240);
    const auto tc = rk_ray_table_get(a, 160, 120);
    ASSERT_TRUE(ta && tb && tc);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(0, std::memcmp(&tb->lens, &b, sizeof b));
    EXPECT_EQ(160, tc->width);
    EXPECT_EQ(ta, rk_ray_table_get(a, 320, 240));
}

TEST(RayTable, ImagesTooLargeToKeepStillGiveTheRulesPoints) {
    const LensCase c{"large pinhole", {1000, 10, 900, 900, 0, 0, 0, 0, 0, 0, 0}, 2100, 600};
    EXPECT_FALSE(rk_ray_table_get(c.lens, c.w, c.h));
    const std::vector<float> dist = randomDistances(c.w * c.h, 5);
    const std::vector<float> want = rulePoints(c, dist, c.w * c.h * 3);
    std::vector<float> got(static_cast<size_t>(c.w) * c.h * 3);
    const int n = ravik_depth_to_pcl_lens(got.data(), static_cast<int>(got.size()), dist.data(),
                                          c.h, c.w, &c.lens);
    ASSERT_EQ(static_cast<size_t>(n) * 3, want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)));
}

TEST(RayTable, ThreadsAskingForManyLensesAtOnceGetTheirOwnRays) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                ravik_lens_param_t l = kCases[2].lens;
                l.cx += (t * 40 + i) % 6;  // more lenses than the tables kept
                const auto table = rk_ray_table_get(l, 160, 60);
                const rk_ray want = rk_line_of_sight(l, true, 17, 9);
                if (!table || !sameBits(table->rays[9 * 160 + 17].x, want.x)) ++wrong[t];
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(0, w);
}

}  // namespace

// Lens undistortion: building the map and applying it.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "imgproc/rk_calib_lens.h"
#include "imgproc/rk_mat3.h"
#include "support/open_dev.h"

namespace {

// All distortion coefficients stay zero from the initialiser, so a map built from this lens can
// only scale the image.
ravik_lens_param_t plain_lens() {
    ravik_lens_param_t l{};
    l.cx = 320;
    l.cy = 240;
    l.fx = 500;
    l.fy = 500;
    l.width = 640;
    l.height = 480;
    return l;
}

// The camera's own wide-angle lens at 640 x 480.
ravik_lens_param_t wide_lens() {
    ravik_lens_param_t l{};
    l.cx = 324.00744;
    l.cy = 220.10985;
    l.fx = 638.66337;
    l.fy = 638.51692;
    l.k1 = -0.27313;
    l.k2 = 0.14523;
    l.p1 = -0.00099;
    l.p2 = 0.00032;
    l.width = 640;
    l.height = 480;
    return l;
}

// Releases the map when the test scope ends, including when a failed ASSERT returns early. It is
// meant for maps built by rk_calib_len_init_map, which own their arrays.
struct MapGuard {
    rk_calib_len_map_t map{};
    ~MapGuard() { rk_calib_len_uninit_map(&map); }
};

TEST(LensMap, NoDistortionGivesTheStretchedIdentity) {
    MapGuard g;
    const ravik_lens_param_t lens = plain_lens();
    ASSERT_EQ(rk_calib_len_init_map(&g.map, &lens), 640 * 480);
    ASSERT_EQ(g.map.inited, 1);
    EXPECT_EQ(g.map.count, 640 * 480);
    EXPECT_EQ(g.map.width, 640);
    EXPECT_EQ(g.map.height, 480);
    for (int i = 0; i < 480; i += 7) {
        for (int j = 0; j < 640; j += 5) {
            // The last column lies 639 steps from the first but must reach position 640, so each
            // step is 640/639 of a pixel: column 639 maps to 640.0 and column 0 to 0. Rows follow
            // the same rule with 480/479. The loops take a sample of the grid.
            ASSERT_NEAR(g.map.map_x[i * 640 + j], j * 640.0 / 639, 1e-3) << i << "," << j;
            ASSERT_NEAR(g.map.map_y[i * 640 + j], i * 480.0 / 479, 1e-3) << i << "," << j;
        }
    }
    EXPECT_NEAR(g.map.map_x[480 * 640 - 1], 640.0, 1e-3);
    const int roi[4] = {0, 0, 639, 479};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(g.map.roi[k], roi[k]) << k;
}

// Brown-Conrady forward model, written out on its own.
void distort(const ravik_lens_param_t &l, double x, double y, double *u, double *v) {
    const double r2 = x * x + y * y;
    const double radial = 1 + l.k1 * r2 + l.k2 * r2 * r2 + l.k3 * r2 * r2 * r2;
    const double xd = x * radial + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x);
    const double yd = y * radial + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y;
    *u = l.fx * xd + l.cx;
    *v = l.fy * yd + l.cy;
}

TEST(LensMap, WideLensAgreesWithTheModelEvaluatedDirectly) {
    MapGuard g;
    const ravik_lens_param_t lens = wide_lens();
    ASSERT_EQ(rk_calib_len_init_map(&g.map, &lens), 640 * 480);

    // The corrected image spans the inner rectangle of the undistorted frame.
    const double K[9] = {lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1};
    // The order is k1, k2, p1, p2, k3, with the third radial term last; passing k3 directly after
    // k2 would mix radial and tangential terms.
    const double dist[5] = {lens.k1, lens.k2, lens.p1, lens.p2, lens.k3};
    rk_rectf_t inner, outer;
    get_undistort_rectangle(K, dist, nullptr, 640, 480, &inner, &outer);
    ASSERT_GT(inner.width, 0);
    ASSERT_GT(inner.height, 0);
    // Barrel distortion: the fully covered region is smaller than the whole undistorted frame.
    EXPECT_LT(inner.width, outer.width);
    EXPECT_LT(inner.height, outer.height);

    // These are the focal lengths of the corrected image. They spread the inner rectangle over 639
    // and 479 steps, so column 0 falls on inner.x and column 639 on inner.x + inner.width.
    const double nfx = 639 / static_cast<double>(inner.width);
    const double nfy = 479 / static_cast<double>(inner.height);
    const int rows[] = {0, 1, 100, 240, 479};
    const int cols[] = {0, 3, 320, 500, 639};
    for (int i : rows) {
        for (int j : cols) {
            double u, v;
            // Goes the same way as the map: from a corrected pixel to normalised coordinates, then
            // through the lens to the place in the distorted image where its value is found.
            distort(lens, j / nfx + inner.x, i / nfy + inner.y, &u, &v);
            EXPECT_NEAR(g.map.map_x[i * 640 + j], u, 2e-3) << i << "," << j;
            EXPECT_NEAR(g.map.map_y[i * 640 + j], v, 2e-3) << i << "," << j;
        }
    }
    // Corners of the corrected image take their values from inside the distorted image.
    for (int idx : {0, 639, 479 * 640, 480 * 640 - 1}) {
        EXPECT_GT(g.map.map_x[idx], -0.5f) << idx;
        EXPECT_LT(g.map.map_x[idx], 640.5f) << idx;
        EXPECT_GT(g.map.map_y[idx], -0.5f) << idx;
        EXPECT_LT(g.map.map_y[idx], 480.5f) << idx;
    }
    // The region with a source everywhere is the whole corrected image.
    const int roi[4] = {0, 0, 639, 479};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(g.map.roi[k], roi[k]) << k;
}

TEST(LensMap, UnusableLensLeavesTheMapNotInited) {
    ravik_lens_param_t no_focal = plain_lens();
    no_focal.fx = 0;
    ravik_lens_param_t no_size = plain_lens();
    no_size.width = 0;
    ravik_lens_param_t huge = plain_lens();
    huge.width = 65536;
    huge.height = 65536;
    // No sensor is wider or taller than 8192 pixels.
    ravik_lens_param_t too_wide = plain_lens();
    too_wide.width = 8193;
    too_wide.height = 2;
    ravik_lens_param_t too_tall = plain_lens();
    too_tall.width = 2;
    too_tall.height = 8193;
    for (const ravik_lens_param_t *l : {&no_focal, &no_size, &huge, &too_wide, &too_tall}) {
        MapGuard g;
        EXPECT_EQ(rk_calib_len_init_map(&g.map, l), 0);
        EXPECT_EQ(g.map.inited, 0);
        EXPECT_EQ(g.map.map_x, nullptr);
        EXPECT_EQ(g.map.map_y, nullptr);
        float dst[4] = {7, 7, 7, 7};
        const float src[4] = {1, 2, 3, 4};
        EXPECT_EQ(rk_calib_len_undistort(&g.map, dst, 4, src, 2, 2, 0.0f), 0);
        EXPECT_EQ(dst[0], 7);
    }
    EXPECT_EQ(rk_calib_len_init_map(nullptr, &no_focal), 0);
}

TEST(LensMap, SizesUpToTheLargestSensorAreBuilt) {
    for (const auto &[w, h] : {std::pair{8192, 2}, std::pair{2, 8192}}) {
        ravik_lens_param_t l = plain_lens();
        l.width = w;
        l.height = h;
        MapGuard g;
        EXPECT_EQ(rk_calib_len_init_map(&g.map, &l), w * h) << w << "x" << h;
    }
}

TEST(LensMap, RebuildingReleasesTheOldArrays) {
    MapGuard g;
    const ravik_lens_param_t lens = plain_lens();
    ASSERT_EQ(rk_calib_len_init_map(&g.map, &lens), 640 * 480);
    ravik_lens_param_t small = plain_lens();
    small.width = 64;
    small.height = 48;
    // Building into a map that is already in use must free the earlier arrays first. The principal
    // point stays at 320, 240, outside this 64 x 48 image, which is accepted.
    ASSERT_EQ(rk_calib_len_init_map(&g.map, &small), 64 * 48);  // the leak checker watches
    rk_calib_len_uninit_map(&g.map);
    EXPECT_EQ(g.map.inited, 0);
    rk_calib_len_uninit_map(&g.map);  // twice is harmless
}

// A hand-made map of mw x mh whose entries come from fx(j, i) and fy(j, i).
template <class FX, class FY>
struct HandMap {
    // The vectors own the storage and map borrows pointers into them. So map must not be handed to
    // rk_calib_len_uninit_map, and a copied HandMap would still point at the vectors of the one it
    // was copied from.
    std::vector<float> xs, ys;
    rk_calib_len_map_t map{};
    HandMap(int mw, int mh, FX fx, FY fy) : xs(mw * mh), ys(mw * mh) {
        for (int i = 0; i < mh; ++i)
            for (int j = 0; j < mw; ++j) {
                xs[i * mw + j] = fx(j, i);
                ys[i * mw + j] = fy(j, i);
            }
        map.map_x = xs.data();
        map.map_y = ys.data();
        map.count = mw * mh;
        map.width = mw;
        map.height = mh;
        // Set by hand because rk_calib_len_undistort refuses a map without it.
        map.inited = 1;
    }
};

TEST(LensUndistort, HalfSizeImageUsesEverySecondEntryAtHalfTheScale) {
    // Map entries point one map pixel right of themselves plus one more on odd columns; only
    // even columns and rows are consulted, and their 2 map pixels are 1 image pixel.
    HandMap m(
        640, 480, [](int j, int) { return static_cast<float>(j + 2 + (j % 2) * 100); },
        [](int, int i) { return static_cast<float>(i + (i % 2) * 100); });
    std::vector<float> src(320 * 240), dst(320 * 240, -5);
    // Each pixel gets a value of its own, row * 1000 + column, so a fetch from the wrong place
    // cannot match by chance.
    for (int b = 0; b < 240; ++b)
        for (int a = 0; a < 320; ++a) src[b * 320 + a] = static_cast<float>(b * 1000 + a);
    ASSERT_EQ(rk_calib_len_undistort(&m.map, dst.data(), 320 * 240, src.data(), 320, 240, 30.0f),
              1);
    // Column c reads map entry 2c, which holds 2c + 2 and is halved to c + 1. Column 319 reads
    // entry 638, which holds 640 and gives 320, one past the last source column, so it gets the
    // fill value. Consulting an odd entry would shift the source by some 50 pixels.
    for (int r = 0; r < 240; ++r) {
        for (int c = 0; c < 319; ++c)
            ASSERT_EQ(dst[r * 320 + c], src[r * 320 + c + 1]) << r << "," << c;
        ASSERT_EQ(dst[r * 320 + 319], 30.0f) << r;  // source beyond the right edge
    }
}

TEST(LensUndistort, PositionsRoundHalfUpAndTruncateTowardZero) {
    const float xs[] = {-1.6f, -1.5f, -1.49f, 0.49f, 0.5f, 2.49f, 2.5f, NAN};
    HandMap m(
        8, 1, [&](int j, int) { return xs[j]; }, [](int, int) { return 0.0f; });
    // Map and image both 8 x 1, so sx = sy = 1 and positions are source columns directly.
    const float src8[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    float wide[8];
    ASSERT_EQ(rk_calib_len_undistort(&m.map, wide, 8, src8, 8, 1, -1.0f), 1);
    // Half is added and the sum is cut toward zero. So -1.49 becomes -0.99 and then column 0,
    // while -1.5 becomes -1 and falls outside. At the other steps, 0.49 gives column 0 and 0.5
    // column 1, 2.49 gives 2 and 2.5 gives 3. NaN has no valid conversion to an integer and must
    // produce the fill value.
    const float expected[] = {-1, -1, 10, 10, 11, 12, 13, -1};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(wide[k], expected[k]) << xs[k];
}

TEST(LensUndistort, SizeErrorsWriteNothing) {
    HandMap m(
        640, 480, [](int j, int) { return static_cast<float>(j); },
        [](int, int i) { return static_cast<float>(i); });
    std::vector<float> src(320 * 240, 1.0f), dst(320 * 240, 9.0f);
    {
        LogCapture log;
        // The map is twice the image in height, but 640 / 300 is not 2, so the two scales
        // disagree.
        EXPECT_EQ(rk_calib_len_undistort(&m.map, dst.data(), 320 * 240, src.data(), 300, 240, 0),
                  0);
        EXPECT_NE(log.take().find("[ERR] [rk_calib_len_undistort] Wrong parameter: calib_map: "
                                  "640x480, src_img: 300x240\n"),
                  std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_EQ(
            rk_calib_len_undistort(&m.map, dst.data(), 320 * 240 - 1, src.data(), 320, 240, 0), 0);
        EXPECT_NE(log.take().find("[ERR] [rk_calib_len_undistort] Wrong parameter: 320x240 > "
                                  "dst_len=76799\n"),
                  std::string::npos);
    }
    EXPECT_EQ(rk_calib_len_undistort(&m.map, dst.data(), 320 * 240, src.data(), 0, 240, 0), 0);
    EXPECT_EQ(rk_calib_len_undistort(&m.map, dst.data(), 320 * 240, src.data(), 320, -1, 0), 0);
    m.map.inited = 0;
    EXPECT_EQ(rk_calib_len_undistort(&m.map, dst.data(), 320 * 240, src.data(), 320, 240, 0), 0);
    // One pass at the end covers all the refused calls, since any of them writing to dst would
    // have replaced a 9.
    for (float v : dst) ASSERT_EQ(v, 9.0f);
}

TEST(Mat3, InverseAndHelpers) {
    // A null argument makes the helper allocate the matrix, which the caller must release with
    // mat3_free.
    double *id = mat3_identity(nullptr);
    ASSERT_NE(id, nullptr);
    const double a[9] = {2, 0, 3, 0, 4, 5, 0, 0, 1};
    double *m = mat3_create(a);
    double *inv = mat3_create(nullptr);
    bool ok = false;
    mat3_inverse(m, inv, &ok);
    ASSERT_TRUE(ok);
    const double v[3] = {1, 2, 3};
    double mv[3], back[3];
    // The product is 2 * 1 + 3 * 3 = 11, 4 * 2 + 5 * 3 = 23 and 3; the inverse has to bring this
    // back to 1, 2, 3.
    mat3_mul_vec(m, v, mv);
    mat3_mul_vec(inv, mv, back);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], v[k], 1e-12);

    // The second row is twice the first, so the determinant is 0 and no inverse exists.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    mat3_set(singular, m);
    // Puts known contents into the output, so that a failed inversion writing to it would show.
    mat3_set(id, inv);
    mat3_inverse(m, inv, &ok);
    EXPECT_FALSE(ok);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(inv[k], id[k]);  // left unchanged
    mat3_inverse(id, nullptr, &ok);                        // in place
    EXPECT_TRUE(ok);
    EXPECT_EQ(id[0], 1.0);
    mat3_free(id);
    mat3_free(m);
    mat3_free(inv);
}

}  // namespace

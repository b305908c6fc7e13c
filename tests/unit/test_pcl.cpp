// Point clouds from distance images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "support/open_dev.h"

namespace {

constexpr double kOff = 20e-6;

class Pcl : public ::testing::Test {
  protected:
    OpenDev ti;
    ravik_camera_param_t cam{4.0f, 3.0f, 100.0f, 120.0f, 1.0f};
};

TEST_F(Pcl, FrontoParallelPlaneHasOneDepth) {
    // Distances chosen so that every pixel lies on the plane z = 2 m.
    const int w = 9, h = 7;
    std::vector<float> dist(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - cam.cx;
            dist[y * w + x] =
                static_cast<float>(2.0 * std::sqrt(cam.fx * cam.fx + dx * dx) / cam.fx);
        }
    std::vector<float> pcl(3 * w * h);
    ASSERT_EQ(ravik_frame_get_pcl(&ti.dev, pcl.data(), 3 * w * h, dist.data(), w * h, w, h, &cam),
              w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float *p = &pcl[3 * (y * w + x)];
            const double dx = x - cam.cx, dy = y - cam.cy;
            EXPECT_NEAR(p[2], 2.0 - cam.fx * kOff, 1e-5) << x << "," << y;
            EXPECT_NEAR(p[0], 2.0 * dx / cam.fx - dx * kOff, 1e-5) << x << "," << y;
            const double d = dist[y * w + x];
            EXPECT_NEAR(p[1], d * dy / std::sqrt(cam.fy * cam.fy + dy * dy) - dy * kOff, 1e-5);
        }
    // The device-free variant gives the same points (rows first).
    std::vector<float> alt(3 * w * h);
    ASSERT_EQ(ravik_depth_to_pcl(alt.data(), 3 * w * h, dist.data(), h, w, &cam), w * h);
    for (int i = 0; i < 3 * w * h; ++i) EXPECT_NEAR(alt[i], pcl[i], 1e-5) << i;
}

TEST_F(Pcl, InvalidPixelsAreSkippedWithoutGaps) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float dist[] = {0.0f, 1.0f, 60.0f, -1.0f, 59.99f, nan, inf, 3.0f};
    const int valid[] = {1, 4, 7};  // scan positions of the valid pixels
    for (int stride : {3, 4}) {
        std::vector<float> pcl(32, -7);
        const int n =
            stride == 3 ? ravik_frame_get_pcl(&ti.dev, pcl.data(), 32, dist, 8, 8, 1, &cam)
                        : ravik_frame_get_pcl_xyzd(&ti.dev, pcl.data(), 32, dist, 8, 8, 1, 0, &cam);
        ASSERT_EQ(n, 3) << stride;
        for (int k = 0; k < 3; ++k) {
            const double d = dist[valid[k]], dx = valid[k] - cam.cx;
            EXPECT_NEAR(pcl[stride * k + 2],
                        d * cam.fx / std::sqrt(cam.fx * cam.fx + dx * dx) - cam.fx * kOff, 1e-5)
                << stride << " point " << k;
            if (stride == 4) {
                EXPECT_EQ(pcl[4 * k + 3], dist[valid[k]]);
            }
        }
        EXPECT_EQ(pcl[3 * stride], -7.0f);
    }
    std::vector<float> alt(32, -7);
    EXPECT_EQ(ravik_depth_to_pcl(alt.data(), 32, dist, 1, 8, &cam), 3);
}

TEST_F(Pcl, PrincipalPoint) {
    ravik_camera_param_t c{0.0f, 0.0f, 500.0f, 500.0f, 1.0f};
    const float d = 1.5f;
    float p[4];
    ASSERT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, p, 4, &d, 1, 1, 1, 0, &c), 1);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_FLOAT_EQ(p[2], static_cast<float>(1.5 - 500 * kOff));
    EXPECT_EQ(p[3], 1.5f);
}

TEST_F(Pcl, BufferRoomCountsWholePoints) {
    const float dist[4] = {1, 1, 1, 1};
    struct Case {
        int stride, pcl_len, points;
    };
    const Case cases[] = {{3, 2, 0}, {3, 3, 1}, {3, 5, 1}, {3, 6, 2}, {3, 100, 4},
                          {4, 3, 0}, {4, 4, 1}, {4, 7, 1}, {4, 8, 2}, {3, -1, 0}};
    for (const Case &c : cases) {
        std::vector<float> pcl(20, -7);
        const int n =
            c.stride == 3
                ? ravik_frame_get_pcl(&ti.dev, pcl.data(), c.pcl_len, dist, 4, 2, 2, &cam)
                : ravik_frame_get_pcl_xyzd(&ti.dev, pcl.data(), c.pcl_len, dist, 4, 2, 2, 0, &cam);
        EXPECT_EQ(n, c.points) << c.stride << "/" << c.pcl_len;
        for (int i = c.stride * c.points; i < 20; ++i) ASSERT_EQ(pcl[i], -7.0f) << i;
        if (c.stride == 3) {
            EXPECT_EQ(ravik_depth_to_pcl(pcl.data(), c.pcl_len, dist, 2, 2, &cam), c.points);
        }
    }
}

TEST_F(Pcl, ShortDistanceImageIsRefused) {
    std::vector<float> dist(11, 1.0f), pcl(64, -7);
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, pcl.data(), 64, dist.data(), 11, 4, 3, &cam), 0);
    EXPECT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, pcl.data(), 64, dist.data(), 11, 4, 3, 1, &cam), 0);
    // Sizes whose product overflows an int are refused too.
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, pcl.data(), 64, dist.data(), 11, 65536, 65536, &cam), 0);
    for (float v : pcl) ASSERT_EQ(v, -7.0f);
    dist.push_back(1.0f);  // now it covers 4 x 3
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, pcl.data(), 64, dist.data(), 12, 4, 3, &cam), 12);
}

TEST_F(Pcl, ScaleAppliesAfterTheValidityTest) {
    // A millimetre image: only values below 60 are points, at a thousandth of their value.
    const float mm[3] = {500.0f, 59.0f, 30.0f};
    ravik_camera_param_t c{0.0f, 0.0f, 100.0f, 100.0f, 0.001f};
    float p[12];
    ASSERT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, p, 12, mm, 3, 3, 1, 0, &c), 2);
    EXPECT_FLOAT_EQ(p[3], 59.0f * 0.001f);
    EXPECT_FLOAT_EQ(p[7], 30.0f * 0.001f);
    EXPECT_NEAR(p[2], 0.059 * 100 / std::sqrt(100.0 * 100 + 1) - 100 * kOff, 1e-6);
}

TEST_F(Pcl, PseudoColourIsThePackedColourOfTheMillimetres) {
    ASSERT_TRUE(rk_cmap_init(&g_rk_cmap, 30000));
    rk_cmap_set_range(&g_rk_cmap, 0, 5000);
    const float dist[3] = {2.5f, 0.0f, 65.4f / 2};
    ravik_camera_param_t c = cam;
    c.scale = 2.0f;  // the colour is looked up for the scaled distance
    float p[12];
    ASSERT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, p, 12, dist, 3, 3, 1, 1, &c), 2);
    EXPECT_EQ(p[3], static_cast<float>(rk_cmap_get_color(&g_rk_cmap, 5000)));
    EXPECT_EQ(p[3], static_cast<float>(0x7F0000u));  // (0, 0, 127): 5 m is the far end
    EXPECT_EQ(p[7], static_cast<float>(0x8000FFu));  // 65.4 m: the saturation marker
    EXPECT_EQ(p[7], std::floor(p[7]));
    rk_cmap_uninit(&g_rk_cmap);
}

TEST_F(Pcl, LensFromTheDriver) {
    const float dist[4] = {1, 1, 1, 1};
    float p[12];
    {
        LogCapture log;  // the OPT8241 driver has no lens parameters
        EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, p, 12, dist, 4, 2, 2, nullptr), 0);
        EXPECT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, p, 12, dist, 4, 2, 2, 0, nullptr), 0);
        const std::string out = log.take();
        EXPECT_NE(out.find("[ERR] [ravik_frame_get_pcl] Cannot generate PCL: no lens parameter in "
                           "driver.\n"),
                  std::string::npos);
        EXPECT_NE(out.find("[ERR] [ravik_frame_get_pcl_xyzd] Cannot generate PCL: no lens "
                           "parameter in driver.\n"),
                  std::string::npos);
    }
    OpenDev epc(&g_ravik_drivers[1], "ABC-E1-123");
    EXPECT_EQ(ravik_frame_get_pcl(&epc.dev, p, 12, dist, 4, 2, 2, nullptr), 4);
    {
        LogCapture log;  // 3 x 1 does not divide the lens's 640 x 480
        EXPECT_EQ(ravik_frame_get_pcl(&epc.dev, p, 12, dist, 4, 3, 1, nullptr), 0);
        EXPECT_NE(log.take().find("[WRN] [epc_lens_param_get] lens param not match the frame "
                                  "size: lens: 640x480, frame: 3x1\n"),
                  std::string::npos);
    }
    ti.ll.is_open = false;
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, p, 12, dist, 4, 2, 2, nullptr), 0);
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, p, 12, dist, 4, 2, 2, &cam), 4);  // caller's camera
    EXPECT_EQ(ravik_frame_get_pcl(nullptr, p, 12, dist, 4, 2, 2, &cam), 0);
    EXPECT_EQ(ravik_depth_to_pcl(p, 12, dist, 2, 2, nullptr), 0);
    EXPECT_EQ(ravik_depth_to_pcl(p, 12, dist, 0, 2, &cam), 0);
    EXPECT_EQ(ravik_depth_to_pcl(p, 12, dist, 2, 0, &cam), 0);
    EXPECT_EQ(ravik_depth_to_pcl(p, 12, nullptr, 2, 2, &cam), 0);
    EXPECT_FALSE(ti.dev.busy);
}

}  // namespace

// Point clouds from distance images: each value is a line-of-sight length, each point lies that
// far along its pixel's ray.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "support/isa_levels.h"
#include "support/open_dev.h"

namespace {

struct Point {
    double x, y, z;
};

// Where a pinhole camera puts pixel (x, y) whose line of sight is d long.
Point pinhole(const ravik_camera_param_t &c, double x, double y, double d) {
    const double u = (x - c.cx) / c.fx, v = (y - c.cy) / c.fy;
    const double n = std::sqrt(1 + u * u + v * v);
    return {d * u / n, d * v / n, d / n};
}

class Pcl : public ::testing::Test {
  protected:
    OpenDev ti;
    // The values are cx, cy, fx, fy and scale. The centre (4, 3) is the middle pixel of the 9 x 7
    // image below, and fx differs from fy so that swapping the two would show.
    ravik_camera_param_t cam{4.0f, 3.0f, 100.0f, 120.0f, 1.0f};
};

TEST_F(Pcl, FrontoParallelPlaneHasOneDepth) {
    // Lines of sight to the plane z = 2 m: every point lies on it, at 2 m times the pixel's
    // offset from the principal point over the focal length.
    const int w = 9, h = 7;
    std::vector<float> dist(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = (x - cam.cx) / cam.fx, v = (y - cam.cy) / cam.fy;
            dist[y * w + x] = static_cast<float>(2.0 * std::sqrt(1 + u * u + v * v));
        }
    std::vector<float> pcl(3 * w * h);
    ASSERT_EQ(ravik_frame_get_pcl(&ti.dev, pcl.data(), 3 * w * h, dist.data(), w * h, w, h, &cam),
              w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float *p = &pcl[3 * (y * w + x)];
            EXPECT_NEAR(p[2], 2.0, 1e-6) << x << "," << y;
            EXPECT_NEAR(p[0], 2.0 * (x - cam.cx) / cam.fx, 1e-6) << x << "," << y;
            EXPECT_NEAR(p[1], 2.0 * (y - cam.cy) / cam.fy, 1e-6) << x << "," << y;
            // The point is as far from the camera as the pixel measured.
            EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), dist[y * w + x], 1e-6);
        }
    // The device-free variant gives the same points (rows first).
    std::vector<float> alt(3 * w * h);
    ASSERT_EQ(ravik_depth_to_pcl(alt.data(), 3 * w * h, dist.data(), h, w, &cam), w * h);
    for (int i = 0; i < 3 * w * h; ++i) EXPECT_NEAR(alt[i], pcl[i], 1e-6) << i;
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
            const Point e = pinhole(cam, valid[k], 0, dist[valid[k]]);
            EXPECT_NEAR(pcl[stride * k], e.x, 1e-5) << stride << " point " << k;
            EXPECT_NEAR(pcl[stride * k + 1], e.y, 1e-5) << stride << " point " << k;
            EXPECT_NEAR(pcl[stride * k + 2], e.z, 1e-5) << stride << " point " << k;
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
    EXPECT_EQ(p[2], 1.5f);  // straight ahead: the whole distance is depth
    EXPECT_EQ(p[3], 1.5f);
}

TEST_F(Pcl, CameraWithoutFocalLengthGivesNoPoints) {
    const float d[4] = {1, 1, 1, 1};
    float p[12];
    ravik_camera_param_t c{1.0f, 1.0f, 0.0f, 100.0f, 1.0f};
    EXPECT_EQ(ravik_frame_get_pcl(&ti.dev, p, 12, d, 4, 2, 2, &c), 0);
    EXPECT_EQ(ravik_depth_to_pcl(p, 12, d, 2, 2, &c), 0);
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
    EXPECT_NEAR(p[2], pinhole(c, 1, 0, 0.059).z, 1e-6);
}

TEST_F(Pcl, PseudoColourIsThePackedColourOfTheMillimetres) {
    ASSERT_TRUE(rk_cmap_init(&g_rk_cmap, 30000));
    rk_cmap_set_range(&g_rk_cmap, 0, 5000);
    // The raw 32.7 passes the validity test and only then becomes 65.4. The zero in the middle is
    // skipped, so that pixel's colour lands in p[7].
    const float dist[3] = {2.5f, 0.0f, 65.4f / 2};
    ravik_camera_param_t c = cam;
    c.scale = 2.0f;  // the colour is looked up for the scaled distance
    float p[12];
    ASSERT_EQ(ravik_frame_get_pcl_xyzd(&ti.dev, p, 12, dist, 3, 3, 1, 1, &c), 2);
    // The colour is converted to float by value, not by copying its bits. Packed colours fit in 24
    // bits, which a float holds exactly, so the comparison can be exact.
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
    for (int k = 0; k < 4; ++k)  // each point as far away as its pixel measured
        EXPECT_NEAR(std::sqrt(p[3 * k] * p[3 * k] + p[3 * k + 1] * p[3 * k + 1] +
                              p[3 * k + 2] * p[3 * k + 2]),
                    1.0, 1e-6);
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

// Distortion of the pinhole point (x, y) by a lens, as OpenCV models it.
Point distorted(const ravik_lens_param_t &l, double x, double y) {
    const double r2 = x * x + y * y;
    const double g = 1 + r2 * (l.k1 + r2 * (l.k2 + r2 * l.k3));
    return {x * g + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x),
            y * g + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y, 1};
}

TEST_F(Pcl, DriverLensPointsProjectBackOntoTheirPixels) {
    OpenDev epc(&g_ravik_drivers[1], "ABC-E1-123");
    ravik_lens_param_t l{};
    ASSERT_TRUE(ravik_frame_get_intrinsics(&epc.dev, 320, 240, &l));
    const int w = 320, h = 240;
    std::vector<float> dist(w * h, 2.0f), pcl(3 * w * h);
    ASSERT_EQ(ravik_frame_get_pcl(&epc.dev, pcl.data(), int(pcl.size()), dist.data(), w * h, w, h,
                                  nullptr),
              w * h);
    // Projected through the lens (pinhole, then the distortion), every point lands on its own
    // pixel, corners included, where the distortion moves a pixel by some 20 pixels.
    double worst = 0;
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 7) {
            const float *p = &pcl[3 * (y * w + x)];
            const Point d = distorted(l, p[0] / p[2], p[1] / p[2]);
            worst = std::max(worst, std::hypot(l.fx * d.x + l.cx - x, l.fy * d.y + l.cy - y));
        }
    EXPECT_LT(worst, 1e-3);
    const Point corner = distorted(l, pcl[0] / pcl[2], pcl[1] / pcl[2]);
    EXPECT_GT(std::hypot(pcl[0] / pcl[2] - corner.x, pcl[1] / pcl[2] - corner.y) * l.fx, 15);
}

TEST_F(Pcl, IntrinsicsFollowTheImageSize) {
    OpenDev epc(&g_ravik_drivers[1], "ABC-E1-123");
    struct Case {
        int w, h;
        bool ok;
        double fx, cx, cy;
    };
    const Case cases[] = {{640, 480, true, 638.66337, 324.00744, 220.10985},
                          {320, 240, true, 319.331685, 162.00372, 110.054925},
                          {160, 120, true, 159.6658425, 81.00186, 55.0274625},
                          {300, 240, false, 0, 0, 0},
                          {0, 240, false, 0, 0, 0}};
    for (const Case &c : cases) {
        ravik_lens_param_t l{};
        l.fx = -1;
        LogCapture log;
        ASSERT_EQ(ravik_frame_get_intrinsics(&epc.dev, c.w, c.h, &l), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_EQ(l.fx, -1);  // untouched
            continue;
        }
        EXPECT_NEAR(l.fx, c.fx, 1e-9);
        EXPECT_NEAR(l.cx, c.cx, 1e-9);
        EXPECT_NEAR(l.cy, c.cy, 1e-9);
        EXPECT_EQ(l.k1, -0.27313);
        EXPECT_EQ(l.p2, 0.00032);
        EXPECT_EQ(l.width, c.w);
        EXPECT_EQ(l.height, c.h);
    }
    // No lens in the OPT8241 driver, no device, no record.
    ravik_lens_param_t l{};
    LogCapture log;
    EXPECT_FALSE(ravik_frame_get_intrinsics(&ti.dev, 320, 240, &l));
    EXPECT_FALSE(ravik_frame_get_intrinsics(nullptr, 320, 240, &l));
    EXPECT_FALSE(ravik_frame_get_intrinsics(&epc.dev, 320, 240, nullptr));
    EXPECT_FALSE(epc.dev.busy);
}

// The handle's point clouds at every kernel level against the per-pixel code: three and four
// floats a point, pseudo colour, a scale other than 1, room that ends inside a step.
TEST_F(Pcl, EveryKernelLevelGivesThePerPixelPoints) {
    struct Shape {
        int w, h;
        ravik_camera_param_t cam;
    };
    const Shape shapes[] = {{320, 240, {160.5f, 120.25f, 300.0f, 301.0f, 1.0f}},
                            {37, 5, {18.0f, 2.5f, 40.0f, 40.0f, 0.001f}}};
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-5.0f, 65.0f);
    int compared = 0;
    for (const Shape &sh : shapes) {
        const int pixels = sh.w * sh.h;
        std::vector<float> dist(static_cast<size_t>(pixels));
        for (float &d : dist) d = u(rng);
        dist[1] = std::numeric_limits<float>::quiet_NaN();
        for (int stride : {3, 4}) {
            for (uint8_t colour : {uint8_t{0}, uint8_t{1}}) {
                if (stride == 3 && colour) continue;
                for (int len : {pixels * stride, pixels * stride / 3 + 2, 4 * stride + 1}) {
                    std::vector<std::vector<float>> outs;
                    std::vector<int> counts;
                    for (rk_isa level : isaLevels()) {
                        IsaCap cap(level);
                        std::vector<float> out(static_cast<size_t>(len) + 20, -7.0f);
                        counts.push_back(
                            stride == 3
                                ? ravik_frame_get_pcl(&ti.dev, out.data(), len, dist.data(), pixels,
                                                      sh.w, sh.h, &sh.cam)
                                : ravik_frame_get_pcl_xyzd(&ti.dev, out.data(), len, dist.data(),
                                                           pixels, sh.w, sh.h, colour, &sh.cam));
                        outs.push_back(out);
                    }
                    for (size_t l = 1; l < outs.size(); ++l) {
                        SCOPED_TRACE(std::string(isaName(isaLevels()[l])) + " " +
                                     std::to_string(sh.w) + " stride " + std::to_string(stride) +
                                     " len " + std::to_string(len));
                        ASSERT_GT(counts[0], 0);
                        ASSERT_EQ(counts[l], counts[0]);
                        EXPECT_EQ(0, std::memcmp(outs[l].data(), outs[0].data(),
                                                 outs[0].size() * sizeof(float)));
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_EQ(compared, 2 * 3 * 3 * static_cast<int>(isaLevels().size() - 1));
}

}  // namespace

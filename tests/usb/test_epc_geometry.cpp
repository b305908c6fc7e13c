// Point clouds measure true: through the real libusb, the virtual camera renders walls, tilted
// walls and a box on a floor through the camera's own lens, the library decodes each frame and
// back-projects it through the driver's lens, and every point is compared in 3-D with where the
// scene puts it. A flat wall's points lie on one plane, with or without lens undistortion.
#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr int kW = 320, kH = 240;
constexpr uint32_t kPixels = kW * kH;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr uint32_t kFilterLens = 0;
constexpr double kPi = 3.14159265358979323846;

using Vec = std::array<double, 3>;

double dot(const Vec &a, const Vec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec sub(const Vec &a, const Vec &b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec cross(const Vec &a, const Vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

struct Plane {
    Vec n;     // unit normal
    double c;  // n . p = c on the plane
};

// The wall of Scene::tilted_wall(distance, angle).
Plane wall_plane(double distance_m, double angle_deg) {
    const double a = angle_deg * kPi / 180.0;
    return {{-std::sin(a), 0.0, std::cos(a)}, distance_m * std::cos(a)};
}

// Share of the points within `tol` of the best plane that random three-point samples find.
double ransac_inlier_share(const std::vector<Vec> &pts, double tol) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, pts.size() - 1);
    size_t best = 0;
    for (int it = 0; it < 200; ++it) {
        const Vec &a = pts[pick(rng)], &b = pts[pick(rng)], &c = pts[pick(rng)];
        Vec n = cross(sub(b, a), sub(c, a));
        const double len = std::sqrt(dot(n, n));
        if (len < 1e-9) continue;
        for (double &v : n) v /= len;
        const double d = dot(n, a);
        size_t in = 0;
        for (const Vec &p : pts) in += std::fabs(dot(n, p) - d) <= tol;
        best = std::max(best, in);
    }
    return pts.empty() ? 0 : double(best) / double(pts.size());
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

struct GeometryCase {
    const char *name;
    Scene scene;
    bool undistort;
    bool flat;           // one plane: the RANSAC share applies
    Plane plane;         // that plane (flat scenes)
    double max_mean_mm;  // point error against the scene's truth
    double max_p99_mm;
};

std::ostream &operator<<(std::ostream &os, const GeometryCase &c) {
    return os << c.name;
}

GeometryCase wall(const char *name, double d, double angle, bool undistort, double mean_mm,
                  double p99_mm) {
    return {
        name,  Scene::tilted_wall(d, angle, 0.9), undistort, true, wall_plane(d, angle), mean_mm,
        p99_mm};
}

class EpcGeometry : public UsbTest, public ::testing::WithParamInterface<GeometryCase> {
  protected:
    // One decoded frame of the case's scene and its points in scan order of the valid pixels.
    void capture(const GeometryCase &c) {
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cfg.stream.fps = 15;
        cfg.scene = c.scene;
        cam = &add_camera(cfg);
        ASSERT_TRUE(open_first());
        if (c.undistort) {
            ASSERT_EQ(ravik_filter_enable(&dev, kFilterLens, nullptr, 0), 1);
        }
        ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 10 * kFrameBytes));
        ASSERT_TRUE(ravik_cap_start(&dev));
        std::vector<uint8_t> raw(kFrameBytes);
        ravik_frame_info_t info{};
        ASSERT_EQ(ravik_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info), 1);
        ravik_cap_stop(&dev);
        dist.assign(kPixels, 0.0f);
        ASSERT_EQ(ravik_frame_get_distance(&dev, dist.data(), int(kPixels), raw.data(),
                                           int(info.frame_size), &info),
                  int(kPixels));
        std::vector<float> pcl(kPixels * 3);
        const int n = ravik_frame_get_pcl(&dev, pcl.data(), int(pcl.size()), dist.data(),
                                          int(kPixels), kW, kH, nullptr);
        ASSERT_GT(n, int(kPixels * 9 / 10));
        pts.clear();
        pixel.clear();
        for (uint32_t p = 0, k = 0; p < kPixels && k < uint32_t(n); ++p) {
            if (!(dist[p] > 0.0f && dist[p] < 60.0f)) continue;
            pts.push_back({pcl[3 * k], pcl[3 * k + 1], pcl[3 * k + 2]});
            pixel.push_back(p);
            ++k;
        }
    }

    // Without undistortion a pixel's point is the scene's point of that pixel; an undistorted
    // image takes each pixel from its nearest source pixel, so there only the distance to the
    // known plane is a truth.
    std::vector<double> errors(const GeometryCase &c) const {
        std::vector<double> e;
        for (size_t i = 0; i < pts.size(); ++i) {
            if (c.undistort) {
                e.push_back(std::fabs(dot(c.plane.n, pts[i]) - c.plane.c));
                continue;
            }
            const Vec truth = cam->expected_point(int(pixel[i] % kW), int(pixel[i] / kW));
            const Vec d = sub(pts[i], truth);
            e.push_back(std::sqrt(dot(d, d)));
        }
        return e;
    }

    Camera *cam = nullptr;
    std::vector<float> dist;
    std::vector<Vec> pts;
    std::vector<uint32_t> pixel;
};

TEST_P(EpcGeometry, PointsLieWhereTheSceneIs) {
    const GeometryCase &c = GetParam();
    capture(c);
    if (HasFatalFailure()) return;
    const std::vector<double> e = errors(c);
    const double mm = 1000;
    RecordProperty("mean_mm", std::to_string(mean(e) * mm));
    RecordProperty("p99_mm", std::to_string(quantile(e, 0.99) * mm));
    std::printf("%s: %zu points, error mean %.3f mm, p99 %.3f mm\n", c.name, e.size(), mean(e) * mm,
                quantile(e, 0.99) * mm);
    EXPECT_LT(mean(e) * mm, c.max_mean_mm);
    EXPECT_LT(quantile(e, 0.99) * mm, c.max_p99_mm);
    if (c.flat) {
        const double share = ransac_inlier_share(pts, 0.01);
        RecordProperty("ransac_1cm", std::to_string(share));
        std::printf("%s: RANSAC inliers at 1 cm %.4f\n", c.name, share);
        EXPECT_GE(share, 0.99);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, EpcGeometry,
    ::testing::Values(
        wall("wall_0m8", 0.8, 0, false, 2, 4), wall("wall_1m5", 1.5, 0, false, 2, 4),
        wall("wall_3m", 3.0, 0, false, 2, 4), wall("tilted_1m5_30deg", 1.5, 30, false, 2, 4),
        wall("tilted_2m_minus20deg", 2.0, -20, false, 2, 4),
        wall("wall_1m5_undistorted", 1.5, 0, true, 2, 4),
        wall("tilted_1m5_30deg_undistorted", 1.5, 30, true, 3, 8),
        GeometryCase{
            "box_on_floor", Scene::box_on_floor(1.0, 2.0, 0.6, 5.0), false, false, {}, 2, 4}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usb_test

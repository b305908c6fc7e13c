// Scenes: lines of sight through the scene lens (the EPC camera's, with its distortion) to
// walls, a box on a floor, and reflectivity patterns.
#include <gtest/gtest.h>

#include <cmath>

#include "camera.h"

using namespace ravik::sim;

namespace {

constexpr int W = 320, H = 240;

// Length factor of pixel (x, y)'s line of sight per metre along the axis.
double obliquity(int x, int y) {
    return 1.0 / SceneLens::for_size(W, H).ray(x, y)[2];
}

// Undistorted normalised position of pixel (x, y): the ray's x / z and y / z.
double ray_u(int x, int y) {
    const auto r = SceneLens::for_size(W, H).ray(x, y);
    return r[0] / r[2];
}
double ray_v(int x, int y) {
    const auto r = SceneLens::for_size(W, H).ray(x, y);
    return r[1] / r[2];
}

TEST(Scene, LensIsTheEpcCamerasScaledToTheImage) {
    const SceneLens l = SceneLens::for_size(W, H);
    EXPECT_DOUBLE_EQ(l.cx, 324.00744 / 2);
    EXPECT_DOUBLE_EQ(l.cy, 220.10985 / 2);
    EXPECT_DOUBLE_EQ(l.fx, 638.66337 / 2);
    EXPECT_DOUBLE_EQ(l.k1, -0.27313);
    // The principal point looks along the axis; a ray's distortion puts it back on its pixel.
    const auto axis = l.ray(l.cx, l.cy);
    EXPECT_NEAR(axis[2], 1.0, 1e-12);
    for (const auto &px : {std::array<int, 2>{0, 0}, {319, 239}, {5, 200}, {300, 10}}) {
        const auto r = l.ray(px[0], px[1]);
        EXPECT_NEAR(r[0] * r[0] + r[1] * r[1] + r[2] * r[2], 1.0, 1e-12);
        const double x = r[0] / r[2], y = r[1] / r[2], r2 = x * x + y * y;
        const double g = 1 + r2 * (l.k1 + r2 * (l.k2 + r2 * l.k3));
        const double xd = x * g + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x);
        const double yd = y * g + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y;
        EXPECT_NEAR(l.fx * xd + l.cx, px[0], 1e-9);
        EXPECT_NEAR(l.fy * yd + l.cy, px[1], 1e-9);
        EXPECT_EQ(scene_ray(px[0], px[1], W, H), r);  // the table holds the same rays
    }
    // Barrel distortion: the corner sees farther out than the pinhole would.
    EXPECT_LT(ray_u(0, 0), (0 - l.cx) / l.fx - 0.05);
}

TEST(Scene, PointsLieOnTheirSurfaces) {
    const Scene s = Scene::tilted_wall(2.0, 30.0);
    const double a = 30 * 3.14159265358979 / 180;
    for (const auto &px : {std::array<int, 2>{0, 0}, {319, 239}, {160, 120}, {40, 200}}) {
        const auto p = s.point(px[0], px[1], W, H);
        EXPECT_NEAR(-std::sin(a) * p[0] + std::cos(a) * p[2], 2.0 * std::cos(a), 1e-9);
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]),
                    s.distance(px[0], px[1], W, H), 1e-12);
    }
}

TEST(Scene, FacingWallIsFartherOffAxis) {
    const Scene s = Scene::wall(2.0);
    struct Case {
        int x, y;
    };
    for (const Case c : {Case{0, 0}, Case{160, 120}, Case{319, 5}, Case{40, 239}})
        EXPECT_NEAR(s.distance(c.x, c.y, W, H), 2.0 * obliquity(c.x, c.y), 1e-9)
            << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(s.reflectivity(3, 4, W, H), 0.5);
}

TEST(Scene, TiltedWallRecedesOnItsFarSide) {
    const Scene s = Scene::tilted_wall(2.0, 30.0);
    const double centre = s.distance(162, 110, W, H);       // nearest the principal point
    EXPECT_NEAR(centre, 2.0 * obliquity(162, 110), 0.001);  // the axis point stays put
    EXPECT_GT(s.distance(319, 120, W, H), Scene::wall(2.0).distance(319, 120, W, H) + 0.3);
    EXPECT_LT(s.distance(0, 120, W, H), Scene::wall(2.0).distance(0, 120, W, H) - 0.2);
    // Along the wall's horizontal the depth grows as tan(30 deg) per unit of sideways offset.
    const double u = ray_u(300, 120), v = ray_v(300, 120);
    const double z = 2.0 / (1 - u * std::tan(30 * 3.14159265358979 / 180));
    EXPECT_NEAR(s.distance(300, 120, W, H), z * std::sqrt(1 + u * u + v * v), 1e-9);
}

TEST(Scene, BoxStandsOnTheFloorBeforeTheWall) {
    // Camera 1 m above the floor; a 0.6 m box 2 m ahead; the wall at 5 m.
    const Scene s = Scene::box_on_floor(1.0, 2.0, 0.6, 5.0);
    // Straight ahead, above the box: the wall.
    EXPECT_NEAR(s.distance(160, 119, W, H), 5.0 * obliquity(160, 119), 1e-6);
    EXPECT_DOUBLE_EQ(s.reflectivity(160, 119, W, H), 0.5);
    // The box's front face: rows whose line of sight at z = 2 m lies 0.4 ... 1 m below the axis.
    int row = 120;
    while (ray_v(160, row) < 0.7 / 2.0) ++row;
    EXPECT_NEAR(s.distance(160, row, W, H), 2.0 * obliquity(160, row), 1e-6);
    EXPECT_DOUBLE_EQ(s.reflectivity(160, row, W, H), 0.8);
    // Beside the box, low rows meet the floor: y = 1 m below the camera.
    const int x = 10, y = 239;
    const double t = 1.0 / ray_v(x, y);
    EXPECT_NEAR(s.distance(x, y, W, H), t * obliquity(x, y), 1e-6);
    EXPECT_DOUBLE_EQ(s.reflectivity(x, y, W, H), 0.3);
}

TEST(Scene, ReflectivityPatterns) {
    const Scene c = Scene::checkerboard(1.5, 0.2, 0.9, 10);
    EXPECT_DOUBLE_EQ(c.reflectivity(0, 0, W, H), 0.2);
    EXPECT_DOUBLE_EQ(c.reflectivity(10, 0, W, H), 0.9);
    EXPECT_DOUBLE_EQ(c.reflectivity(10, 10, W, H), 0.2);
    EXPECT_NEAR(c.distance(160, 120, W, H), 1.5 * obliquity(160, 120), 1e-9);

    Scene d = Scene::dark_and_bright(3.0, 0.4);
    EXPECT_DOUBLE_EQ(d.reflectivity(10, 120, W, H), 0.0);   // black quarter
    EXPECT_DOUBLE_EQ(d.reflectivity(160, 120, W, H), 1.6);  // glare
    EXPECT_DOUBLE_EQ(d.reflectivity(250, 20, W, H), 0.4);
    EXPECT_DOUBLE_EQ(d.distance(10, 120, W, H), 3.0);
    d.with_ambient(0.3).with_noise(0.01, 0.02);
    EXPECT_EQ(d.ambient, 0.3);
    EXPECT_EQ(d.distance_noise_m, 0.01);
    EXPECT_EQ(d.amplitude_noise, 0.02);
}

}  // namespace

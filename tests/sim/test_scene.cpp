// Scenes: lines of sight through the scene lens to walls, a box on a floor, and reflectivity
// patterns.
#include <gtest/gtest.h>

#include <cmath>

#include "camera.h"

using namespace ravik::sim;

namespace {

constexpr int W = 320, H = 240;

// Length factor of pixel (x, y)'s line of sight per metre along the axis.
double obliquity(int x, int y) {
    const SceneLens l = SceneLens::for_size(W, H);
    const double u = (x - l.cx) / l.fx, v = (y - l.cy) / l.fy;
    return std::sqrt(1 + u * u + v * v);
}

TEST(Scene, LensHasTheAxisAtTheImageCentre) {
    const SceneLens l = SceneLens::for_size(W, H);
    EXPECT_DOUBLE_EQ(l.cx, 159.5);
    EXPECT_DOUBLE_EQ(l.cy, 119.5);
    EXPECT_NEAR(2 * std::atan(W / 2.0 / l.fx) * 180 / 3.14159265358979, 53.2, 0.1);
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
    const double centre = s.distance(160, 120, W, H);
    EXPECT_NEAR(centre, 2.0 * obliquity(160, 120), 0.005);  // the axis point stays put
    EXPECT_GT(s.distance(319, 120, W, H), Scene::wall(2.0).distance(319, 120, W, H) + 0.3);
    EXPECT_LT(s.distance(0, 120, W, H), Scene::wall(2.0).distance(0, 120, W, H) - 0.2);
    // Along the wall's horizontal the depth grows as tan(30 deg) per unit of sideways offset.
    const SceneLens l = SceneLens::for_size(W, H);
    const double u = (300 - l.cx) / l.fx;
    const double z = 2.0 / (1 - u * std::tan(30 * 3.14159265358979 / 180));
    EXPECT_NEAR(s.distance(300, 120, W, H),
                z * std::sqrt(1 + u * u + std::pow((120 - l.cy) / l.fy, 2)), 1e-9);
}

TEST(Scene, BoxStandsOnTheFloorBeforeTheWall) {
    // Camera 1 m above the floor; a 0.6 m box 2 m ahead; the wall at 5 m.
    const Scene s = Scene::box_on_floor(1.0, 2.0, 0.6, 5.0);
    const SceneLens l = SceneLens::for_size(W, H);
    // Straight ahead, above the box: the wall.
    EXPECT_NEAR(s.distance(160, 119, W, H), 5.0 * obliquity(160, 119), 1e-6);
    EXPECT_DOUBLE_EQ(s.reflectivity(160, 119, W, H), 0.5);
    // The box's front face: rows whose line of sight at z = 2 m lies 0.4 ... 1 m below the axis.
    const int row = int(std::lround(l.cy + 0.7 / 2.0 * l.fy));
    EXPECT_NEAR(s.distance(160, row, W, H), 2.0 * obliquity(160, row), 1e-6);
    EXPECT_DOUBLE_EQ(s.reflectivity(160, row, W, H), 0.8);
    // Beside the box, low rows meet the floor: y = 1 m below the camera.
    const int x = 10, y = 239;
    const double t = 1.0 / ((y - l.cy) / l.fy);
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

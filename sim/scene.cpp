// Scenes a user points a time-of-flight camera at: walls (facing, tilted), a box on a floor,
// reflectivity patterns, dark and over-bright regions. Distances are the lengths of the pixels'
// lines of sight through the camera's lens (SceneLens), which is what the sensor's phase
// measures.
#include <algorithm>
#include <cmath>
#include <limits>

#include "camera.h"

namespace ravik::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNoHit = std::numeric_limits<double>::infinity();

// Unit direction of pixel (x, y)'s line of sight: z along the optical axis, x to the right, y
// downwards.
struct Ray {
    double x, y, z;
};

Ray ray_of(int x, int y, int w, int h) {
    const auto r = scene_ray(x, y, w, h);
    return {r[0], r[1], r[2]};
}

// Line-of-sight length to the plane n . p = c, or infinity when the ray misses it (parallel or
// behind the camera).
double hit_plane(const Ray &r, double nx, double ny, double nz, double c) {
    const double dn = r.x * nx + r.y * ny + r.z * nz;
    if (std::fabs(dn) < 1e-12) return kNoHit;
    const double t = c / dn;
    return t > 0 ? t : kNoHit;
}

// Line-of-sight length to an axis-aligned box [lo, hi], or infinity (slab method).
double hit_box(const Ray &r, const double lo[3], const double hi[3]) {
    const double d[3] = {r.x, r.y, r.z};
    double t0 = 0, t1 = kNoHit;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(d[i]) < 1e-12) {
            if (0 < lo[i] || 0 > hi[i]) return kNoHit;
            continue;
        }
        double a = lo[i] / d[i], b = hi[i] / d[i];
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
        if (t0 > t1) return kNoHit;
    }
    return t0 > 0 ? t0 : kNoHit;
}

Scene uniform_reflectivity(Scene s, double reflectivity) {
    s.reflectivity = [reflectivity](int, int, int, int) { return reflectivity; };
    return s;
}

}  // namespace

Scene Scene::plane(double distance_m, double reflectivity) {
    Scene s;
    s.distance = [distance_m](int, int, int, int) { return distance_m; };
    return uniform_reflectivity(std::move(s), reflectivity);
}

Scene Scene::ramp(double near_m, double far_m, double reflectivity) {
    Scene s;
    s.distance = [near_m, far_m](int x, int, int w, int) {
        return w > 1 ? near_m + (far_m - near_m) * double(x) / double(w - 1) : near_m;
    };
    return uniform_reflectivity(std::move(s), reflectivity);
}

Scene Scene::wall(double distance_m, double reflectivity) {
    return tilted_wall(distance_m, 0.0, reflectivity);
}

Scene Scene::tilted_wall(double distance_m, double angle_deg, double reflectivity) {
    const double a = angle_deg * kPi / 180.0;
    const double nx = -std::sin(a), nz = std::cos(a);
    Scene s;
    // The wall passes through (0, 0, distance_m) with its normal turned about the vertical.
    s.distance = [=](int x, int y, int w, int h) {
        const double t = hit_plane(ray_of(x, y, w, h), nx, 0.0, nz, distance_m * nz);
        return std::isfinite(t) ? t : 0.0;
    };
    return uniform_reflectivity(std::move(s), reflectivity);
}

Scene Scene::box_on_floor(double height_m, double box_m, double size_m, double wall_m) {
    const double lo[3] = {-size_m / 2, height_m - size_m, box_m};
    const double hi[3] = {size_m / 2, height_m, box_m + size_m};
    auto nearest = [=](int x, int y, int w, int h, int *what) {
        const Ray r = ray_of(x, y, w, h);
        const double box = hit_box(r, lo, hi);
        const double floor = hit_plane(r, 0.0, 1.0, 0.0, height_m);
        const double back = hit_plane(r, 0.0, 0.0, 1.0, wall_m);
        double best = back;
        *what = 0;
        if (floor < best) {
            best = floor;
            *what = 1;
        }
        if (box < best) {
            best = box;
            *what = 2;
        }
        return std::isfinite(best) ? best : 0.0;
    };
    Scene s;
    s.distance = [nearest](int x, int y, int w, int h) {
        int what;
        return nearest(x, y, w, h, &what);
    };
    // A light box on a darker floor before a mid-gray wall.
    s.reflectivity = [nearest](int x, int y, int w, int h) {
        int what;
        nearest(x, y, w, h, &what);
        return what == 2 ? 0.8 : (what == 1 ? 0.3 : 0.5);
    };
    return s;
}

Scene Scene::checkerboard(double distance_m, double refl_a, double refl_b, int cell_px) {
    Scene s = wall(distance_m);
    const int cell = std::max(1, cell_px);
    s.reflectivity = [=](int x, int y, int, int) {
        return ((x / cell) + (y / cell)) % 2 == 0 ? refl_a : refl_b;
    };
    return s;
}

Scene Scene::dark_and_bright(double distance_m, double reflectivity) {
    Scene s = plane(distance_m);
    s.reflectivity = [reflectivity](int x, int y, int w, int h) {
        if (x < w / 4) return 0.0;  // black: no light comes back
        if (std::abs(x - w / 2) < w / 8 && std::abs(y - h / 2) < h / 8) return 1.6;  // glare
        return reflectivity;
    };
    return s;
}

Scene &Scene::with_ambient(double level) {
    ambient = level;
    return *this;
}

Scene &Scene::with_noise(double distance_sd_m, double amplitude_sd) {
    distance_noise_m = distance_sd_m;
    amplitude_noise = amplitude_sd;
    return *this;
}

}  // namespace ravik::sim

// The virtual cameras' lens: the optics of the EPC camera, measured at 640 x 480. A pixel sees
// along the line of sight of its undistorted position. The inverse of the distortion is found
// here by plain fixed-point iteration, independently of the library's own lens code, so that
// the scenes stay a ground truth for it.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "camera.h"

namespace ravik::sim {

namespace {

constexpr int kLensWidth = 640, kLensHeight = 480;
constexpr double kFx = 638.66337, kFy = 638.51692, kCx = 324.00744, kCy = 220.10985;
constexpr double kK1 = -0.27313, kK2 = 0.14523, kP1 = -0.00099, kP2 = 0.00032, kK3 = 0.0;
constexpr int kMaxIterations = 500;
constexpr double kConverged = 1e-15;
// Image sizes whose rays are kept (a camera has one or two).
constexpr size_t kCachedSizes = 8;

using RayTable = std::vector<std::array<double, 3>>;

std::shared_ptr<const RayTable> make_table(int w, int h) {
    const SceneLens l = SceneLens::for_size(w, h);
    auto t = std::make_shared<RayTable>(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) (*t)[size_t(y) * size_t(w) + size_t(x)] = l.ray(x, y);
    return t;
}

// Every pixel's ray, computed once per image size: scenes ask for them on every frame.
std::shared_ptr<const RayTable> table_for(int w, int h) {
    static std::mutex mu;
    static std::map<std::pair<int, int>, std::shared_ptr<const RayTable>> tables;
    const std::lock_guard<std::mutex> lk(mu);
    auto &slot = tables[{w, h}];
    if (!slot) {
        if (tables.size() > kCachedSizes) {
            tables.clear();
            return make_table(w, h);
        }
        slot = make_table(w, h);
    }
    return slot;
}

}  // namespace

std::array<double, 3> scene_ray(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x >= w || y >= h)
        return SceneLens::for_size(w, h).ray(x, y);
    thread_local std::shared_ptr<const RayTable> last;
    thread_local int last_w = 0, last_h = 0;
    if (!last || last_w != w || last_h != h) {
        last = table_for(w, h);
        last_w = w;
        last_h = h;
    }
    return (*last)[size_t(y) * size_t(w) + size_t(x)];
}

SceneLens SceneLens::for_size(int w, int h) {
    SceneLens l;
    const double sx = w > 0 ? double(kLensWidth) / w : 1.0;
    const double sy = h > 0 ? double(kLensHeight) / h : 1.0;
    l.fx = kFx / sx;
    l.fy = kFy / sy;
    l.cx = kCx / sx;
    l.cy = kCy / sy;
    l.k1 = kK1;
    l.k2 = kK2;
    l.p1 = kP1;
    l.p2 = kP2;
    l.k3 = kK3;
    return l;
}

std::array<double, 3> SceneLens::ray(double px, double py) const {
    const double xd = (px - cx) / fx, yd = (py - cy) / fy;
    double x = xd, y = yd;
    for (int i = 0; i < kMaxIterations; ++i) {
        const double r2 = x * x + y * y;
        const double g = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double tx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        const double ty = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
        const double nx = (xd - tx) / g, ny = (yd - ty) / g;
        const bool done = std::fabs(nx - x) + std::fabs(ny - y) < kConverged;
        x = nx;
        y = ny;
        if (done) break;
    }
    const double n = std::sqrt(x * x + y * y + 1.0);
    return {x / n, y / n, 1.0 / n};
}

std::array<double, 3> Scene::point(int x, int y, int w, int h) const {
    const double d = distance ? distance(x, y, w, h) : 1.5;
    const auto r = scene_ray(x, y, w, h);
    return {d * r[0], d * r[1], d * r[2]};
}

}  // namespace ravik::sim

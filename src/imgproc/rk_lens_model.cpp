#include "imgproc/rk_lens_model.h"

#include <cmath>

namespace {

constexpr int kMaxSteps = 30;
constexpr double kConverged = 1e-14;

struct Jacobian {
    double xx, xy, yx, yy;
};

Jacobian jacobian(const ravik_lens_param_t &l, rk_lens_point_t p) {
    const double x = p.x, y = p.y, r2 = x * x + y * y;
    const double g = 1 + r2 * (l.k1 + r2 * (l.k2 + r2 * l.k3));
    const double dg = l.k1 + r2 * (2 * l.k2 + 3 * r2 * l.k3);  // dg / d(r^2)
    const double cross = 2 * x * y * dg + 2 * l.p1 * x + 2 * l.p2 * y;
    return {g + 2 * x * x * dg + 2 * l.p1 * y + 6 * l.p2 * x, cross, cross,
            g + 2 * y * y * dg + 6 * l.p1 * y + 2 * l.p2 * x};
}

}  // namespace

rk_lens_point_t rk_lens_distort(const ravik_lens_param_t &l, rk_lens_point_t p) {
    const double x = p.x, y = p.y, r2 = x * x + y * y;
    const double g = 1 + r2 * (l.k1 + r2 * (l.k2 + r2 * l.k3));
    return {x * g + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x),
            y * g + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y};
}

rk_lens_point_t rk_lens_undistort(const ravik_lens_param_t &l, rk_lens_point_t d) {
    rk_lens_point_t p = d;
    for (int i = 0; i < kMaxSteps; ++i) {
        const rk_lens_point_t f = rk_lens_distort(l, p);
        const double ex = f.x - d.x, ey = f.y - d.y;
        const Jacobian j = jacobian(l, p);
        const double det = j.xx * j.yy - j.xy * j.yx;
        if (!(std::fabs(det) > 1e-12)) break;
        const double sx = (j.yy * ex - j.xy * ey) / det, sy = (j.xx * ey - j.yx * ex) / det;
        p.x -= sx;
        p.y -= sy;
        if (std::fabs(sx) + std::fabs(sy) < kConverged) break;
    }
    return p;
}

bool rk_lens_distorts(const ravik_lens_param_t &l) {
    return l.k1 != 0 || l.k2 != 0 || l.k3 != 0 || l.p1 != 0 || l.p2 != 0;
}

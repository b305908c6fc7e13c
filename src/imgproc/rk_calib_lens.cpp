// Lens undistortion map: built once from the lens parameters, applied per frame.
#include "imgproc/rk_calib_lens.h"

#include <cmath>
#include <cstdlib>

#include "imgproc/rk_mat3.h"
#include "rk_log.h"

namespace {

constexpr int kGrid = 9;
constexpr int kIterations = 5;
// The largest width or height of a map: no time-of-flight sensor has more pixels a side, and
// a lens record beyond it would size two arrays of gigabytes.
constexpr int kMaxSide = 8192;

struct ptf {
    float x, y;
};

}  // namespace

// Undistorts a 9 x 9 grid of image points and reports the rectangle inside its borders and the one
// around all points. Results are normalised coordinates when P is null and are projected through P
// otherwise. K and P are row-major 3 x 3 matrices, and a null dist means no distortion.
void get_undistort_rectangle(const double *K, const double *dist, const double *P, int W, int H,
                             rk_rectf_t *inner, rk_rectf_t *outer) {
    const double fx = K[0], cx = K[2], fy = K[4], cy = K[5];
    const double k1 = dist ? dist[0] : 0, k2 = dist ? dist[1] : 0, p1 = dist ? dist[2] : 0,
                 p2 = dist ? dist[3] : 0, k3 = dist ? dist[4] : 0;
    // With all coefficients zero the first pass already returns x0 and y0, so more passes would
    // change nothing.
    const int iterations = dist ? kIterations : 1;

    ptf pts[kGrid][kGrid];  // [row m][column k]
    for (int m = 0; m < kGrid; ++m) {
        for (int k = 0; k < kGrid; ++k) {
            // The grid reaches W and H themselves, not W - 1 and H - 1.
            const float u = static_cast<float>(k) * static_cast<float>(W) / 8.0f;
            const float v = static_cast<float>(m) * static_cast<float>(H) / 8.0f;
            const double x0 = (u - cx) / fx, y0 = (v - cy) / fy;
            double x = x0, y = y0;
            // The distortion formula has no simple inverse, so the point is found by fixed-point
            // iteration: the distortion is evaluated at the current estimate and removed from the
            // observed x0, y0.
            for (int it = 0; it < iterations; ++it) {
                const double r2 = x * x + y * y;
                const double f = 1.0 / (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)));
                const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                x = (x0 - dx) * f;
                y = (y0 - dy) * f;
            }
            double X = x, Y = y, Z = 1.0;
            if (P) {
                X = P[0] * x + P[1] * y + P[2];
                Y = P[3] * x + P[4] * y + P[5];
                Z = P[6] * x + P[7] * y + P[8];
            }
            pts[m][k] = {static_cast<float>(X / Z), static_cast<float>(Y / Z)};
        }
    }

    float xmin = pts[0][0].x, xmax = xmin, ymin = pts[0][0].y, ymax = ymin;
    float left = pts[0][0].x, right = pts[0][kGrid - 1].x;
    float top = pts[0][0].y, bottom = pts[kGrid - 1][0].y;
    for (int m = 0; m < kGrid; ++m) {
        for (int k = 0; k < kGrid; ++k) {
            const ptf &p = pts[m][k];
            xmin = std::fmin(xmin, p.x);
            xmax = std::fmax(xmax, p.x);
            ymin = std::fmin(ymin, p.y);
            ymax = std::fmax(ymax, p.y);
        }
        // The inner rectangle takes the innermost point of each border, so a curved edge cannot
        // leave a gap at the grid points. m also serves as the column index for top and bottom,
        // which works because the grid is square.
        left = std::fmax(left, pts[m][0].x);
        right = std::fmin(right, pts[m][kGrid - 1].x);
        top = std::fmax(top, pts[0][m].y);
        bottom = std::fmin(bottom, pts[kGrid - 1][m].y);
    }
    if (inner) *inner = {left, top, right - left, bottom - top};
    if (outer) *outer = {xmin, ymin, xmax - xmin, ymax - ymin};
}

int rk_calib_len_init_map(rk_calib_len_map_t *map, const ravik_lens_param_t *lens) {
    if (!map) return 0;
    rk_calib_len_uninit_map(map);
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->count = map->width = map->height = 0;
    map->inited = 0;
    if (!lens) return 0;

    const int W = lens->width, H = lens->height;
    if (W <= 1 || H <= 1 || W > kMaxSide || H > kMaxSide) return 0;
    if (!std::isfinite(lens->fx) || !std::isfinite(lens->fy) || lens->fx == 0 || lens->fy == 0)
        return 0;
    const double kvals[9] = {lens->fx, 0, lens->cx, 0, lens->fy, lens->cy, 0, 0, 1};
    const double dist[5] = {lens->k1, lens->k2, lens->p1, lens->p2, lens->k3};
    const size_t n = static_cast<size_t>(W) * H;

    double *K = mat3_create(kvals);
    double *P = mat3_create(nullptr);
    double *Pi = mat3_create(nullptr);
    auto *mx = static_cast<float *>(std::malloc(n * sizeof(float)));
    auto *my = static_cast<float *>(std::malloc(n * sizeof(float)));
    bool ok = K && P && Pi && mx && my;

    if (ok) {
        // The new camera matrix maps the inner rectangle onto the whole image, so the
        // corrected image shows only the region in which every pixel has a source.
        rk_rectf_t inner, outer;
        get_undistort_rectangle(K, dist, nullptr, W, H, &inner, &outer);
        ok = std::isfinite(inner.width) && std::isfinite(inner.height) && inner.width > 0 &&
             inner.height > 0;
        if (ok) {
            const double nfx = (W - 1) / static_cast<double>(inner.width);
            const double nfy = (H - 1) / static_cast<double>(inner.height);
            const double pvals[9] = {nfx, 0, -nfx * inner.x, 0, nfy, -nfy * inner.y, 0, 0, 1};
            mat3_set(pvals, P);
            map->fx = nfx;
            map->fy = nfy;
            map->cx = -nfx * inner.x;
            map->cy = -nfy * inner.y;
            get_undistort_rectangle(K, dist, P, W, H, &inner, &outer);
            map->roi[0] = static_cast<int32_t>(std::trunc(inner.x + 0.5));
            map->roi[1] = static_cast<int32_t>(std::trunc(inner.y + 0.5));
            map->roi[2] = static_cast<int32_t>(std::trunc(inner.width + 0.5));
            map->roi[3] = static_cast<int32_t>(std::trunc(inner.height + 0.5));
            mat3_inverse(P, Pi, &ok);
        }
    }

    if (ok) {
        const double fx = lens->fx, fy = lens->fy, cx = lens->cx, cy = lens->cy;
        const double k1 = lens->k1, k2 = lens->k2, k3 = lens->k3, p1 = lens->p1, p2 = lens->p2;
        for (int i = 0; i < H; ++i) {
            double X = Pi[1] * i + Pi[2], Y = Pi[4] * i + Pi[5], Z = Pi[7] * i + Pi[8];
            float *rx = mx + static_cast<size_t>(i) * W;
            float *ry = my + static_cast<size_t>(i) * W;
            for (int j = 0; j < W; ++j, X += Pi[0], Y += Pi[3], Z += Pi[6]) {
                const double x = X / Z, y = Y / Z;
                const double r2 = x * x + y * y;
                const double g = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                rx[j] =
                    static_cast<float>(fx * (x * g + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)) + cx);
                ry[j] =
                    static_cast<float>(fy * (y * g + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y) + cy);
            }
        }
    }

    mat3_free(K);
    mat3_free(P);
    mat3_free(Pi);
    if (!ok) {
        std::free(mx);
        std::free(my);
        map->roi[0] = map->roi[1] = map->roi[2] = map->roi[3] = 0;
        return 0;
    }
    map->map_x = mx;
    map->map_y = my;
    map->count = static_cast<int32_t>(n);
    map->width = W;
    map->height = H;
    map->inited = 1;
    return map->count;
}

void rk_calib_len_uninit_map(rk_calib_len_map_t *map) {
    // Clearing inited at the end makes a repeated call harmless.
    if (!map || !map->inited) return;
    std::free(map->map_x);
    std::free(map->map_y);
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->inited = 0;
}

// dst and src must not overlap, since pixels are fetched from arbitrary source positions while dst
// is being written. Returns 1 when the image was written and 0 when the input was rejected.
int rk_calib_len_undistort(const rk_calib_len_map_t *map, float *dst, int dst_len, const float *src,
                           int w, int h, float fill) {
    if (!map || !map->inited || !map->map_x || !map->map_y) return 0;
    if (!dst || !src || w <= 0 || h <= 0) return 0;
    // The image may be a whole-number fraction of the map: a 320 x 240 map serves 160 x 120, while
    // a larger image leaves a remainder and is refused.
    if (map->width % w != 0 || map->height % h != 0) {
        rk_log(RK_ERR, "[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n",
               "rk_calib_len_undistort", map->width, map->height, w, h);
        return 0;
    }
    if (int64_t{w} * h > dst_len) {
        rk_log(RK_ERR, "[%s] Wrong parameter: %dx%d > dst_len=%d\n", "rk_calib_len_undistort", w, h,
               dst_len);
        return 0;
    }
    const int sx = map->width / w, sy = map->height / h;
    const float fsx = static_cast<float>(sx), fsy = static_cast<float>(sy);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    for (int r = 0; r < h; ++r) {
        // Takes one map row out of every sy and, below, one column out of every sx. With a scale
        // of 2, a map value of 100 becomes 50.5 after the half is added and selects source pixel
        // 50.
        const size_t row = static_cast<size_t>(r) * sy * map->width;
        const float *mx = map->map_x + row;
        const float *my = map->map_y + row;
        float *out = dst + static_cast<size_t>(r) * w;
        for (int c = 0; c < w; ++c) {
            // trunc(t) lands in [0, n) exactly when t lies in (-1, n); NaN fails both tests.
            const float ta = mx[static_cast<size_t>(c) * sx] / fsx + 0.5f;
            const float tb = my[static_cast<size_t>(c) * sx] / fsy + 0.5f;
            if (ta > -1.0f && ta < fw && tb > -1.0f && tb < fh) {
                const int a = static_cast<int>(ta), b = static_cast<int>(tb);
                out[c] = src[static_cast<size_t>(b) * w + a];
            } else {
                out[c] = fill;
            }
        }
    }
    return 1;
}

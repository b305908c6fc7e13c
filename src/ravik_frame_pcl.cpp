// Point clouds from distance images, and the lens they are seen through. A pixel's value is
// the length of its line of sight (what a time-of-flight sensor measures); its point lies that
// far along the ray that the lens gives the pixel: the pinhole ray of the pixel's undistorted
// position. Through an ideal pinhole (the caller's camera, or an image the driver has already
// undistorted) that is the pixel's own position.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imgproc/rk_cmap.h"
#include "imgproc/rk_lens_model.h"
#include "imgproc/rk_pcl_kernel.h"
#include "imgproc/rk_ray_table.h"
#include "ravik/ravik_image.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

namespace {

// Distances at or beyond this (in the image's own unit) are not points.
constexpr float kMaxDistance = 60.0f;

// The driver's lens for this image size, read through the admitted call (a refused call, on a
// handle that is not open or is closing, has none); false (and a message) when the driver has
// none.
bool driver_lens(const rk_dev_call &call, int img_w, int img_h, const char *fn,
                 ravik_lens_param_t *out) {
    if (!call) return false;
    ravik_drv_t *drv = call.ll()->driver;
    if (!drv || !drv->op || !drv->op->lens_param_get) {
        rk_log(RK_ERR, "[%s] Cannot generate PCL: no lens parameter in driver.\n", fn);
        return false;
    }
    *out = ravik_lens_param_t{};
    return drv->op->lens_param_get(drv, out, img_w, img_h);
}

ravik_lens_param_t pinhole_of(const ravik_camera_param_t &cam) {
    ravik_lens_param_t l{};
    l.cx = cam.cx;
    l.cy = cam.cy;
    l.fx = cam.fx;
    l.fy = cam.fy;
    return l;
}

// The image must be non-empty and dist must hold all of it: nothing is read past the
// caller's buffer.
bool image_fits(const float *dist, int dist_len, int w, int h) {
    return dist && w > 0 && h > 0 && int64_t{w} * h <= dist_len;
}

struct Scan {
    float *pcl;
    int pcl_len;
    int stride;  // 3: x, y, z; 4: x, y, z, d
    bool pseudo_color;
    float scale;
};

// Points the caller's buffer has room for: point n takes indices stride*n ... stride*n +
// stride - 1, all below pcl_len.
int64_t room_for(const Scan &s) {
    return s.pcl_len > 0 ? s.pcl_len / s.stride : 0;
}

void put_point(const Scan &s, int n, double D, const rk_ray &r) {
    float *p = s.pcl + static_cast<size_t>(s.stride) * n;
    p[0] = static_cast<float>(D * r.x);
    p[1] = static_cast<float>(D * r.y);
    p[2] = static_cast<float>(D * r.z);
    if (s.stride == 4) {
        const float Df = static_cast<float>(D);
        p[3] =
            s.pseudo_color
                ? static_cast<float>(rk_cmap_get_color(&g_rk_cmap, rk_cmap_trunc_i32(Df * 1000.0f)))
                : Df;
    }
}

bool is_point(float d) {
    return d > 0.0f && d < kMaxDistance;
}

// Points of the lens's shared ray table: a distance times its pixel's ray. The vector kernels
// take whole steps first; the rest, and pseudo colours, go per pixel from where they stopped.
// Without a branch on the distance: a pixel that is no point writes into a spare point instead
// of the buffer.
int scan_table_xyz(const Scan &s, const float *dist, const rk_ray_table &t, rk_pcl_progress from) {
    const int64_t room = room_for(s);
    const int64_t pixels = int64_t{t.width} * t.height;
    const double scale = s.scale;
    float spare[3];
    int64_t n = from.points;
    for (int64_t i = from.pixel; i < pixels && n < room; ++i) {
        const float d = dist[i];
        const bool point = is_point(d);
        const double D = static_cast<double>(d) * scale;
        const rk_ray &r = t.rays[i];
        float *p = point ? s.pcl + 3 * static_cast<size_t>(n) : spare;
        p[0] = static_cast<float>(D * r.x);
        p[1] = static_cast<float>(D * r.y);
        p[2] = static_cast<float>(D * r.z);
        n += point;
    }
    return static_cast<int>(n);
}

int scan_table(const Scan &s, const float *dist, const rk_ray_table &t) {
    const int64_t pixels = int64_t{t.width} * t.height;
    rk_pcl_progress from{0, 0};
    if (!s.pseudo_color) {
        from =
            rk_pcl_scan_vector({s.pcl, room_for(s), s.stride, s.scale}, dist, t.rays.get(), pixels);
    }
    if (s.stride == 3) return scan_table_xyz(s, dist, t, from);
    const int64_t room = room_for(s);
    const double scale = s.scale;
    int n = static_cast<int>(from.points);
    for (int64_t i = from.pixel; i < pixels && n < room; ++i) {
        const float d = dist[i];
        if (!is_point(d)) continue;
        put_point(s, n++, static_cast<double>(d) * scale, t.rays[i]);
    }
    return n;
}

// The same points with each pixel's ray computed on the spot (images too large for a table).
int scan_direct(const Scan &s, const float *dist, int w, int h, const ravik_lens_param_t &lens) {
    const int64_t room = room_for(s);
    const bool distorts = rk_lens_distorts(lens);
    int n = 0;
    for (int y = 0; y < h; ++y) {
        const float *row = dist + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            if (n >= room) return n;
            const float d = row[x];
            if (!is_point(d)) continue;
            const double D = static_cast<double>(d) * s.scale;
            put_point(s, n++, D, rk_line_of_sight(lens, distorts, x, y));
        }
    }
    return n;
}

int scan_points(const Scan &s, const float *dist, int w, int h, const ravik_lens_param_t &lens) {
    if (room_for(s) == 0) return 0;
    if (const auto table = rk_ray_table_get(lens, w, h)) return scan_table(s, dist, *table);
    return scan_direct(s, dist, w, h, lens);
}

int pcl_scan(ravik_dev_t *dev, const Scan &s, const float *dist, int dist_len, int img_w, int img_h,
             const ravik_camera_param_t *cam, const char *fn) {
    if (!dev) return 0;
    if (!s.pcl || !image_fits(dist, dist_len, img_w, img_h)) return 0;
    // Counts as a call on the device while it reads the driver's lens.
    rk_dev_call call(dev);
    ravik_lens_param_t lens{};
    Scan scan = s;
    if (cam) {
        lens = pinhole_of(*cam);
        scan.scale = cam->scale;
    } else if (!driver_lens(call, img_w, img_h, fn, &lens)) {
        return 0;
    }
    if (!(lens.fx != 0 && lens.fy != 0)) return 0;
    return scan_points(scan, dist, img_w, img_h, lens);
}

}  // namespace

extern "C" {

RAVIK_API int ravik_frame_get_pcl(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                  int dist_len, int img_w, int img_h,
                                  const ravik_camera_param_t *cam) {
    return pcl_scan(dev, {pcl, pcl_len, 3, false, 1.0f}, dist, dist_len, img_w, img_h, cam,
                    "ravik_frame_get_pcl");
}

RAVIK_API int ravik_frame_get_pcl_xyzd(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                       int dist_len, int img_w, int img_h, uint8_t pseudo_color,
                                       const ravik_camera_param_t *cam) {
    return pcl_scan(dev, {pcl, pcl_len, 4, pseudo_color != 0, 1.0f}, dist, dist_len, img_w, img_h,
                    cam, "ravik_frame_get_pcl_xyzd");
}

RAVIK_API int ravik_depth_to_pcl(float *pcl, int pcl_len, const float *dist, int rows, int cols,
                                 const ravik_camera_param_t *cam) {
    // No length travels with the image: rows x cols values are the caller's to provide.
    if (!cam || !pcl || !dist || rows <= 0 || cols <= 0) return 0;
    if (!(cam->fx != 0 && cam->fy != 0)) return 0;
    return scan_points({pcl, pcl_len, 3, false, 1.0f}, dist, cols, rows, pinhole_of(*cam));
}

RAVIK_API int ravik_depth_to_pcl_lens(float *pcl, int pcl_len, const float *dist, int rows,
                                      int cols, const ravik_lens_param_t *lens) {
    if (!lens || !pcl || !dist || rows <= 0 || cols <= 0) return 0;
    if (!(lens->fx != 0 && lens->fy != 0)) return 0;
    return scan_points({pcl, pcl_len, 3, false, 1.0f}, dist, cols, rows, *lens);
}

RAVIK_API bool ravik_frame_get_intrinsics(ravik_dev_t *dev, int img_w, int img_h,
                                          ravik_lens_param_t *lens) {
    if (!dev || !lens || img_w <= 0 || img_h <= 0) return false;
    rk_dev_call call(dev);
    if (!call) return false;
    ravik_lens_param_t l{};
    if (!driver_lens(call, img_w, img_h, "ravik_frame_get_intrinsics", &l)) return false;
    *lens = l;
    return true;
}

}  // extern "C"

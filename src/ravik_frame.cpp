// Frame accessors (raw frame to distance or gray image through the chip driver) and point
// clouds from distance images.
#include <cassert>
#include <climits>
#include <cmath>
#include <cstddef>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik_image.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

namespace {

// Fixed correction of every coordinate, in metres per pixel (or focal length) of offset.
constexpr double kCentreOffset = 20e-6;
// Distances at or beyond this (in the image's own unit) are not points.
constexpr float kMaxDistance = 60.0f;

int _ravik_frame_get_float32(ravik_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                             int src_len, const ravik_frame_info_t *finfo, int kind) {
    static const char *const fn = "_ravik_frame_get_float32";
    rk_dev_call call(dev);
    if (!call || !dst || dst_len < 0 || !src || src_len < 0) {
        rk_log(RK_DBG, "[%s] Wrong params\n", fn);
        return 0;
    }
    ravik_ll_dev_t *h_dev = call.ll();
    const ravik_frame_info_t *info = finfo ? finfo : &h_dev->frame_info;
    if (info->frame_size > static_cast<uint32_t>(src_len)) {
        rk_log(RK_ERR, "[%s] raw frame length too small: datalen=%d, frlen=%d\n", fn, src_len,
               static_cast<int>(info->frame_size));
        return 0;
    }
    // An open device always has its driver; the check keeps a release build from crashing.
    assert(h_dev->driver && h_dev->driver->op);
    if (!h_dev->driver || !h_dev->driver->op) return 0;
    ravik_drv_t *drv = h_dev->driver;
    const int capacity = (dst_len > INT_MAX / 4 ? INT_MAX / 4 : dst_len) * 4;
    const int res = drv->op->frame_decode
                        ? drv->op->frame_decode(drv, dst, capacity, kind, src, src_len, info)
                        : -1;
    if (res < 0) {
        rk_log(RK_ERR, "[%s] raw frame decode to %d failed: %d\n", fn, kind, res);
        return 0;
    }
    // A driver's count beyond the destination cannot be floats written.
    const int floats = static_cast<int>(static_cast<unsigned>(res) >> 2);
    return floats < dst_len ? floats : dst_len;
}

struct cam_t {
    double cx, cy, fx, fy;
    float scale;
};

// Camera of a point cloud: the caller's, or the lens of the admitted call's driver for this
// image size (none when the call was refused).
bool pcl_camera(const rk_dev_call &call, int img_w, int img_h, const ravik_camera_param_t *cam,
                const char *fn, cam_t *out) {
    if (cam) {
        *out = {cam->cx, cam->cy, cam->fx, cam->fy, cam->scale};
        return true;
    }
    if (!call) return false;
    ravik_drv_t *drv = call.ll()->driver;
    if (!drv || !drv->op || !drv->op->lens_param_get) {
        rk_log(RK_ERR, "[%s] Cannot generate PCL: no lens parameter in driver.\n", fn);
        return false;
    }
    ravik_lens_param_t lens{};
    if (!drv->op->lens_param_get(drv, &lens, img_w, img_h)) return false;
    *out = {lens.cx, lens.cy, lens.fx, lens.fy, 1.0f};
    return true;
}

// The image must be non-empty and dist must hold all of it: nothing is read past the
// caller's buffer.
bool image_fits(const float *dist, int dist_len, int w, int h) {
    return dist && w > 0 && h > 0 && int64_t{w} * h <= dist_len;
}

int pcl_scan(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist, int dist_len, int img_w,
             int img_h, int stride, bool pseudo_color, const ravik_camera_param_t *cam,
             const char *fn) {
    if (!dev) return 0;
    if (!pcl || !image_fits(dist, dist_len, img_w, img_h)) return 0;
    // Counts as a call on the device while it reads the driver's lens.
    rk_dev_call call(dev);
    cam_t c;
    if (!pcl_camera(call, img_w, img_h, cam, fn, &c)) return 0;
    int n = 0;
    for (int y = 0; y < img_h; ++y) {
        const float *row = dist + static_cast<size_t>(y) * img_w;
        const float dy = static_cast<float>(y - c.cy);
        const float sy = static_cast<float>(c.fy * c.fy + static_cast<double>(dy) * dy);
        for (int x = 0; x < img_w; ++x) {
            // Room for one more point: indices stride*n .. stride*n + stride - 1 < pcl_len.
            if (int64_t{stride} * n + stride - 1 >= pcl_len) return n;
            const float d = row[x];
            if (!(d > 0.0f && d < kMaxDistance)) continue;
            const float D = d * c.scale;
            const float dx = static_cast<float>(x - c.cx);
            const float sx = static_cast<float>(c.fx * c.fx + static_cast<double>(dx) * dx);
            const double rx = std::sqrt(static_cast<double>(sx));
            float *p = pcl + static_cast<size_t>(stride) * n;
            p[0] = static_cast<float>(D * dx / rx - dx * kCentreOffset);
            p[1] = static_cast<float>(D * dy / std::sqrt(static_cast<double>(sy)) -
                                      dy * kCentreOffset);
            // Depth follows the horizontal terms only.
            p[2] = static_cast<float>(D * c.fx / rx - c.fx * kCentreOffset);
            if (stride == 4) {
                p[3] = pseudo_color ? static_cast<float>(rk_cmap_get_color(
                                          &g_rk_cmap, rk_cmap_trunc_i32(D * 1000.0f)))
                                    : D;
            }
            ++n;
        }
    }
    return n;
}

}  // namespace

extern "C" {

RAVIK_API int ravik_frame_get_distance(ravik_dev_t *dev, float *dst, int dst_len,
                                       const uint8_t *src, int src_len,
                                       const ravik_frame_info_t *finfo) {
    return _ravik_frame_get_float32(dev, dst, dst_len, src, src_len, finfo, RK_DRV_OUT_DISTANCE);
}

RAVIK_API int ravik_frame_get_gray(ravik_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                   int src_len, const ravik_frame_info_t *finfo) {
    return _ravik_frame_get_float32(dev, dst, dst_len, src, src_len, finfo, RK_DRV_OUT_GRAY);
}

RAVIK_API int ravik_raw2dist(float *dst, int dst_len, const uint8_t *src, int src_len) {
    ravik_dev_t *dev = g_dev;
    if (!dev) return 0;
    return _ravik_frame_get_float32(dev, dst, dst_len, src, src_len, nullptr, RK_DRV_OUT_DISTANCE);
}

RAVIK_API int ravik_raw2gray(float *dst, int dst_len, const uint8_t *src, int src_len) {
    ravik_dev_t *dev = g_dev;
    if (!dev) return 0;
    return _ravik_frame_get_float32(dev, dst, dst_len, src, src_len, nullptr, RK_DRV_OUT_GRAY);
}

RAVIK_API int ravik_frame_get_pcl(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                  int dist_len, int img_w, int img_h,
                                  const ravik_camera_param_t *cam) {
    return pcl_scan(dev, pcl, pcl_len, dist, dist_len, img_w, img_h, 3, false, cam,
                    "ravik_frame_get_pcl");
}

RAVIK_API int ravik_frame_get_pcl_xyzd(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                       int dist_len, int img_w, int img_h, uint8_t pseudo_color,
                                       const ravik_camera_param_t *cam) {
    return pcl_scan(dev, pcl, pcl_len, dist, dist_len, img_w, img_h, 4, pseudo_color != 0, cam,
                    "ravik_frame_get_pcl_xyzd");
}

RAVIK_API int ravik_depth_to_pcl(float *pcl, int pcl_len, const float *dist, int rows, int cols,
                                 const ravik_camera_param_t *cam) {
    // No length travels with the image: rows x cols values are the caller's to provide.
    if (!cam || !pcl || !dist || rows <= 0 || cols <= 0) return 0;
    const double cx = cam->cx, cy = cam->cy, fx = cam->fx, fy = cam->fy;
    int n = 0;
    for (int y = 0; y < rows; ++y) {
        const float *row = dist + static_cast<size_t>(y) * cols;
        const double dy = y - cy;
        const double ry = std::sqrt(fy * fy + dy * dy);
        for (int x = 0; x < cols; ++x) {
            // Once the buffer is full no later pixel can fit either.
            if (int64_t{3} * n + 2 >= pcl_len) return n;
            const double d = row[x];
            if (!(d > 0.0 && d < kMaxDistance)) continue;
            const double dx = x - cx;
            const double rx = std::sqrt(fx * fx + dx * dx);
            float *p = pcl + static_cast<size_t>(3) * n;
            p[0] = static_cast<float>(d * dx / rx - dx * kCentreOffset);
            p[1] = static_cast<float>(d * dy / ry - dy * kCentreOffset);
            p[2] = static_cast<float>(d * fx / rx - fx * kCentreOffset);
            ++n;
        }
    }
    return n;
}

}  // extern "C"

// Frame accessors: raw frame to distance or gray image through the chip driver.
#include <cassert>
#include <climits>
#include <cstddef>

#include "ravik/ravik_image.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

namespace {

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

// Works on the global device and its current frame info; returns 0 while no device is set.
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

}  // extern "C"

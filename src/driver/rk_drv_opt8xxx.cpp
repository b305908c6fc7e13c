// Driver for the TI OPT8241: the camera already computed phase and amplitude per pixel, so
// decoding only rescales the two 12-bit halves of each 32-bit pixel word.
#include <climits>
#include <cstdint>

#include "rk_drv.h"
#include "rk_le.h"
#include "rk_stream.h"

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint8_t kPixelBytes = 4;
// Unambiguous range of the 48 MHz modulation, c / (2 x 48 MHz), in metres.
constexpr double kRangeM = 3.122838;
constexpr double kFullScale = 4096.0;

bool opt8xxx_init(ravik_drv_t *drv, ravik_dev_t *dev) {
    if (drv) drv->dev = dev;
    return true;
}

void opt8xxx_uninit(ravik_drv_t *) {}

bool opt8xxx_frame_get_info(ravik_drv_t *, ravik_frame_info_t *info,
                            const rk_stream_finfo_t *finfo) {
    if (!info || !finfo) return false;
    info->frame_size = finfo->frame_size;
    info->frame_format = finfo->frame_format;
    info->frame_idx = finfo->frame_idx;
    info->width = kWidth;
    info->height = kHeight;
    info->pixel_bytes = kPixelBytes;
    info->reserved0 = 0;
    info->reserved1 = 0;
    return true;
}

// Only whole pixel words inside src_len are decoded, and at most dst_bytes / 4 of them. The
// result is the bytes written, not the size of the image the record describes: a short raw
// frame or destination would otherwise be reported as filled.
int opt8xxx_frame_decode(ravik_drv_t *, float *dst, int dst_bytes, int kind, const uint8_t *src,
                         int src_len, const ravik_frame_info_t *info) {
    if (!info) return -1;
    const uint64_t image_bytes = uint64_t{info->width} * info->height * kPixelBytes;
    if (image_bytes > INT_MAX) return -1;

    int written = 0;
    if (dst && src && dst_bytes > 0 && src_len > 0) {
        const int n = dst_bytes / 4;
        const int words = src_len / 4;
        const int count = n < words ? n : words;
        if (kind == RK_DRV_OUT_DISTANCE || kind == RK_DRV_OUT_GRAY) written = count;
        if (kind == RK_DRV_OUT_DISTANCE) {
            for (int p = 0; p < count; ++p) {
                const uint8_t *w = src + 4 * p;
                const uint32_t phase = rk_load_le16(w + 2) & 0x0FFFu;
                dst[p] = static_cast<float>(phase / kFullScale * kRangeM);
            }
        } else if (kind == RK_DRV_OUT_GRAY) {
            for (int p = 0; p < count; ++p) {
                const uint8_t *w = src + 4 * p;
                const uint32_t amp = rk_load_le16(w) & 0x0FFFu;
                dst[p] = static_cast<float>(amp / kFullScale);
            }
        }
    }
    return written * 4;
}

int opt8xxx_use_case_get_count(ravik_drv_t *) {
    return 0;
}

bool opt8xxx_use_case_get_info(ravik_drv_t *, ravik_use_case_info_t *, int) {
    return false;
}

// The OPT8241 keeps no calibration files, so the presence test never asks for the package.
int opt8xxx_calib_load(ravik_drv_t *, void *, int len, int) {
    return len;
}

int opt8xxx_calib_save(ravik_drv_t *, void *, int len, int) {
    return len;
}

bool opt8xxx_calib_apply(ravik_drv_t *) {
    return true;
}

uint32_t opt8xxx_frame_bytes_max(ravik_drv_t *) {
    return kWidth * kHeight * kPixelBytes;
}

}  // namespace

extern const ravik_drv_op_t g_ravik_driver_op_ti = {
    .init = opt8xxx_init,
    .uninit = opt8xxx_uninit,
    .frame_get_info = opt8xxx_frame_get_info,
    .frame_decode = opt8xxx_frame_decode,
    .lens_param_get = nullptr,
    .use_case_get_count = opt8xxx_use_case_get_count,
    .use_case_get_info = opt8xxx_use_case_get_info,
    .reserved = nullptr,
    .calib_load = opt8xxx_calib_load,
    .calib_save = opt8xxx_calib_save,
    .calib_apply = opt8xxx_calib_apply,
    .filter_enable = nullptr,
    .filter_disable = nullptr,
    .frame_bytes_max = opt8xxx_frame_bytes_max,
    .lib_end = nullptr,
    .threads_cfg = nullptr,
    .frame_ready = nullptr,
    .frame_get_meta = nullptr,
};

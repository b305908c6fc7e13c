// Chip driver interface: a table of operations chosen by the product string's chip code.
#pragma once

#include "ravik/ravik_types.h"

struct rk_stream_finfo_t;
struct ravik_drv_t;
struct ravik_ll_dev;
typedef ravik_ll_dev ravik_ll_dev_t;

struct ravik_drv_op_t {
    bool (*init)(ravik_drv_t *drv, ravik_dev_t *dev);
    void (*uninit)(ravik_drv_t *drv);
    bool (*frame_get_info)(ravik_drv_t *drv, ravik_frame_info_t *info,
                           const rk_stream_finfo_t *finfo);
    // Bytes written to dst (>= 0) or a negative code; kind 1 distance (m), 2 gray.
    int (*frame_decode)(ravik_drv_t *drv, float *dst, int dst_bytes, int kind, const uint8_t *src,
                        int src_len, const ravik_frame_info_t *info);
    bool (*lens_param_get)(ravik_drv_t *drv, ravik_lens_param_t *lens, int width, int height);
    int (*use_case_get_count)(ravik_drv_t *drv);
    bool (*use_case_get_info)(ravik_drv_t *drv, ravik_use_case_info_t *info, int idx);
    void *reserved;
    int (*calib_load)(ravik_drv_t *drv, void *data, int len, int mode);
    // Negative when the driver's calibration files are missing.
    int (*calib_save)(ravik_drv_t *drv, void *data, int len, int mode);
    bool (*calib_apply)(ravik_drv_t *drv);
    bool (*filter_enable)(ravik_drv_t *drv, uint32_t id, void *arg, uint32_t size);
    bool (*filter_disable)(ravik_drv_t *drv, uint32_t id);
    // The largest frame the camera sends, in bytes; frames announced larger are refused.
    uint32_t (*frame_bytes_max)(ravik_drv_t *drv);
    // Library-wide, for every device of the driver: the library ends (threads the driver keeps
    // for all its devices are joined); none when the driver keeps nothing.
    void (*lib_end)(void);
    // Library-wide: threads that decoding one frame may use (ravik_calc_threads_cfg); 0 asks,
    // a count out of range gives -1. None when the driver decodes on the caller's thread only.
    int (*threads_cfg)(int threads);
    // A frame of the device's capture is complete and waits to be fetched; runs on the device's
    // USB event thread and must return at once (a driver that decodes on threads wakes them
    // here, so that they are ready when the frame's decode starts). None when not needed.
    void (*frame_ready)(ravik_drv_t *drv);
    // What the driver knows of a delivered frame beyond its record: the descriptor's temperature
    // words (how many, raw, and in degrees Celsius where the chip's conversion is known) and the
    // chip settings in force; it leaves the rest of meta as it is. None: the capture engine
    // reports the four words raw.
    void (*frame_get_meta)(ravik_drv_t *drv, const rk_stream_finfo_t *finfo,
                           ravik_frame_meta_t *meta);
};

struct ravik_drv_t {
    const char *name;
    const char *chip_code;
    const ravik_drv_op_t *op;
    ravik_dev_t *dev;
    void *priv;
    const char *chip_name;  // the sensor chip the code names: "OPT8241", "EPC660", "EPC635"
};

enum { RK_DRV_OUT_DISTANCE = 1, RK_DRV_OUT_GRAY = 2 };

// The registry, searched in order; library-wide, one open device per record at a time.
#define RK_DRV_COUNT 3
extern ravik_drv_t g_ravik_drivers[RK_DRV_COUNT];

// The library-wide hooks of every driver kind in the registry, each kind once.
void rk_drv_lib_end();
// The count in force after the drivers that decode on threads took `threads` (1 when none
// does), or -1 when one refused it.
int rk_drv_threads_cfg(int threads);

// Driver whose chip code equals the middle field of the handle's product string, or none.
ravik_drv_t *ravik_drv_find(ravik_dev_t *dev);
// Gives the device its own copy of the registry's record `found` (no device, no private state
// yet), so that two cameras of one chip code never share a driver's state; ll->driver points
// at it. None when memory is short. The record goes with the device's private record.
ravik_drv_t *rk_drv_bind(ravik_ll_dev_t *ll, const ravik_drv_t *found);

extern const ravik_drv_op_t g_ravik_driver_op_ti;
extern const ravik_drv_op_t g_ravik_driver_op_epc;

/* Device listing, open, close, reset, register and parameter access, capture, filters. */
#ifndef RAVIK_DEV_H
#define RAVIK_DEV_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

RAVIK_API int ravik_dev_list(ravik_dev_t *dev_list, int dev_list_num);
RAVIK_API ravik_dev_t *ravik_dev_open(ravik_dev_t *dev);
RAVIK_API ravik_dev_t *ravik_dev_open_by_fd(int fd);
/* Closes the device; safe while other threads are inside calls on the same handle. New calls
 * are refused from the start; a command or transfer in flight is cancelled, a waiting fetch or
 * wait returns, and each of those calls returns its failure (false, -1, or the frames it got).
 * Nothing is released while a call still runs; after 3 s the close logs "api wait timeout"
 * and goes on waiting only for a frame-ready callback that has not returned. Called from inside
 * a frame-ready or error callback of the same device, it logs an error and closes nothing (it
 * would wait for itself): close the device after the fetch or wait returns. For an EPC camera
 * the close ends its depth pipeline (settings, filter history, calibration in memory); other
 * cameras keep theirs, and the camera opened again starts from its calibration files. */
RAVIK_API void ravik_dev_close(ravik_dev_t *dev);
/* Target 3 (USB interface reset) stops a running capture first, then reconnects; calls on
 * other threads that were talking to the camera meanwhile fail. */
RAVIK_API bool ravik_dev_reset(ravik_dev_t *dev, uint32_t target);

RAVIK_API bool ravik_reg_batch_write(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                     const uint32_t *reg_val, uint16_t reg_num);
RAVIK_API bool ravik_reg_batch_read(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                    uint32_t *reg_val, uint16_t reg_num);
RAVIK_API bool ravik_param_batch_set(ravik_dev_t *dev, const ravik_param_item_t *items, int count);
RAVIK_API bool ravik_param_batch_get(ravik_dev_t *dev, ravik_param_item_t *items, int count);

/* Frames the library keeps ready: size / 307200. Their bytes are capped too, at 4 x size (the
 * newest frame is always kept); the oldest frames are dropped beyond either limit. */
RAVIK_API bool ravik_cap_set_frame_buffer(ravik_dev_t *dev, void *buf, uint32_t size);
RAVIK_API bool ravik_cap_get_frame_buffer(ravik_dev_t *dev, void **buf_out, uint32_t *size_out);
RAVIK_API void ravik_cap_set_callback_on_frame_ready(ravik_dev_t *dev, ravik_cap_frdy_cb cb);
RAVIK_API void ravik_cap_set_callback_on_error(ravik_dev_t *dev, ravik_cap_err_cb cb);
RAVIK_API bool ravik_cap_is_ongoing(ravik_dev_t *dev);
RAVIK_API bool ravik_cap_start(ravik_dev_t *dev);
RAVIK_API bool ravik_cap_stop(ravik_dev_t *dev);
/* How long the camera may send nothing before a running capture ends with
 * RAVIK_ERR_CAP_TIMEOUT: silence_ms milliseconds (30000 until set; 0: never). Transfer
 * time-outs alone end no capture; any byte from the camera restarts the count. Takes effect at
 * once, also during a capture; any thread. False when the device is not open. */
RAVIK_API bool ravik_cap_set_timeout(ravik_dev_t *dev, uint32_t silence_ms);
/* Frames taken (0..frame_num), or a negative code: -1 wrong arguments, -2 not capturing (a
 * stopped capture hands out no frame; what was left is dropped at the next start), or a
 * capture error (RAVIK_ERR_CAP_*). A capture error is returned once, after the frames that
 * arrived before it have been taken (with an error callback, the callback gets it as well).
 * Handing it out stops the capture: ravik_cap_is_ongoing turns false, later fetches return -2
 * until the next start, and ravik_cap_stop asks the camera again if it did not confirm. */
RAVIK_API int ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf,
                                   uint32_t buf_len, ravik_frame_info_t *finfo);
RAVIK_API int ravik_cap_get_frame(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo);
RAVIK_API bool ravik_cap_snapshot(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo);
RAVIK_API bool ravik_cap_wait(ravik_dev_t *dev, int32_t timeout_msec);

/* Filters are the chip driver's own; 1 or 0 as the driver answers, -1 without a driver. */
RAVIK_API int ravik_filter_enable(ravik_dev_t *dev, uint32_t filter_id, void *arg,
                                  uint32_t arg_size);
RAVIK_API int ravik_filter_disable(ravik_dev_t *dev, uint32_t filter_id);

#ifdef __cplusplus
}
#endif

#endif

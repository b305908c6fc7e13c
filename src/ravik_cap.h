// Capture engine internals shared with device open and close.
#pragma once

#include <cstdint>

#include "ravik/ravik_types.h"
#include "rk_ll_dev.h"

// Allocates the 32 transfers and their receive buffers; false (after "[%s] malloc failed!\n")
// when one cannot be had. What was allocated stays for rk_cap_ring_free.
bool rk_cap_ring_alloc(ravik_ll_dev_t *ll, const char *fn);
void rk_cap_ring_free(ravik_ll_dev_t *ll);

// The stop of a running capture without touching the handle's busy flag (close uses it while
// another thread may still be inside a call). True when the camera confirmed the stop.
bool rk_cap_stop_running(ravik_dev_t *dev);

// Frame buffer size and callbacks without the busy flag, for steps inside other calls.
bool rk_cap_set_frame_buffer(ravik_dev_t *dev, uint32_t size);
void rk_cap_set_frdy_cb(ravik_dev_t *dev, ravik_cap_frdy_cb cb);
void rk_cap_set_err_cb(ravik_dev_t *dev, ravik_cap_err_cb cb);

// The fetch routine: frames taken (0..frame_num) or a negative code.
int _ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf, uint32_t buf_len,
                          ravik_frame_info_t *finfo_out, int64_t timeout_msec);

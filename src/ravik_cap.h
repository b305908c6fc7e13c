// Capture engine internals shared with device open, close and reset.
#pragma once

#include <cstdint>

#include "ravik/ravik_types.h"
#include "rk_ll_dev.h"

// Silence of the camera that ends a capture unless ravik_cap_set_timeout says otherwise.
#define RAVIK_CAP_SILENCE_DEFAULT_MS 30000u

// A fetch call's wish list, published in the record's get_req while the call runs.
struct ravik_frame_req_t {
    uint32_t frame_num;
    uint32_t remaining;
    uint8_t *buf;
    uint32_t buf_len;
    ravik_frame_info_t *finfo_out;
};

// The stop of a running capture without a call guard (close and reset use it while another
// thread may still be inside a call). True when the camera confirmed the stop.
bool rk_cap_stop_running(ravik_dev_t *dev);
// The same in two halves, for a close: halt (no resubmission, the ring cancelled, waiters
// woken), then, once nothing else runs on the device, the stop command and the ring at rest.
void rk_cap_halt(ravik_dev_t *dev);
bool rk_cap_finish_stop(ravik_dev_t *dev);

// Frame buffer size and callbacks without a call guard, for steps inside other calls.
bool rk_cap_set_frame_buffer(ravik_dev_t *dev, uint32_t size);
void rk_cap_set_frdy_cb(ravik_dev_t *dev, ravik_cap_frdy_cb cb);
// Largest frame the next capture takes (0: what the driver describes).
void rk_cap_set_frame_limit(ravik_dev_t *dev, uint32_t bytes);
void rk_cap_set_err_cb(ravik_dev_t *dev, ravik_cap_err_cb cb);

// The fetch routine: frames taken (0..frame_num) or a negative code.
int _ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf, uint32_t buf_len,
                          ravik_frame_info_t *finfo_out, int64_t timeout_msec);

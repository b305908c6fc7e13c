// Metadata of the frames a device delivered: a short history per device that
// ravik_frame_get_meta searches, so that it answers inside a frame callback and after a fetch.
#pragma once

#include <cstdint>
#include <mutex>

#include "ravik/ravik_types.h"

// Named only: the device's record holds this log without seeing the driver or the framer.
struct ravik_drv_t;
struct rk_stream_finfo_t;
struct rk_stream_fmeta_t;

// Delivered frames remembered per device; older ones are forgotten.
#define RK_FRAME_META_HISTORY 64

struct rk_frame_meta_log_t {
    // Guards everything below: the fetching thread writes, any thread reads.
    std::mutex mu;
    ravik_frame_meta_t entries[RK_FRAME_META_HISTORY];
    uint32_t next;   // slot of the next entry
    uint32_t count;  // entries held, up to RK_FRAME_META_HISTORY
    // Frames taken from the framer with nowhere to go since the last delivered frame: the next
    // one delivered counts them (and what they counted themselves).
    uint32_t carry_dropped;
    uint32_t carry_discarded;
};

// A capture starts: the frames of earlier captures are forgotten.
void rk_frame_meta_reset(rk_frame_meta_log_t *log);
// A frame the capture engine took from the framer: remembered when it was delivered (to a
// fetch or the frame callback), else counted as discarded for the next delivered frame. The
// driver adds what it knows (temperatures, chip settings).
void rk_frame_meta_note(rk_frame_meta_log_t *log, ravik_drv_t *drv, const rk_stream_finfo_t &fi,
                        const rk_stream_fmeta_t &fm, bool delivered);
// The newest remembered frame with this index.
bool rk_frame_meta_find(rk_frame_meta_log_t *log, uint16_t frame_idx, ravik_frame_meta_t *out);
// Copies the whole fields of m that fit out->struct_size and sets it to the bytes copied; false
// (nothing copied) when it is below the fields through frame_counter.
bool rk_frame_meta_copy_out(const ravik_frame_meta_t &m, ravik_frame_meta_t *out);

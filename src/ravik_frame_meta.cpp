// Frame metadata: the per-device history of delivered frames and ravik_frame_get_meta.
#include "ravik_frame_meta.h"

#include <cstddef>
#include <cstring>

#include "ravik/ravik_dev.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_stream.h"

namespace {

// Where each field of ravik_frame_meta_t ends: a caller's smaller record gets the whole fields
// that fit.
constexpr size_t kFieldEnds[] = {
    offsetof(ravik_frame_meta_t, frame_counter) + sizeof(uint64_t),
    offsetof(ravik_frame_meta_t, first_byte_mono_ns) + sizeof(int64_t),
    offsetof(ravik_frame_meta_t, last_byte_mono_ns) + sizeof(int64_t),
    offsetof(ravik_frame_meta_t, first_byte_wall_ns) + sizeof(int64_t),
    offsetof(ravik_frame_meta_t, last_byte_wall_ns) + sizeof(int64_t),
    offsetof(ravik_frame_meta_t, dropped_before) + sizeof(uint32_t),
    offsetof(ravik_frame_meta_t, discarded_before) + sizeof(uint32_t),
    offsetof(ravik_frame_meta_t, temp_count) + sizeof(uint8_t),
    offsetof(ravik_frame_meta_t, temp_in_celsius) + sizeof(uint8_t),
    offsetof(ravik_frame_meta_t, temp_raw) + sizeof(uint16_t[4]),
    offsetof(ravik_frame_meta_t, temp_c) + sizeof(float[4]),
    offsetof(ravik_frame_meta_t, integration_time_us) + sizeof(uint32_t),
    offsetof(ravik_frame_meta_t, modulation_khz) + sizeof(uint32_t),
    sizeof(ravik_frame_meta_t),
};

// The framer's view of a frame; the header's four words raw until the driver says more.
ravik_frame_meta_t record_of(const rk_stream_finfo_t &fi, const rk_stream_fmeta_t &fm) {
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    m.frame_format = fi.frame_format;
    m.frame_idx = fi.frame_idx;
    m.frame_counter = fm.counter;
    m.first_byte_mono_ns = fm.first_byte.mono_ns;
    m.last_byte_mono_ns = fm.last_byte.mono_ns;
    m.first_byte_wall_ns = fm.first_byte.wall_ns;
    m.last_byte_wall_ns = fm.last_byte.wall_ns;
    m.dropped_before = fm.dropped_before;
    m.discarded_before = fm.discarded_before;
    m.temp_count = 4;
    std::memcpy(m.temp_raw, fi.sensor, sizeof m.temp_raw);
    return m;
}

}  // namespace

void rk_frame_meta_reset(rk_frame_meta_log_t *log) {
    std::lock_guard<std::mutex> lk(log->mu);
    log->next = log->count = 0;
    log->carry_dropped = log->carry_discarded = 0;
}

void rk_frame_meta_note(rk_frame_meta_log_t *log, ravik_drv_t *drv, const rk_stream_finfo_t &fi,
                        const rk_stream_fmeta_t &fm, bool delivered) {
    if (!delivered) {
        std::lock_guard<std::mutex> lk(log->mu);
        log->carry_dropped += fm.dropped_before;
        log->carry_discarded += fm.discarded_before + 1;
        return;
    }
    ravik_frame_meta_t m = record_of(fi, fm);
    // Outside the history's lock: the driver may wait for a decode of the same camera.
    if (drv && drv->op && drv->op->frame_get_meta) drv->op->frame_get_meta(drv, &fi, &m);
    std::lock_guard<std::mutex> lk(log->mu);
    m.dropped_before += log->carry_dropped;
    m.discarded_before += log->carry_discarded;
    log->carry_dropped = log->carry_discarded = 0;
    log->entries[log->next] = m;
    log->next = (log->next + 1) % RK_FRAME_META_HISTORY;
    if (log->count < RK_FRAME_META_HISTORY) ++log->count;
}

bool rk_frame_meta_find(rk_frame_meta_log_t *log, uint16_t frame_idx, ravik_frame_meta_t *out) {
    std::lock_guard<std::mutex> lk(log->mu);
    for (uint32_t k = 1; k <= log->count; ++k) {
        const ravik_frame_meta_t &m =
            log->entries[(log->next + RK_FRAME_META_HISTORY - k) % RK_FRAME_META_HISTORY];
        if (m.frame_idx == frame_idx) {
            *out = m;
            return true;
        }
    }
    return false;
}

bool rk_frame_meta_copy_out(const ravik_frame_meta_t &m, ravik_frame_meta_t *out) {
    size_t fits = 0;
    for (size_t end : kFieldEnds)
        if (end <= out->struct_size) fits = end;
    if (fits == 0) return false;
    const uint32_t size = static_cast<uint32_t>(fits);
    std::memcpy(out, &m, fits);
    out->struct_size = size;
    return true;
}

extern "C" RAVIK_API bool ravik_frame_get_meta(ravik_dev_t *dev, const ravik_frame_info_t *info,
                                               ravik_frame_meta_t *meta) {
    if (!info || !meta || meta->struct_size < kFieldEnds[0]) return false;
    rk_dev_call call(dev);
    if (!call) return false;
    ravik_frame_meta_t m{};
    if (!rk_frame_meta_find(&call.ll()->meta_log, info->frame_idx, &m)) return false;
    return rk_frame_meta_copy_out(m, meta);
}

// Capture engine: the ring of bulk transfers, its completion handler on the USB event thread,
// and the fetch, wait and stop calls of the application threads.
#include "ravik_cap.h"

#include <libusb.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ravik/ravik_dev.h"
#include "ravik/ravik_lib.h"
#include "ravik_cap_ring.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_log.h"
#include "rk_stream.h"
#include "rk_time.h"

namespace {

// A resubmitted transfer goes to the back of the ring: the 31 ahead of it must fill before it
// can receive a byte. Its time-out covers them at the pace of the staggered start (500 ms a
// transfer), so that in a silence the ring still times out one transfer every 500 ms.
constexpr uint32_t kResubmitTimeoutMs = 500 * RAVIK_CAP_RING_SIZE;
// A time-out after this long without a byte says that the camera has paused: a payload that
// ended with the last bytes borrowed nothing from a next header.
constexpr int64_t kPauseMs = 500;
// Fixed for compatibility: the frame-ready path's buffer size applications have relied on.
constexpr size_t kCbBufLen = 6220800;
// Fixed for compatibility: how long a snapshot waits for its frame.
constexpr int64_t kSnapshotWaitMs = 2100;
// The ready list may hold this many times the frame buffer the application set, in bytes.
constexpr uint32_t kReadyBytesPerBuffer = 4;

// The result is an absolute time on the monotonic clock, so the condition variable that waits on
// it must use that clock too. For a non-negative ms one carry is enough: 2100 ms added at
// 950000000 ns gives 1050000000 ns, which becomes 2 + 1 seconds and 50000000 ns.
timespec deadline_after(int64_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

uint32_t frames_ready(ravik_ll_dev_t *ll) {
    rk_stream_state_t st{};
    rk_stream_get_state(ll->stream, &st);
    return st.frames_ready;
}

// Size of the oldest ready frame; 0 when none is ready.
uint32_t next_frame_size(ravik_ll_dev_t *ll) {
    uint8_t probe = 0;
    rk_stream_finfo_t fi{};
    if (rk_stream_fetch_frames(ll->stream, &probe, 1, 1, &fi, true) == 0) return 0;
    return fi.frame_size;
}

// The frame-ready path's buffer: 6220800 bytes for a pass, more for a frame that needs it.
struct frame_buf {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~frame_buf() { free(data); }
    bool reserve(size_t n) {
        if (n <= size) return true;
        void *p = realloc(data, n);
        if (!p) return false;
        data = static_cast<uint8_t *>(p);
        size = n;
        return true;
    }
};

// Waiters test for frames and start waiting under this mutex. Signalling without it could fall
// between their test and their wait, and the wake-up would be lost.
void signal_cond(ravik_ll_dev_t *ll) {
    pthread_mutex_lock(&ll->mutex);
    pthread_cond_signal(&ll->cond);
    pthread_mutex_unlock(&ll->mutex);
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first error of a capture is the one reported: a later one does not replace it, nor
// follow it once it was handed out.
void set_error(ravik_ll_dev_t *ll, int32_t code) {
    ll->cap_stop.store(1);
    std::lock_guard<std::mutex> lk(ll->err_mu);
    if (ll->err_handed) return;
    int32_t cur = ll->err_code.load();
    while (cur >= 0) {
        if (ll->err_code.compare_exchange_weak(cur, code)) {
            ll->err_arg.store(0);
            return;
        }
    }
}

// The pending code leaves err_code, unless another replaced it meanwhile; an error (negative)
// is handed out by that for the rest of the capture.
bool clear_error(ravik_ll_dev_t *ll, int32_t code) {
    std::lock_guard<std::mutex> lk(ll->err_mu);
    if (!ll->err_code.compare_exchange_strong(code, 0)) return false;
    if (code < 0) {
        ll->err_taken.store(true);
        ll->err_handed = true;
    }
    return true;
}

// A discard is reported unless an error is pending, which it must not hide.
void set_discard(ravik_ll_dev_t *ll, uint32_t discarded) {
    int32_t cur = ll->err_code.load();
    while (cur >= 0) {
        ll->err_arg.store(static_cast<int32_t>(discarded));
        if (ll->err_code.compare_exchange_weak(cur, RAVIK_ERR_CAP_FRAME_DISCARD)) return;
    }
}

// When the silence that ends the capture is over (monotonic ms); INT64_MAX without a limit.
int64_t silence_deadline(const ravik_ll_dev_t *ll) {
    const uint32_t limit = ll->silence_ms.load();
    return limit == 0 ? INT64_MAX : ll->last_data_ms.load() + limit;
}

// A capture whose camera sent nothing for the set silence ends with a time-out.
bool check_silence(ravik_ll_dev_t *ll, const char *fn, int idx) {
    if (ll->cap_stop.load() != 0 || now_ms() < silence_deadline(ll)) return false;
    rk_log(RK_WRN, "[%s] trans[%d] timeout -> stop (no stream bytes for %u ms)\n", fn, idx,
           ll->silence_ms.load());
    set_error(ll, RAVIK_ERR_CAP_TIMEOUT);
    return true;
}

// Whatever ended a transfer (completion, its time-out, a cancellation, a stall, a bus error,
// a camera that left), the bytes it received came in order and belong to the stream: dropping
// them would cut the frame they are part of, and the framer would piece it out with the next
// frame's bytes. An overflow's bytes are not known to be whole; an unknown status is not
// trusted.
bool carries_stream_bytes(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_CANCELLED:
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_STALL:
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_NO_DEVICE:
            return true;
        default:
            return false;
    }
}

// A transfer's bytes to the framer. Only a transfer that filled up is followed by more bytes
// at once; one that ended short or by its time-out ended where the camera paused.
void feed_transfer(ravik_ll_dev_t *ll, const libusb_transfer *t) {
    const int got = t->actual_length;
    if (!carries_stream_bytes(t->status)) {
        rk_stream_mark_loss(ll->stream);
        return;
    }
    const bool full = t->status == LIBUSB_TRANSFER_COMPLETED && got == t->length;
    bool ends = !full;
    // An empty time-out says a pause only when nothing came for a while: the transfer may have
    // waited behind others that were still filling.
    if (got == 0 && t->status == LIBUSB_TRANSFER_TIMED_OUT)
        ends = now_ms() - ll->last_data_ms.load() >= kPauseMs;
    if (got > 0 || ends) rk_stream_feed(ll->stream, t->buffer, got, ends);
}

// Frames completed since the last transfer are announced to the driver, which may ready itself
// for their decode.
void announce_frames(ravik_ll_dev_t *ll, const rk_stream_state_t &now) {
    if (now.frames_ready_total == ll->frames_ready_seen) return;
    ravik_drv_t *drv = ll->driver;
    if (drv && drv->op && drv->op->frame_ready) drv->op->frame_ready(drv);
}

void LIBUSB_CALL on_transfer_event(libusb_transfer *t) {
    static const char *fn = "on_transfer_event";
    auto *dev = static_cast<ravik_dev_t *>(t->user_data);
    ravik_ll_dev_t *ll = dev->lldev;
    int idx = rk_cap_ring_index(t);
    int status = static_cast<int>(t->status);
    int got = t->actual_length;
    if (idx >= 0 && idx < RAVIK_CAP_RING_SIZE) ll->ring.tx_status[idx].store(status);
    rk_log(RK_TRC, "[%s] trans[%d]: txlen=%d, status = %d\n", fn, idx, got, status);
    if (got > 0) {
        ll->last_data_ms.store(now_ms());
        ll->to_cnt.store(0);
    }
    feed_transfer(ll, t);

    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            signal_cond(ll);
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            rk_log(RK_TRC, "[%s] trans[%d] cancelled (last_tx=%d), %d\n", fn, idx, got,
                   static_cast<int>(ll->cap_stop.load()));
            ll->cap_stop.store(1);
            break;
        case LIBUSB_TRANSFER_TIMED_OUT: {
            // Counted since the last byte: time-outs of transfers that waited behind others
            // while the camera streamed slowly are no silence.
            const int cnt = got > 0 ? 0 : ll->to_cnt.fetch_add(1) + 1;
            rk_log(RK_INF, "[%s] trans[%d] timeout (last_tx=%d, to_cnt=%d), %d\n", fn, idx, got,
                   cnt, static_cast<int>(ll->cap_stop.load()));
            check_silence(ll, fn, idx);
            break;
        }
        case LIBUSB_TRANSFER_STALL:
            rk_log(RK_WRN, "[%s] trans[%d] stall (last_tx=%d)\n", fn, idx, got);
            set_error(ll, RAVIK_ERR_CAP_STALL);
            break;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_NO_DEVICE:
        case LIBUSB_TRANSFER_OVERFLOW:
            rk_log(RK_WRN, "[%s] trans[%d] error (%d) (last_tx=%d)\n", fn, idx, status, got);
            set_error(ll, RAVIK_ERR_CAP_ERROR);
            break;
        default:
            rk_log(RK_WRN, "[%s] trans[%d] unknown code: %d (last_tx=%d)\n", fn, idx, status, got);
            set_error(ll, RAVIK_ERR_CAP_UNKNOWN);
            rk_cap_ring_rest(ll, t);
            return;
    }

    rk_stream_state_t st{};
    rk_stream_get_state(ll->stream, &st);
    announce_frames(ll, st);
    if (st.frames_discarded > ll->frames_discarded_seen) {
        rk_log(RK_DBG, "[%s] trans[%d] discard %d frames\n", fn, idx,
               static_cast<int>(st.frames_discarded - ll->frames_discarded_seen));
        set_discard(ll, st.frames_discarded);
    }
    ll->frames_ready_seen = st.frames_ready_total;
    ll->frames_discarded_seen = st.frames_discarded;
    if (ll->err_code.load() != 0) signal_cond(ll);

    if (t->length > 0 && ll->cap_stop.load() == 0) {
        rk_log(RK_TRC, "[%s] trans[%d] issue: size=%d \n", fn, idx, t->length);
        int r = rk_cap_ring_resubmit(ll, t, kResubmitTimeoutMs);
        if (r == 0) return;
        // Refused: the connection is being taken down, and whoever does it stops the capture.
        if (r != LL_SUBMIT_REFUSED) {
            rk_log(RK_ERR, "[%s] Unable to submit URB. libusb error code: %d\n", fn, r);
            if (r == LIBUSB_ERROR_NO_MEM) rk_cap_ring_log_memory_limit(fn);
            // A camera that left the bus, or a ring with no transfer left, delivers nothing
            // more: report it rather than let the fetch calls time out one after the other.
            if (r == LIBUSB_ERROR_NO_DEVICE || ll->ring.tx_inflight.load() == 1) {
                set_error(ll, RAVIK_ERR_CAP_ERROR);
                signal_cond(ll);
            }
        }
    }
    rk_cap_ring_rest(ll, t);
}

// ---- ready frames to the application's thread ------------------------------------------

// Error dispatch: a pending capture error or discard to the error callback, which may end the
// delivery. Returns the capture error it handed over (0: none).
int32_t dispatch_error(ravik_dev_t *dev, ravik_ll_dev_t *ll, const char *fn) {
    ravik_cap_err_cb on_err = ll->on_cap_err.load();
    int32_t code = ll->err_code.load();
    if (on_err && code != 0) {
        rk_log(RK_TRC, "[%s] error cb invoke: %s\n", fn, ravik_error_name(code));
        if (!on_err(dev, code, ll->err_arg.load())) {
            rk_log(RK_DBG, "[%s] error cb return false to stop capture\n", fn);
            ll->cap_stop.store(1);
            ll->err_stop.store(true);
        }
        // Only the code just delivered is cleared; one that arrived meanwhile stays pending.
        clear_error(ll, code);
    }
    return on_err && code < 0 ? code : 0;
}

// Where the next ready frame goes.
struct frame_dest {
    uint8_t *data = nullptr;  // none: the frame is taken and goes nowhere
    uint32_t len = 0;
    bool copy_to_req = false;  // it goes through the callback's buffer into the request's too
};

// Destination choice: the request's buffer, unless the callback would not get every byte of
// the frame there; then a buffer of the frame's size. False when that buffer cannot be had.
bool choose_dest(ravik_frame_req_t *req, ravik_cap_frdy_cb on_frdy, uint32_t next_size,
                 frame_buf &tmp, frame_dest *dest, const char *fn) {
    const bool into_req = req && req->remaining > 0 && req->buf;
    if (into_req && (!on_frdy || req->buf_len >= next_size)) {
        *dest = {req->buf, req->buf_len, false};
    } else if (on_frdy) {
        if (!tmp.reserve(next_size)) {
            rk_log(RK_ERR, "[%s] malloc failed\n", fn);
            return false;
        }
        *dest = {tmp.data, static_cast<uint32_t>(tmp.size), into_req};
    }
    return true;
}

// Accounting: the driver's record of the frame taken (zero when the driver has none) ...
void describe_frame(ravik_ll_dev_t *ll, const rk_stream_finfo_t &fi, const char *fn) {
    ravik_drv_t *drv = ll->driver;
    if (!drv || !drv->op || !drv->op->frame_get_info ||
        !drv->op->frame_get_info(drv, &ll->frame_info, &fi)) {
        rk_log(RK_ERR, "[%s]  driver frame_get_info failed!\n", fn);
        memset(&ll->frame_info, 0, sizeof ll->frame_info);
    }
}

// ... and the request's share: the first frame's record, room left, frames still wanted.
void account_request(ravik_frame_req_t *req, const ravik_frame_info_t &info) {
    if (req->remaining == req->frame_num && req->finfo_out) *req->finfo_out = info;
    if (req->buf && req->buf_len >= info.frame_size) {
        req->buf += info.frame_size;
        req->buf_len -= info.frame_size;
    }
    req->remaining -= 1;
}

// Callback timing: the frame-ready callback, and how long the application kept it.
void call_frame_ready(ravik_dev_t *dev, ravik_cap_frdy_cb on_frdy, const ravik_frame_info_t &info,
                      uint8_t *data, const char *fn) {
    ravik_frame_t frame{};
    frame.info = info;
    frame.frame_data = data;
    rk_log(RK_TRC, "[%s] frdy cb invoke: %u,%u\n", fn, frame.info.frame_idx, frame.info.frame_idx);
    rk_timeval t0{}, t1{};
    rk_gettimeofday(&t0, nullptr);
    on_frdy(dev, &frame);
    rk_gettimeofday(&t1, nullptr);
    int64_t us = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
    rk_log(RK_DBG, "[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", fn, frame.info.frame_idx,
           frame.info.frame_idx, static_cast<int>(us / 1000), static_cast<unsigned>(us % 1000));
}

// Takes up to reqmax ready frames on the calling thread: into the active request's buffer, to
// the frame-ready callback, or nowhere. Returns the capture error it handed to the error
// callback (0: none).
int32_t _cap_handle_rdy_data(ravik_dev_t *dev, uint32_t reqmax) {
    static const char *fn = "_cap_handle_rdy_data";
    ravik_ll_dev_t *ll = dev->lldev;
    const int32_t delivered = dispatch_error(dev, ll, fn);
    if (ll->err_stop.load()) {
        rk_log(RK_TRC, "[%s] error callback force cap to stop\n", fn);
        return delivered;
    }
    if (reqmax == 0) return delivered;

    ravik_frame_req_t *req = ll->get_req.load();
    ravik_cap_frdy_cb on_frdy = ll->on_cap_frdy.load();
    frame_buf tmp;
    const bool to_req = req && req->remaining > 0 && req->buf;
    if (!to_req && on_frdy && !tmp.reserve(kCbBufLen)) {
        rk_log(RK_ERR, "[%s] malloc failed\n", fn);
        return delivered;
    }

    uint32_t handled = 0;
    while (handled < reqmax) {
        const uint32_t next_size = next_frame_size(ll);
        if (next_size == 0) break;
        frame_dest dest;
        if (!choose_dest(req, on_frdy, next_size, tmp, &dest, fn)) break;
        rk_stream_finfo_t fi{};
        rk_stream_fmeta_t fm{};
        if (rk_stream_fetch_frames(ll->stream, dest.data, dest.len, 1, &fi, false, &fm) == 0) break;
        ++handled;
        // The head was dropped for a newer frame between the look and the take: copy what fits.
        const bool whole = fi.frame_size <= dest.len;
        if (dest.copy_to_req) memcpy(req->buf, dest.data, std::min(req->buf_len, fi.frame_size));

        describe_frame(ll, fi, fn);
        const bool for_req = req && req->remaining > 0;
        const bool for_cb = on_frdy && whole && ll->frame_info.frame_size <= dest.len;
        rk_frame_meta_note(&ll->meta_log, ll->driver, fi, fm, for_req || for_cb);
        if (for_req) account_request(req, ll->frame_info);
        if (for_cb) {
            call_frame_ready(dev, on_frdy, ll->frame_info, dest.data, fn);
        } else if (on_frdy) {
            rk_log(RK_ERR, "[%s] frame %u (%u bytes) not whole: not handed to the callback\n", fn,
                   fi.frame_idx, fi.frame_size);
        }
    }
    rk_log(RK_TRC, "[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", fn, handled,
           static_cast<int>(reqmax), static_cast<int>(req ? req->remaining : reqmax));
    return delivered;
}

// The first half of a stop: no resubmission, transfers cancelled, waiters woken.
void halt_capture(ravik_ll_dev_t *ll, const char *fn) {
    ll->cap_stop.store(1);
    rk_cap_ring_cancel(ll, fn);
    pthread_mutex_lock(&ll->mutex);
    pthread_cond_broadcast(&ll->cond);
    pthread_mutex_unlock(&ll->mutex);
}

// The second half: the stop command, then the ring at rest.
bool finish_stop(ravik_ll_dev_t *ll) {
    bool ok = ravik_ll_cap_stop(ll);
    if (ok) {
        ll->is_capturing.store(false);
        ll->cam_streaming.store(false);
    }
    // The cancelled transfers must be back before the ring is refilled or released.
    rk_cap_ring_wait_stopped(ll);
    return ok;
}

bool stop_capture(ravik_ll_dev_t *ll) {
    static const char *fn = "_ravik_cap_stop";
    rk_log(RK_TRC, "[%s] Enter\n", fn);
    halt_capture(ll, fn);
    bool ok = finish_stop(ll);
    rk_log(RK_TRC, "[%s] Exit\n", fn);
    return ok;
}

// A capture that an error ended, once the error was handed out: stopped on the camera and
// no longer running, so that later fetches say so (-2) instead of returning nothing at once.
// Frames that arrived before the error are handed out first. True when it stopped the capture.
bool settle_error(ravik_dev_t *dev) {
    ravik_ll_dev_t *ll = dev->lldev;
    if (!ll->err_taken.load() || (frames_ready(ll) > 0 && !ll->err_stop.load())) return false;
    ll->err_taken.store(false);
    std::lock_guard<std::mutex> cap_lk(ll->cap_mu);
    if (!ll->is_capturing.load()) return false;
    rk_log(RK_DBG, "[%s] capture ended by an error: stopping it\n", "_cap_handle_rdy_data");
    stop_capture(ll);
    ll->is_capturing.store(false);  // whether or not the camera confirmed (cam_streaming says)
    return true;
}

// A pending error that the fetch returns itself is taken by that.
int32_t take_error(ravik_ll_dev_t *ll, int32_t code) {
    clear_error(ll, code);
    return code;
}

// Waits on cond until the deadline or the moment the camera's silence would end the capture,
// whichever comes first; ETIMEDOUT only for the deadline.
int wait_cond(ravik_ll_dev_t *ll, const timespec *deadline) {
    const int64_t silent_at = silence_deadline(ll);
    const int64_t left = silent_at - now_ms();
    timespec wake = *deadline;
    bool silence_first = false;
    if (silent_at != INT64_MAX) {
        const timespec at = deadline_after(left > 0 ? left : 0);
        if (at.tv_sec < deadline->tv_sec ||
            (at.tv_sec == deadline->tv_sec && at.tv_nsec < deadline->tv_nsec)) {
            wake = at;
            silence_first = true;
        }
    }
    const int r = pthread_cond_timedwait(&ll->cond, &ll->mutex, &wake);
    return r == ETIMEDOUT && silence_first ? 0 : r;
}

// The framer refuses frames larger than the camera sends (the calibration package's capture
// sets its own limit).
void limit_frame_size(ravik_ll_dev_t *ll) {
    rk_stream_cfg_t cfg{};
    rk_stream_get_cfg(ll->stream, &cfg);
    ravik_drv_t *drv = ll->driver;
    cfg.frame_bytes_max = ll->frame_bytes_limit;
    if (cfg.frame_bytes_max == 0 && drv && drv->op && drv->op->frame_bytes_max)
        cfg.frame_bytes_max = drv->op->frame_bytes_max(drv);
    rk_stream_set_cfg(ll->stream, cfg);
}

}  // namespace

bool rk_cap_stop_running(ravik_dev_t *dev) {
    return stop_capture(dev->lldev);
}

void rk_cap_halt(ravik_dev_t *dev) {
    rk_log(RK_TRC, "[%s] Enter\n", "_ravik_cap_stop");
    halt_capture(dev->lldev, "_ravik_cap_stop");
}

bool rk_cap_finish_stop(ravik_dev_t *dev) {
    ravik_ll_dev_t *ll = dev->lldev;
    bool ok = finish_stop(ll);
    rk_log(RK_TRC, "[%s] Exit\n", "_ravik_cap_stop");
    return ok;
}

bool rk_cap_set_frame_buffer(ravik_dev_t *dev, uint32_t size) {
    ravik_ll_dev_t *ll = dev->lldev;
    rk_stream_cfg_t cfg{};
    rk_stream_get_cfg(ll->stream, &cfg);
    cfg.max_frames = size / RAVIK_FRAME_BUF_UNIT;
    const uint64_t bytes = uint64_t{cfg.max_frames} * RAVIK_FRAME_BUF_UNIT * kReadyBytesPerBuffer;
    cfg.ready_bytes_max = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    rk_stream_set_cfg(ll->stream, cfg);
    rk_log(RK_DBG, "[%s] frame buffer: %d frames\n", "ravik_cap_set_frame_buffer",
           static_cast<int>(cfg.max_frames));
    ll->cap_frame_limit = 0;
    return true;
}

void rk_cap_set_frame_limit(ravik_dev_t *dev, uint32_t bytes) {
    dev->lldev->frame_bytes_limit = bytes;
}

void rk_cap_set_frdy_cb(ravik_dev_t *dev, ravik_cap_frdy_cb cb) {
    rk_log(RK_DBG, "[%s] set on_cap_frdy to %p\n", "ravik_cap_set_callback_on_frame_ready",
           reinterpret_cast<void *>(cb));
    if (ravik_ll_dev_t *ll = rk_dev_open_record(dev)) ll->on_cap_frdy.store(cb);
}

void rk_cap_set_err_cb(ravik_dev_t *dev, ravik_cap_err_cb cb) {
    rk_log(RK_DBG, "[%s] set on_cap_err to %p\n", "ravik_cap_set_callback_on_error",
           reinterpret_cast<void *>(cb));
    if (ravik_ll_dev_t *ll = rk_dev_open_record(dev)) ll->on_cap_err.store(cb);
}

int _ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf, uint32_t buf_len,
                          ravik_frame_info_t *finfo_out, int64_t timeout_msec) {
    static const char *fn = "_ravik_cap_get_frames";
    ravik_ll_dev_t *ll = rk_dev_open_record(dev);
    if (!ll || frame_num == 0) {
        rk_log(RK_DBG, "[%s] Wrong params\n", fn);
        return -1;
    }
    timespec deadline = deadline_after(timeout_msec);
    rk_log(RK_TRC, "[%s] frame_num = %d, timeout_msec=%d\n", fn, static_cast<int>(frame_num),
           static_cast<int>(timeout_msec));

    ravik_frame_req_t req{frame_num, frame_num, buf, buf_len, finfo_out};
    ll->get_req.store(&req);
    auto finish = [&](int result) {
        ll->get_req.store(nullptr);
        return result;
    };

    if (ll->is_capturing.load()) check_silence(ll, fn, -1);
    int32_t code = ll->err_code.load();
    if (code < 0) {
        // Frames that arrived before the error go out first: a caller told of an error
        // could not know that frames were put into its buffer. The error follows (pending,
        // or already delivered to the error callback), once.
        _cap_handle_rdy_data(dev, frame_num);
        const uint32_t taken = frame_num - req.remaining;
        if (taken == 0) take_error(ll, code);
        const int result = finish(taken > 0 ? static_cast<int>(taken) : code);
        settle_error(dev);
        return result;
    }

    int32_t delivered = 0;  // an error the error callback got during this call
    if (timeout_msec != 0) {
        while (ll->cap_stop.load() == 0) {
            pthread_mutex_lock(&ll->mutex);
            // Frames that arrived before this wait need no wake-up; the completion handler
            // signals under the mutex, so nothing fed after this check is missed.
            int r = 0;
            if (ll->cap_stop.load() == 0 && (ll->err_stop.load() || frames_ready(ll) == 0))
                r = wait_cond(ll, &deadline);
            pthread_mutex_unlock(&ll->mutex);
            if (r == ETIMEDOUT) {
                rk_log(RK_INF, "[%s]  timeout ... (%s)\n", fn, strerror(r));
                break;
            }
            check_silence(ll, fn, -1);
            if (const int32_t e = _cap_handle_rdy_data(dev, req.remaining); e < 0) delivered = e;
            if (req.remaining == 0) break;
        }
    } else {
        // Fixed for compatibility: the empty lock/unlock of a fetch that does not wait (it
        // orders this call after a completion handler that holds the mutex).
        pthread_mutex_lock(&ll->mutex);
        pthread_mutex_unlock(&ll->mutex);
    }

    if (!ll->is_capturing.load()) {
        rk_log(RK_TRC, "[%s] device is not capturing\n", fn);
        // A stopped capture hands out nothing more (errors still go to their callback): a
        // frame put into the buffer of a call that returns -2 would be lost to its caller.
        _cap_handle_rdy_data(dev, 0);
        const uint32_t taken = frame_num - req.remaining;
        return finish(taken > 0 ? static_cast<int>(taken) : -2);
    }
    code = ll->err_code.load();
    if (const int32_t e = _cap_handle_rdy_data(dev, req.remaining); e < 0) delivered = e;
    const int taken = static_cast<int>(frame_num - req.remaining);
    // An error that came while this call waited: returned now when no frame was taken.
    if (code < 0 && taken == 0) take_error(ll, code);
    if (delivered == 0 && code < 0 && taken == 0) delivered = code;
    int result = finish(taken == 0 && delivered < 0 ? delivered : taken);
    if (settle_error(dev) && result == 0) result = -2;
    return result;
}

extern "C" {

RAVIK_API bool ravik_cap_set_frame_buffer(ravik_dev_t *dev, void *buf, uint32_t size) {
    (void)buf;
    if (!dev) return false;
    rk_dev_call call(dev);
    if (!call || call.ll()->is_capturing.load()) {
        rk_log(RK_ERR,
               "[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
               "ravik_cap_set_frame_buffer");
        return false;
    }
    return rk_cap_set_frame_buffer(dev, size);
}

RAVIK_API bool ravik_cap_get_frame_buffer(ravik_dev_t *dev, void **buf_out, uint32_t *size_out) {
    if (buf_out) *buf_out = nullptr;
    rk_dev_call call(dev);
    if (!call) return false;
    if (size_out) {
        rk_stream_cfg_t cfg{};
        rk_stream_get_cfg(call.ll()->stream, &cfg);
        *size_out = cfg.max_frames * RAVIK_FRAME_BUF_UNIT;
    }
    return true;
}

RAVIK_API void ravik_cap_set_callback_on_frame_ready(ravik_dev_t *dev, ravik_cap_frdy_cb cb) {
    rk_dev_call call(dev);
    rk_cap_set_frdy_cb(call ? dev : nullptr, cb);
}

RAVIK_API void ravik_cap_set_callback_on_error(ravik_dev_t *dev, ravik_cap_err_cb cb) {
    rk_dev_call call(dev);
    rk_cap_set_err_cb(call ? dev : nullptr, cb);
}

RAVIK_API bool ravik_cap_is_ongoing(ravik_dev_t *dev) {
    rk_dev_call call(dev);
    return call && call.ll()->is_capturing.load();
}

RAVIK_API bool ravik_cap_start(ravik_dev_t *dev) {
    static const char *fn = "_ravik_cap_start";
    rk_dev_call call(dev);
    ravik_ll_dev_t *ll = call.ll();
    if (!ll || !ravik_ll_is_connected(ll)) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", "ravik_cap_start");
        return false;
    }
    std::lock_guard<std::mutex> cap_lk(ll->cap_mu);
    // The framer and the ring belong to a running capture until it is stopped.
    if (ll->is_capturing.load()) {
        rk_log(RK_ERR, "[%s] capture is running; stop it first\n", fn);
        return false;
    }
    if (ravik_ll_is_gone(ll)) {
        rk_log(RK_ERR, "[%s] the camera has left the bus\n", fn);
        return false;
    }
    if (!ravik_ll_clear_halt(ll, RAVIK_CAP_EP))
        rk_log(RK_ERR, "[%s]  Clear halt failed on EP: %0x!\r\n", fn, RAVIK_CAP_EP);

    rk_stream_cfg_t cfg{};
    if (!ll->stream || rk_stream_get_cfg(ll->stream, &cfg)->max_frames <= 1) {
        rk_log(RK_ERR, "[%s]  capture buffer not set or size is not correct \n", fn);
        return false;
    }

    rk_log(RK_TRC, "[%s] Enter ... \n", fn);
    ll->to_cnt.store(0);
    {
        std::lock_guard<std::mutex> err_lk(ll->err_mu);
        ll->err_code.store(0);
        ll->err_handed = false;
    }
    ll->err_arg.store(0);
    ll->err_stop.store(false);
    ll->err_taken.store(false);
    ll->last_data_ms.store(now_ms());
    ll->cap_stop.store(0);
    limit_frame_size(ll);
    rk_stream_reset(ll->stream);
    rk_frame_meta_reset(&ll->meta_log);
    const int submitted = rk_cap_ring_start(ll, on_transfer_event, dev, fn);

    // With no transfer in flight the camera's stream has nowhere to go: starting it would only
    // report success for a capture that cannot deliver a frame.
    if (submitted == 0) {
        rk_log(RK_ERR, "[%s] no transfer could be submitted; capture not started\n", fn);
        ll->cap_stop.store(1);
        // The refused submissions hold the connection's device: the ring gets fresh transfers.
        rk_cap_ring_wait_stopped(ll);
        return false;
    }
    rk_log(RK_DBG, "[%s] issue start cmd\n", fn);
    ll->cam_streaming.store(true);  // a start that timed out may still have reached it
    bool ok = ravik_ll_cap_start(ll, ll->cap_frame_limit);
    if (ok) {
        ll->is_capturing.store(true);
    } else {
        rk_log(RK_WRN, "[%s] ravik_ll_cap_start failed\n", fn);
        ll->cap_stop.store(1);
        rk_cap_ring_cancel(ll, fn);
        rk_cap_ring_wait_stopped(ll);
    }
    return ok;
}

RAVIK_API bool ravik_cap_stop(ravik_dev_t *dev) {
    rk_log(RK_DBG, "[%s] Enter\n", "ravik_cap_stop");
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", "ravik_cap_stop");
        return false;
    }
    std::lock_guard<std::mutex> cap_lk(call.ll()->cap_mu);
    // A capture an error ended whose camera did not confirm the stop: asked again.
    if (!call.ll()->is_capturing.load() && call.ll()->cam_streaming.load())
        return finish_stop(call.ll());
    if (!call.ll()->is_capturing.load()) return true;
    return stop_capture(call.ll());
}

RAVIK_API bool ravik_cap_set_timeout(ravik_dev_t *dev, uint32_t silence_ms) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", "ravik_cap_set_timeout");
        return false;
    }
    rk_log(RK_DBG, "[%s] silence limit: %u ms\n", "ravik_cap_set_timeout", silence_ms);
    call.ll()->silence_ms.store(silence_ms);
    return true;
}

RAVIK_API int ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf,
                                   uint32_t buf_len, ravik_frame_info_t *finfo) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "_ravik_cap_get_frames");
        return -1;
    }
    int64_t timeout = static_cast<int64_t>(frame_num) * 1000 / 10 + 2000;
    return _ravik_cap_get_frames(dev, frame_num, buf, buf_len, finfo, timeout);
}

RAVIK_API int ravik_cap_get_frame(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "_ravik_cap_get_frames");
        return -1;
    }
    // The fetch of one frame that never waits: the same rules for errors, stops and frames.
    return _ravik_cap_get_frames(dev, 1, buf, buf_len, finfo, 0);
}

RAVIK_API bool ravik_cap_snapshot(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo) {
    rk_dev_call call(dev);
    ravik_ll_dev_t *ll = call.ll();
    if (!ll) {
        rk_log(RK_ERR, "[%s] wrong parameters\n", "ravik_cap_snapshot");
        return false;
    }
    bool was_running = ll->is_capturing.load();
    // Without a running capture there is nothing to wait for.
    if (!was_running && !ravik_cap_start(dev)) return false;
    int n = _ravik_cap_get_frames(dev, 1, buf, buf_len, finfo, kSnapshotWaitMs);
    if (!was_running) ravik_cap_stop(dev);
    return n == 1;
}

RAVIK_API bool ravik_cap_wait(ravik_dev_t *dev, int32_t timeout_msec) {
    static const char *fn = "ravik_cap_wait";
    rk_log(RK_DBG, "[%s] timeout_msec=%d\n", fn, timeout_msec);
    rk_dev_call call(dev);
    ravik_ll_dev_t *ll = call.ll();
    if (!ll) {
        rk_log(RK_DBG, "[%s] Wrong params\n", fn);
        return false;
    }
    if (!ll->is_capturing.load()) {
        rk_log(RK_DBG, "[%s] device is not capturing\n", fn);
        return false;
    }
    timespec deadline = deadline_after(timeout_msec);
    bool result = true;
    if (ll->err_code.load() >= 0 && ll->cap_stop.load() == 0) {
        while (ll->cap_stop.load() == 0) {
            pthread_mutex_lock(&ll->mutex);
            // Clear while blocked; the call still counts, so a close stops the capture (which
            // wakes this wait) and then waits for it to return before releasing anything.
            rk_dev_set_busy(dev, false);
            int r = 0;
            if (ll->cap_stop.load() == 0 && (ll->err_stop.load() || frames_ready(ll) == 0)) {
                const timespec far = deadline_after(int64_t{24} * 3600 * 1000);
                r = wait_cond(ll, timeout_msec == 0 ? &far : &deadline);
                if (timeout_msec == 0 && r == ETIMEDOUT) r = 0;
            }
            rk_dev_set_busy(dev, true);
            pthread_mutex_unlock(&ll->mutex);
            if (r == ETIMEDOUT) {
                rk_log(RK_INF, "[%s]  timeout ...\n", fn);
                result = false;
                break;
            }
            check_silence(ll, fn, -1);
            _cap_handle_rdy_data(dev, 0x7FFFFFFF);
        }
    }
    _cap_handle_rdy_data(dev, 0x7FFFFFFF);
    settle_error(dev);
    return result;
}

}  // extern "C"

// Capture engine: the ring of bulk transfers, its completion handler on the USB event thread,
// and the fetch, wait and stop calls of the application threads.
#include "ravik_cap.h"

#include <libusb.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ravik/ravik_dev.h"
#include "ravik/ravik_lib.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_log.h"
#include "rk_time.h"

namespace {

constexpr uint32_t kFirstTimeoutStepMs = 500;
constexpr uint32_t kResubmitTimeoutMs = 500;
constexpr int kMaxTimeouts = 64;
constexpr size_t kCbBufLen = 6220800;
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
constexpr int kRingDrainMs = 2000;

// The kernel caps the memory of all usbfs transfers together; the ring alone needs 4 MB.
void log_usbfs_memory_limit(const char *fn) {
    rk_log(RK_ERR,
           "[%s] the kernel refused memory for the transfer ring: usbfs_memory_mb limits it "
           "(/sys/module/usbcore/parameters/usbfs_memory_mb; the ring needs %d MB per camera)\n",
           fn, RAVIK_CAP_RING_SIZE * RAVIK_CAP_TX_LEN / (1024 * 1024));
}

ravik_ll_dev_t *open_ll(ravik_dev_t *dev) {
    return (dev && dev->lldev && dev->lldev->is_open) ? dev->lldev : nullptr;
}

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

void cancel_ring(ravik_ll_dev_t *ll, const char *fn) {
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        if (!ll->transfers[i]) continue;
        rk_log(RK_TRC, "[%s] trans[%d] cancel: status=%d\n", fn, i, ll->tx_status[i].load());
        libusb_cancel_transfer(ll->transfers[i]);
    }
}

// Waits until no ring transfer is in flight, so the ring can be refilled or freed. When the
// event thread has ended, this thread reaps the completions itself.
void wait_ring_idle(ravik_ll_dev_t *ll) {
    for (int waited = 0; ll->tx_inflight.load() > 0 && waited < kRingDrainMs; ++waited) {
        if (ll->usb.evt_running.load() || !ll->usb.usb_ctx) {
            usleep(1000);
        } else {
            timeval tv{0, 1000};
            libusb_handle_events_timeout_completed(ll->usb.usb_ctx, &tv, nullptr);
        }
    }
}

void signal_cond(ravik_ll_dev_t *ll) {
    pthread_mutex_lock(&ll->mutex);
    pthread_cond_signal(&ll->cond);
    pthread_mutex_unlock(&ll->mutex);
}

void set_error(ravik_ll_dev_t *ll, int32_t code) {
    ll->cap_stop.store(1);
    ll->err_arg.store(0);
    ll->err_code.store(code);
}

void LIBUSB_CALL on_transfer_event(libusb_transfer *t) {
    static const char *fn = "on_transfer_event";
    auto *dev = static_cast<ravik_dev_t *>(t->user_data);
    ravik_ll_dev_t *ll = dev->lldev;
    int idx = static_cast<int>(libusb_transfer_get_stream_id(t));
    int status = static_cast<int>(t->status);
    int got = t->actual_length;
    if (idx >= 0 && idx < RAVIK_CAP_RING_SIZE) ll->tx_status[idx].store(status);
    rk_log(RK_TRC, "[%s] trans[%d]: txlen=%d, status = %d\n", fn, idx, got, status);

    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            if (got > 0) rk_stream_feed_input(ll->stream, t->buffer, got);
            signal_cond(ll);
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            rk_log(RK_TRC, "[%s] trans[%d] cancelled (last_tx=%d), %d\n", fn, idx, got,
                   static_cast<int>(ll->cap_stop.load()));
            ll->cap_stop.store(1);
            break;
        case LIBUSB_TRANSFER_TIMED_OUT: {
            int cnt = ll->to_cnt.fetch_add(1) + 1;
            uint32_t stop = ll->cap_stop.load();
            rk_log(RK_INF, "[%s] trans[%d] timeout (last_tx=%d, to_cnt=%d), %d\n", fn, idx, got,
                   cnt, static_cast<int>(stop));
            if (stop == 0 && cnt > kMaxTimeouts) {
                rk_log(RK_WRN, "[%s] trans[%d] timeout -> stop\n", fn, idx);
                set_error(ll, RAVIK_ERR_CAP_TIMEOUT);
            }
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
            ll->tx_inflight.fetch_sub(1);
            return;
    }

    rk_stream_state_t st{};
    rk_stream_get_state(ll->stream, &st);
    if (st.frames_discarded > ll->stream_state.frames_discarded) {
        rk_log(RK_DBG, "[%s] trans[%d] discard %d frames\n", fn, idx,
               static_cast<int>(st.frames_discarded - ll->stream_state.frames_discarded));
        ll->err_arg.store(static_cast<int32_t>(st.frames_discarded));
        ll->err_code.store(RAVIK_ERR_CAP_FRAME_DISCARD);
    }
    ll->stream_state = st;
    if (ll->err_code.load() != 0) signal_cond(ll);

    if (t->length > 0 && ll->cap_stop.load() == 0) {
        rk_log(RK_TRC, "[%s] trans[%d] issue: size=%d \n", fn, idx, t->length);
        t->timeout = kResubmitTimeoutMs;
        int r = libusb_submit_transfer(t);
        if (r == 0) return;
        rk_log(RK_ERR, "[%s] Unable to submit URB. libusb error code: %d\n", fn, r);
        if (r == LIBUSB_ERROR_NO_MEM) log_usbfs_memory_limit(fn);
        // A camera that left the bus, or a ring with no transfer left, delivers nothing more:
        // report it rather than let the fetch calls time out one after the other.
        if (r == LIBUSB_ERROR_NO_DEVICE || ll->tx_inflight.load() == 1) {
            set_error(ll, RAVIK_ERR_CAP_ERROR);
            signal_cond(ll);
        }
    }
    ll->tx_inflight.fetch_sub(1);
}

// Takes up to reqmax ready frames on the calling thread: into the active request's buffer, to
// the frame-ready callback, or nowhere.
void _cap_handle_rdy_data(ravik_dev_t *dev, uint32_t reqmax) {
    static const char *fn = "_cap_handle_rdy_data";
    ravik_ll_dev_t *ll = dev->lldev;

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
        ll->err_code.compare_exchange_strong(code, 0);
    }
    if (ll->err_stop.load()) {
        rk_log(RK_TRC, "[%s] error callback force cap to stop\n", fn);
        return;
    }
    if (reqmax == 0) return;

    ravik_frame_req_t *req = ll->get_req.load();
    ravik_cap_frdy_cb on_frdy = ll->on_cap_frdy.load();
    uint8_t *tmp = nullptr;
    bool to_req = req && req->remaining > 0 && req->buf;
    if (!to_req && on_frdy) {
        tmp = static_cast<uint8_t *>(malloc(kCbBufLen));
        if (!tmp) {
            rk_log(RK_ERR, "[%s] malloc failed\n", fn);
            return;
        }
    }

    uint32_t handled = 0;
    while (handled < reqmax) {
        uint8_t *dst = nullptr;
        uint32_t dst_len = 0;
        if (req && req->remaining > 0 && req->buf) {
            dst = req->buf;
            dst_len = req->buf_len;
        } else if (tmp) {
            dst = tmp;
            dst_len = kCbBufLen;
        }
        rk_stream_finfo_t fi{};
        if (rk_stream_fetch_frames(ll->stream, dst, dst_len, 1, &fi, false) == 0) break;
        ++handled;

        ravik_drv_t *drv = ll->driver;
        if (!drv || !drv->op || !drv->op->frame_get_info ||
            !drv->op->frame_get_info(drv, &ll->frame_info, &fi)) {
            rk_log(RK_ERR, "[%s]  driver frame_get_info failed!\n", fn);
            memset(&ll->frame_info, 0, sizeof ll->frame_info);
        }
        if (req && req->remaining > 0) {
            if (req->remaining == req->frame_num && req->finfo_out)
                *req->finfo_out = ll->frame_info;
            if (req->buf && req->buf_len >= ll->frame_info.frame_size) {
                req->buf += ll->frame_info.frame_size;
                req->buf_len -= ll->frame_info.frame_size;
            }
            req->remaining -= 1;
        }
        if (on_frdy) {
            ravik_frame_t frame{};
            frame.info = ll->frame_info;
            frame.frame_data = dst;
            rk_log(RK_TRC, "[%s] frdy cb invoke: %u,%u\n", fn, frame.info.frame_idx,
                   frame.info.frame_idx);
            rk_timeval t0{}, t1{};
            rk_gettimeofday(&t0, nullptr);
            on_frdy(dev, &frame);
            rk_gettimeofday(&t1, nullptr);
            int64_t us = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
            rk_log(RK_DBG, "[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", fn, frame.info.frame_idx,
                   frame.info.frame_idx, static_cast<int>(us / 1000),
                   static_cast<unsigned>(us % 1000));
        }
    }
    rk_log(RK_TRC, "[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", fn, handled,
           static_cast<int>(reqmax), static_cast<int>(req ? req->remaining : reqmax));
    free(tmp);
}

// Steps of the stop after the checks: no resubmission, cancel, wake, stop command.
bool stop_capture(ravik_dev_t *dev) {
    static const char *fn = "_ravik_cap_stop";
    ravik_ll_dev_t *ll = dev->lldev;
    rk_log(RK_TRC, "[%s] Enter\n", fn);
    ll->cap_stop.store(1);
    cancel_ring(ll, fn);
    pthread_mutex_lock(&ll->mutex);
    pthread_cond_broadcast(&ll->cond);
    pthread_mutex_unlock(&ll->mutex);
    bool ok = ravik_ll_cap_stop(ll);
    if (ok) ll->is_capturing.store(false);
    // The cancelled transfers must be back before the ring is refilled or released.
    wait_ring_idle(ll);
    rk_log(RK_TRC, "[%s] Exit\n", fn);
    return ok;
}

}  // namespace

bool rk_cap_ring_alloc(ravik_ll_dev_t *ll, const char *fn) {
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        ll->transfers[i] = libusb_alloc_transfer(0);
        ll->tx_bufs[i] = static_cast<uint8_t *>(malloc(RAVIK_CAP_TX_LEN));
        if (!ll->transfers[i] || !ll->tx_bufs[i]) {
            rk_log(RK_ERR, "[%s] malloc failed!\n", fn);
            return false;
        }
    }
    return true;
}

void rk_cap_ring_free(ravik_ll_dev_t *ll) {
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        if (ll->transfers[i]) libusb_free_transfer(ll->transfers[i]);
        free(ll->tx_bufs[i]);
        ll->transfers[i] = nullptr;
        ll->tx_bufs[i] = nullptr;
    }
}

bool rk_cap_stop_running(ravik_dev_t *dev) {
    return stop_capture(dev);
}

bool rk_cap_set_frame_buffer(ravik_dev_t *dev, uint32_t size) {
    ravik_ll_dev_t *ll = dev->lldev;
    rk_stream_cfg_t cfg{size / RAVIK_FRAME_BUF_UNIT};
    rk_stream_set_cfg(ll->stream, cfg);
    rk_log(RK_DBG, "[%s] frame buffer: %d frames\n", "ravik_cap_set_frame_buffer",
           static_cast<int>(cfg.max_frames));
    ll->cap_frame_limit = 0;
    return true;
}

void rk_cap_set_frdy_cb(ravik_dev_t *dev, ravik_cap_frdy_cb cb) {
    rk_log(RK_DBG, "[%s] set on_cap_frdy to %p\n", "ravik_cap_set_callback_on_frame_ready",
           reinterpret_cast<void *>(cb));
    if (open_ll(dev)) dev->lldev->on_cap_frdy.store(cb);
}

void rk_cap_set_err_cb(ravik_dev_t *dev, ravik_cap_err_cb cb) {
    rk_log(RK_DBG, "[%s] set on_cap_err to %p\n", "ravik_cap_set_callback_on_error",
           reinterpret_cast<void *>(cb));
    if (open_ll(dev)) dev->lldev->on_cap_err.store(cb);
}

int _ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf, uint32_t buf_len,
                          ravik_frame_info_t *finfo_out, int64_t timeout_msec) {
    static const char *fn = "_ravik_cap_get_frames";
    ravik_ll_dev_t *ll = open_ll(dev);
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

    int32_t code = ll->err_code.load();
    if (code < 0) {
        // Frames that arrived before the error go out first: a caller told of an error
        // could not know that frames were put into its buffer. The error follows (pending,
        // or already delivered to the error callback).
        _cap_handle_rdy_data(dev, frame_num);
        const uint32_t taken = frame_num - req.remaining;
        return finish(taken > 0 ? static_cast<int>(taken) : code);
    }

    if (timeout_msec != 0) {
        while (ll->cap_stop.load() == 0) {
            pthread_mutex_lock(&ll->mutex);
            // Frames that arrived before this wait need no wake-up; the completion handler
            // signals under the mutex, so nothing fed after this check is missed.
            int r = 0;
            if (ll->cap_stop.load() == 0 && (ll->err_stop.load() || frames_ready(ll) == 0))
                r = pthread_cond_timedwait(&ll->cond, &ll->mutex, &deadline);
            pthread_mutex_unlock(&ll->mutex);
            if (r == ETIMEDOUT) {
                rk_log(RK_INF, "[%s]  timeout ... (%s)\n", fn, strerror(r));
                break;
            }
            _cap_handle_rdy_data(dev, req.remaining);
            if (req.remaining == 0) break;
        }
    } else {
        pthread_mutex_lock(&ll->mutex);
        pthread_mutex_unlock(&ll->mutex);
    }

    if (!ll->is_capturing.load()) {
        rk_log(RK_TRC, "[%s] device is not capturing\n", fn);
        _cap_handle_rdy_data(dev, req.remaining);
        return finish(-2);
    }
    _cap_handle_rdy_data(dev, req.remaining);
    return finish(static_cast<int>(frame_num - req.remaining));
}

extern "C" {

RAVIK_API bool ravik_cap_set_frame_buffer(ravik_dev_t *dev, void *buf, uint32_t size) {
    (void)buf;
    if (!dev) return false;
    if (!open_ll(dev) || dev->lldev->is_capturing.load()) {
        rk_log(RK_ERR,
               "[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
               "ravik_cap_set_frame_buffer");
        return false;
    }
    rk_dev_set_busy(dev, true);
    bool ok = rk_cap_set_frame_buffer(dev, size);
    rk_dev_set_busy(dev, false);
    return ok;
}

RAVIK_API bool ravik_cap_get_frame_buffer(ravik_dev_t *dev, void **buf_out, uint32_t *size_out) {
    if (buf_out) *buf_out = nullptr;
    ravik_ll_dev_t *ll = open_ll(dev);
    if (!ll) return false;
    if (size_out) {
        rk_stream_cfg_t cfg{};
        rk_stream_get_cfg(ll->stream, &cfg);
        *size_out = cfg.max_frames * RAVIK_FRAME_BUF_UNIT;
    }
    return true;
}

RAVIK_API void ravik_cap_set_callback_on_frame_ready(ravik_dev_t *dev, ravik_cap_frdy_cb cb) {
    rk_cap_set_frdy_cb(dev, cb);
    rk_dev_set_busy(dev, false);
}

RAVIK_API void ravik_cap_set_callback_on_error(ravik_dev_t *dev, ravik_cap_err_cb cb) {
    rk_cap_set_err_cb(dev, cb);
    rk_dev_set_busy(dev, false);
}

RAVIK_API bool ravik_cap_is_ongoing(ravik_dev_t *dev) {
    ravik_ll_dev_t *ll = open_ll(dev);
    return ll && ll->is_capturing.load();
}

RAVIK_API bool ravik_cap_start(ravik_dev_t *dev) {
    static const char *fn = "_ravik_cap_start";
    if (!dev || !dev->lldev || !dev->lldev->is_open || !dev->lldev->usb.usb_handle) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", "ravik_cap_start");
        return false;
    }
    ravik_ll_dev_t *ll = dev->lldev;
    // The framer and the ring belong to a running capture until it is stopped.
    if (ll->is_capturing.load()) {
        rk_log(RK_ERR, "[%s] capture is running; stop it first\n", fn);
        return false;
    }
    rk_dev_set_busy(dev, true);
    if (libusb_clear_halt(ll->usb.usb_handle, RAVIK_CAP_EP) != 0)
        rk_log(RK_ERR, "[%s]  Clear halt failed on EP: %0x!\r\n", fn, RAVIK_CAP_EP);

    rk_stream_cfg_t cfg{};
    if (!ll->stream || rk_stream_get_cfg(ll->stream, &cfg)->max_frames <= 1) {
        rk_log(RK_ERR, "[%s]  capture buffer not set or size is not correct \n", fn);
        rk_dev_set_busy(dev, false);
        return false;
    }

    rk_log(RK_TRC, "[%s] Enter ... \n", fn);
    ll->to_cnt.store(0);
    ll->err_code.store(0);
    ll->err_arg.store(0);
    ll->err_stop.store(false);
    ll->cap_stop.store(0);
    rk_stream_reset(ll->stream);

    uint32_t rem = ll->cap_frame_limit ? ll->cap_frame_limit : kUnlimited;
    bool memory_hint_given = false;
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        libusb_transfer *t = ll->transfers[i];
        libusb_fill_bulk_transfer(t, ll->usb.usb_handle, RAVIK_CAP_EP, ll->tx_bufs[i],
                                  RAVIK_CAP_TX_LEN, on_transfer_event, dev,
                                  kFirstTimeoutStepMs * (i + 1));
        libusb_transfer_set_stream_id(t, static_cast<uint32_t>(i));
        ll->tx_inflight.fetch_add(1);
        const int r = libusb_submit_transfer(t);
        if (r != 0) {
            ll->tx_inflight.fetch_sub(1);
            rk_log(RK_ERR, "[%s] trans[%d] issue failed\n", fn, i);
            if (r == LIBUSB_ERROR_NO_MEM && !memory_hint_given) {
                memory_hint_given = true;
                log_usbfs_memory_limit(fn);
            }
            continue;
        }
        rem -= RAVIK_CAP_TX_LEN;
        rk_log(RK_TRC, "[%s] trans[%d] issue: txlen=%d (rem=%u frame)\n", fn, i, RAVIK_CAP_TX_LEN,
               rem);
    }

    // With no transfer in flight the camera's stream has nowhere to go: starting it would only
    // report success for a capture that cannot deliver a frame.
    if (ll->tx_inflight.load() == 0) {
        rk_log(RK_ERR, "[%s] no transfer could be submitted; capture not started\n", fn);
        rk_dev_set_busy(dev, false);
        return false;
    }
    rk_log(RK_DBG, "[%s] issue start cmd\n", fn);
    bool ok = ravik_ll_cap_start(ll, ll->cap_frame_limit);
    if (ok) {
        ll->is_capturing.store(true);
    } else {
        rk_log(RK_WRN, "[%s] ravik_ll_cap_start failed\n", fn);
        cancel_ring(ll, fn);
        wait_ring_idle(ll);
    }
    rk_dev_set_busy(dev, false);
    return ok;
}

RAVIK_API bool ravik_cap_stop(ravik_dev_t *dev) {
    rk_log(RK_DBG, "[%s] Enter\n", "ravik_cap_stop");
    if (!open_ll(dev)) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", "ravik_cap_stop");
        return false;
    }
    rk_dev_set_busy(dev, true);
    if (!dev->lldev->is_capturing.load()) {
        rk_dev_set_busy(dev, false);
        return true;
    }
    bool ok = stop_capture(dev);
    rk_dev_set_busy(dev, false);
    return ok;
}

RAVIK_API int ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf,
                                   uint32_t buf_len, ravik_frame_info_t *finfo) {
    rk_dev_set_busy(dev, true);
    int64_t timeout = static_cast<int64_t>(frame_num) * 1000 / 10 + 2000;
    int r = _ravik_cap_get_frames(dev, frame_num, buf, buf_len, finfo, timeout);
    rk_dev_set_busy(dev, false);
    return r;
}

RAVIK_API int ravik_cap_get_frame(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo) {
    static const char *fn = "_ravik_cap_get_frames";
    rk_dev_set_busy(dev, true);
    ravik_ll_dev_t *ll = open_ll(dev);
    if (!ll) {
        rk_log(RK_DBG, "[%s] Wrong params\n", fn);
        rk_dev_set_busy(dev, false);
        return -1;
    }
    rk_log(RK_TRC, "[%s] frame_num = %d, timeout_msec=%d\n", fn, 1, 0);
    ravik_frame_req_t req{1, 1, buf, buf_len, finfo};
    ll->get_req.store(&req);
    int result;
    int32_t code = ll->err_code.load();
    if (code < 0) {
        _cap_handle_rdy_data(dev, 1);  // as in the fetch: a frame that arrived first goes first
        result = req.remaining == 0 ? 1 : code;
    } else {
        if (ll->cap_stop.load() == 0) {
            pthread_mutex_lock(&ll->mutex);
            pthread_mutex_unlock(&ll->mutex);
        }
        if (!ll->is_capturing.load()) {
            rk_log(RK_TRC, "[%s] device is not capturing\n", fn);
            _cap_handle_rdy_data(dev, 1);
            result = -2;
        } else {
            _cap_handle_rdy_data(dev, 1);
            result = 1 - static_cast<int>(req.remaining);
        }
    }
    ll->get_req.store(nullptr);
    rk_dev_set_busy(dev, false);
    return result;
}

RAVIK_API bool ravik_cap_snapshot(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo) {
    ravik_ll_dev_t *ll = open_ll(dev);
    if (!ll) {
        rk_log(RK_ERR, "[%s] wrong parameters\n", "ravik_cap_snapshot");
        return false;
    }
    bool was_running = ll->is_capturing.load();
    // Without a running capture there is nothing to wait for.
    if (!was_running && !ravik_cap_start(dev)) return false;
    rk_dev_set_busy(dev, true);
    int n = _ravik_cap_get_frames(dev, 1, buf, buf_len, finfo, 2100);
    rk_dev_set_busy(dev, false);
    if (!was_running) ravik_cap_stop(dev);
    return n == 1;
}

RAVIK_API bool ravik_cap_wait(ravik_dev_t *dev, int32_t timeout_msec) {
    static const char *fn = "ravik_cap_wait";
    rk_log(RK_DBG, "[%s] timeout_msec=%d\n", fn, timeout_msec);
    ravik_ll_dev_t *ll = open_ll(dev);
    if (!ll) {
        rk_log(RK_DBG, "[%s] Wrong params\n", fn);
        return false;
    }
    if (!ll->is_capturing.load()) {
        rk_log(RK_DBG, "[%s] device is not capturing\n", fn);
        return false;
    }
    rk_dev_set_busy(dev, true);
    timespec deadline = deadline_after(timeout_msec);
    bool result = true;
    if (ll->err_code.load() >= 0 && ll->cap_stop.load() == 0) {
        while (ll->cap_stop.load() == 0) {
            pthread_mutex_lock(&ll->mutex);
            rk_dev_set_busy(dev, false);
            int r = 0;
            if (ll->cap_stop.load() == 0 && (ll->err_stop.load() || frames_ready(ll) == 0)) {
                if (timeout_msec == 0)
                    r = pthread_cond_wait(&ll->cond, &ll->mutex);
                else
                    r = pthread_cond_timedwait(&ll->cond, &ll->mutex, &deadline);
            }
            rk_dev_set_busy(dev, true);
            pthread_mutex_unlock(&ll->mutex);
            if (r == ETIMEDOUT) {
                rk_log(RK_INF, "[%s]  timeout ...\n", fn);
                result = false;
                break;
            }
            _cap_handle_rdy_data(dev, 0x7FFFFFFF);
        }
    }
    _cap_handle_rdy_data(dev, 0x7FFFFFFF);
    rk_dev_set_busy(dev, false);
    return result;
}

}  // extern "C"

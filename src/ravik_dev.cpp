// Device access: listing, open and close, reset, register and parameter batches.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ravik/ravik_dev.h"
#include "ravik_calib_pkg.h"
#include "ravik_cap.h"
#include "ravik_cap_ring.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_calib_dir.h"
#include "rk_dev_call.h"
#include "rk_dev_param.h"
#include "rk_drv.h"
#include "rk_log.h"
#include "rk_stream.h"

namespace {

constexpr uint32_t kOpenMaxFrames = 10;
// With the next constant this bounds the wait in close: 30 polls of 100 ms, about 3 seconds.
constexpr int kCloseWaitTries = 30;
constexpr int kCloseWaitMs = 100;
constexpr uint32_t kMaxResetTarget = 8;
// Fixed for compatibility: the log texts of this file ("Device handler Is NULL!\r\n", "api
// wait timeout", ...), spacing and line ends included, are what log readers search for.

ravik_ll_dev_t *new_ll_dev() {
    auto *ll = new (std::nothrow) ravik_ll_dev_t();
    if (ll) ll->silence_ms.store(RAVIK_CAP_SILENCE_DEFAULT_MS);
    return ll;
}

// Works on a half-finished alloc_names too, since free accepts null. Clearing the pointers makes a
// second call harmless.
void free_names(ravik_dev_t *dev) {
    for (auto &uc : dev->use_case) {
        free(uc.img_file);
        free(uc.param_file);
        uc.img_file = nullptr;
        uc.param_file = nullptr;
    }
}

// On failure the buffers already obtained stay in the handle; fail_open releases them through
// free_names. calloc makes each buffer start as an empty string.
bool alloc_names(ravik_dev_t *dev) {
    for (auto &uc : dev->use_case) {
        uc.img_file = static_cast<char *>(calloc(1, RAVIK_NAME_BUF_LEN));
        uc.param_file = static_cast<char *>(calloc(1, RAVIK_NAME_BUF_LEN));
        if (!uc.img_file || !uc.param_file) return false;
    }
    return true;
}

bool param_get_items(ravik_dev_t *dev, ravik_param_item_t *items, int count) {
    static const char *fn = "_ravik_param_batch_get";
    if (count <= 0) return true;
    ravik_ll_dev_t *ll = rk_dev_open_record(dev);
    if (!ll) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    auto *dv = static_cast<ravik_ll_param_t *>(calloc(count, sizeof(ravik_ll_param_t)));
    if (!dv) return false;
    for (int i = 0; i < count; ++i) {
        dv[i].id = static_cast<uint8_t>(items[i].param_id);
        dv[i].len = items[i].param_val_len;
    }
    rk_log(RK_DBG, "[%s] get %d param\n", fn, count);
    bool ok = ravik_ll_param_get(ll, dv, count);
    if (ok) {
        for (int i = 0; i < count; ++i) {
            items[i].param_val_len = dv[i].len;
            memcpy(items[i].param_val, dv[i].val, RAVIK_PARAM_VAL_MAX);
        }
    }
    free(dv);
    return ok;
}

// In data-upload mode the camera streams its calibration package as one frame, far larger
// than an image: the capture takes frames up to the package's bound then.
void note_dev_mode(ravik_dev_t *dev, const ravik_param_item_t *items, int count) {
    for (int i = 0; i < count; ++i) {
        if (items[i].param_id != RAVIK_PARAM_DEV_MODE) continue;
        const bool data_up = items[i].param_val[0] == RAVIK_DEV_MODE_DATA_UP;
        rk_cap_set_frame_limit(dev, data_up ? RK_CALIB_PKG_MAX : 0);
    }
}

bool param_set_items(ravik_dev_t *dev, const ravik_param_item_t *items, int count) {
    static const char *fn = "_ravik_param_batch_set";
    if (count < 0 || (count > 0 && !items)) return false;
    auto *dv =
        static_cast<ravik_ll_param_t *>(calloc(count > 0 ? count : 1, sizeof(ravik_ll_param_t)));
    if (!dv) return false;
    for (int i = 0; i < count; ++i) {
        dv[i].id = static_cast<uint8_t>(items[i].param_id);
        dv[i].len = items[i].param_val_len;
        memcpy(dv[i].val, items[i].param_val, RAVIK_PARAM_VAL_MAX);
    }
    rk_log(RK_DBG, "[%s] set %d param\n", fn, count);
    bool ok = false;
    ravik_ll_dev_t *ll = rk_dev_open_record(dev);
    if (!ll)
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
    else
        ok = ravik_ll_param_set(ll, dv, count);
    free(dv);
    if (ok) note_dev_mode(dev, items, count);
    return ok;
}

// Everything an open acquired, released in the reverse order of the open; each step only when
// the open got that far. The one release of a failed open and of a close (which first stops
// whatever runs on the device). Without a heap-owned handle to release (release_handle false,
// an open reusing the handle) the handle record stays.
void release_dev(ravik_dev_t *dev, bool release_handle) {
    // The path leaves the handle before the record does: a call that finds no record (it was
    // not refused, the handle holds no device) finds no path either.
    char *path = dev->path;
    dev->path = nullptr;
    ravik_ll_dev_t *ll = rk_dev_detach(dev);
    if (ll) {
        ravik_drv_t *drv = ll->driver;
        if (ll->drv_inited && drv->op->uninit) drv->op->uninit(drv);
        rk_cap_ring_free(ll);
        if (ll->stream) rk_stream_destroy(ll->stream);
        if (ll->mutex_inited) pthread_mutex_destroy(&ll->mutex);
        if (ll->cond_inited) pthread_cond_destroy(&ll->cond);
        if (ll->usb_opened) ravik_ll_dev_close(ll);
        ravik_ll_dev_release_ctx(ll);  // left by a failed scan or a reset that found no camera
        delete ll;
    }
    free(path);
    free_names(dev);
    // Only this device's close forgets it as the one opened last.
    ravik_dev_t *self = dev;
    g_dev.compare_exchange_strong(self, nullptr);
    if (release_handle && dev->heap_owned) free(dev);
}

// The calibration folder of this open, made when missing; the handle's path names it too.
void take_calib_dir(ravik_dev_t *dev) {
    ravik_ll_dev_t *ll = dev->lldev;
    ll->calib_dir = rk_calib_dir_for(dev->product, reinterpret_cast<const char *>(dev->serial));
    ll->calib_dir_ok = rk_calib_dir_prepare(ll->calib_dir);
    if (dev->path && !ll->calib_dir.empty())
        snprintf(dev->path, RAVIK_NAME_BUF_LEN, "%s/", ll->calib_dir.c_str());
}

// The hot-plug watcher tells of this camera by what the open read.
void note_identity(ravik_dev_t *dev) {
    rk_ll_ident_t id{};
    id.known = true;
    memcpy(id.vendor, dev->vendor, sizeof id.vendor);
    memcpy(id.product, dev->product, sizeof id.product);
    memcpy(id.serial, dev->serial, sizeof id.serial);
    ravik_ll_note_identity(dev->lldev, id);
}

ravik_dev_t *fail_open(ravik_dev_t *dev) {
    release_dev(dev, true);
    return nullptr;
}

// Waits for the calls still running on the device. After the time the close grants them the
// close goes on, but nothing is released under a call: only a frame-ready callback that does
// not return can hold it longer.
void wait_for_calls(ravik_dev_t *dev) {
    static const char *fn = "ravik_dev_close";
    if (rk_dev_calls_wait(dev, kCloseWaitTries * kCloseWaitMs)) return;
    rk_log(RK_WRN, "[%s]  api wait timeout\n", fn);
    while (!rk_dev_calls_wait(dev, kCloseWaitMs)) {
    }
}

// The close: no new call gets in; every transfer in flight (commands of other threads, the
// capture ring) is cancelled and reaped while the event thread still runs; waiting calls are
// woken; once no call runs, the capture is stopped on the camera and everything is released,
// the USB connection last but the handle record.
// False when the close is refused: it was called from inside a call on the same device.
bool close_dev(ravik_dev_t *dev, bool release_handle) {
    static const char *fn = "ravik_dev_close";
    rk_log(RK_DBG, "[%s] close ravik device @ %p\n", fn, static_cast<void *>(dev));
    if (!dev || !dev->lldev) return true;
    if (rk_dev_call_on_this_thread(dev)) {
        rk_log(RK_ERR,
               "[%s] called from inside a call on the same device (a frame or error "
               "callback): not closed; close it after that call returns\n",
               fn);
        return false;
    }
    ravik_ll_dev_t *ll = dev->lldev;
    rk_dev_calls_refuse(dev);
    // A USB interface reset under way finishes first (it opens nothing again once the close
    // has begun): cut off, its stop and reset commands would leave the camera streaming.
    { std::lock_guard<std::mutex> reset_lk(ll->reset_mu); }
    ravik_ll_dev_quiesce(ll);
    if (ll->is_capturing.load()) {
        rk_log(RK_DBG, "[%s] Enter\n", "ravik_cap_stop");
        rk_cap_halt(dev);
    }
    wait_for_calls(dev);
    if (ll->is_capturing.load() || ll->cam_streaming.load()) {
        ravik_ll_dev_resume(ll);
        if (!rk_cap_finish_stop(dev)) rk_log(RK_ERR, "[%s] stop capture failed!\n", fn);
    }
    // The ring's completions read the record through the handle: none may be in flight when
    // the record leaves it, whatever state the capture was left in.
    rk_cap_ring_cancel(ll, fn);
    if (!rk_cap_ring_wait_stopped(ll)) rk_log(RK_ERR, "[%s] ring transfers still in flight\n", fn);
    rk_dev_set_open(dev, false);
    release_dev(dev, release_handle);
    return true;
}

}  // namespace

bool rk_param_set_items(ravik_dev_t *dev, const ravik_param_item_t *items, int count) {
    return param_set_items(dev, items, count);
}

bool rk_param_get_items(ravik_dev_t *dev, ravik_param_item_t *items, int count) {
    return param_get_items(dev, items, count);
}

extern "C" {

// Fills the entries with the location data of the cameras found and returns their number; no
// device is opened. The low-level records are a temporary array, so the results own nothing.
RAVIK_API int ravik_dev_list(ravik_dev_t *dev_list, int dev_list_num) {
    if (!dev_list || dev_list_num <= 0) {
        rk_log(RK_ERR, "[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", "ravik_dev_list",
               static_cast<void *>(dev_list), dev_list_num);
        return 0;
    }
    // Wipes the whole array, including lldev, so it must not contain handles that are still open.
    memset(dev_list, 0, sizeof(ravik_dev_t) * static_cast<size_t>(dev_list_num));
    auto *recs = new (std::nothrow) ravik_ll_usb_t[dev_list_num]();
    if (!recs) return 0;
    int n = ravik_ll_dev_list(recs, dev_list_num);
    for (int i = 0; i < n; ++i) {
        dev_list[i].usb_bus = recs[i].usb_bus;
        dev_list[i].usb_port = recs[i].usb_port;
        dev_list[i].usb_addr = recs[i].usb_addr;
        dev_list[i].usb_speed = recs[i].usb_speed;
        dev_list[i].loc_valid = recs[i].loc_valid;
    }
    delete[] recs;
    return n;
}

RAVIK_API ravik_dev_t *ravik_dev_open(ravik_dev_t *dev) {
    static const char *fn = "ravik_dev_open";
    if (!dev) {
        if (default_dev.lldev) {
            rk_log(RK_ERR, "[%s] default device may not close properly!", fn);
            return nullptr;
        }
        memset(&default_dev, 0, sizeof default_dev);
        dev = &default_dev;
    }
    if (rk_dev_open_record(dev)) {
        rk_log(RK_WRN, "[%s] device not close correctly. close it..\n", fn);
        if (!close_dev(dev, false)) return nullptr;
    }
    if (!dev->lldev) {
        ravik_ll_dev_t *ll = new_ll_dev();
        if (!ll) return nullptr;
        ll->usb.usb_bus = dev->usb_bus;
        ll->usb.usb_port = dev->usb_port;
        ll->usb.usb_addr = dev->usb_addr;
        ll->usb.usb_speed = dev->usb_speed;
        ll->usb.loc_valid = dev->loc_valid;
        rk_dev_attach(dev, ll);
    }
    ravik_ll_dev_t *ll = dev->lldev;
    if (!alloc_names(dev)) return fail_open(dev);
    rk_log(RK_DBG, "[%s] open ravik device @ %p\n", fn, static_cast<void *>(dev));

    if (!ravik_ll_dev_open(ll)) {
        rk_log(RK_ERR, "[%s] open device failed!\n", fn);
        return fail_open(dev);
    }
    ll->usb_opened = true;
    dev->usb_bus = ll->usb.usb_bus;
    dev->usb_port = ll->usb.usb_port;
    dev->usb_addr = ll->usb.usb_addr;
    dev->loc_valid = ll->usb.loc_valid;
    dev->usb_speed = ll->usb.usb_speed;

    dev->path = static_cast<char *>(calloc(1, RAVIK_NAME_BUF_LEN));
    if (dev->path)
        strcpy(dev->path, ".\\");
    else
        rk_log(RK_ERR, "[%s] Path malloc failed\n", fn);
    rk_dev_set_open(dev, true);

    ravik_param_item_t info[3] = {};
    info[0].param_id = RAVIK_PARAM_VENDOR;
    info[1].param_id = RAVIK_PARAM_PRODUCT;
    info[2].param_id = RAVIK_PARAM_SERIAL;
    if (!param_get_items(dev, info, 3)) {
        rk_log(RK_WRN, "[%s]  cannot get info of device\n", fn);
        return fail_open(dev);
    }
    // Values hold at most 18 bytes; the 32-char fields keep a terminating NUL.
    memset(dev->vendor, 0, sizeof dev->vendor);
    memset(dev->product, 0, sizeof dev->product);
    memset(dev->serial, 0, sizeof dev->serial);
    memcpy(dev->vendor, info[0].param_val, RAVIK_PARAM_VAL_MAX);
    memcpy(dev->product, info[1].param_val, RAVIK_PARAM_VAL_MAX);
    size_t serial_len = info[2].param_val_len;
    if (serial_len > RAVIK_PARAM_VAL_MAX) serial_len = RAVIK_PARAM_VAL_MAX;
    memcpy(dev->serial, info[2].param_val, serial_len);
    note_identity(dev);
    take_calib_dir(dev);

    // Each device gets its own driver record: the registry's entries are templates, so that two
    // cameras of one chip code never share a driver's private state.
    const ravik_drv_t *found = ravik_drv_find(dev);
    if (!found) {
        rk_log(RK_ERR, "[%s] cannot find driver for device: product=%s\n", fn, dev->product);
        return fail_open(dev);
    }
    if (!rk_drv_bind(ll, found)) {
        rk_log(RK_ERR, "[%s] malloc failed\n", fn);
        return fail_open(dev);
    }

    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    int r = pthread_cond_init(&ll->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r != 0) {
        rk_log(RK_ERR, "[%s] pthread_cond_init failed\n", fn);
        return fail_open(dev);
    }
    ll->cond_inited = true;
    if (pthread_mutex_init(&ll->mutex, nullptr) != 0) {
        rk_log(RK_ERR, "[%s] pthread_mutex_init failed\n", fn);
        return fail_open(dev);
    }
    ll->mutex_inited = true;

    ll->stream = rk_stream_create(rk_stream_cfg_t{kOpenMaxFrames});
    if (!ll->stream) {
        rk_log(RK_ERR, "[%s] rk_stream_create failed\n", fn);
        return fail_open(dev);
    }
    if (!rk_cap_ring_alloc(ll, fn)) return fail_open(dev);

    rk_dev_set_busy(dev, false);
    g_dev = dev;
    ll->is_capturing.store(false);
    ll->cap_stop.store(1);

    ravik_drv_t *drv = ll->driver;
    ll->drv_inited = true;
    if (drv->op->init) drv->op->init(drv, dev);
    if (drv->op->use_case_get_info) {
        drv->op->use_case_get_info(drv, &dev->use_case[0], 0);
        drv->op->use_case_get_info(drv, &dev->use_case[1], 1);
    }
    // An unwritable folder was reported by take_calib_dir: fetching would write nothing.
    if (ll->calib_dir_ok && drv->op->calib_save && drv->op->calib_save(drv, nullptr, 0, 2) < 0)
        rk_calib_pkg_load(dev);
    return dev;
}

RAVIK_API ravik_dev_t *ravik_dev_open_by_fd(int fd) {
    (void)fd;
    rk_log(RK_ERR, "[%s] ravik_dev_open_by_fd currently only support in android!\n",
           "ravik_dev_open_by_fd");
    return nullptr;
}

RAVIK_API void ravik_dev_close(ravik_dev_t *dev) {
    close_dev(dev, true);
}

RAVIK_API bool ravik_dev_reset(ravik_dev_t *dev, uint32_t target) {
    static const char *fn = "ravik_dev_reset";
    rk_log(RK_DBG, "[%s] rest device (target=%d)\n", fn, static_cast<int>(target));
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    if (target > kMaxResetTarget) {
        rk_log(RK_ERR, "[%s] wrong reset target: %d\n", fn, static_cast<int>(target));
        return false;
    }
    if (target != kResetTargetUsbIf) return ravik_ll_dev_reset(call.ll(), target);
    std::lock_guard<std::mutex> reset_lk(call.ll()->reset_mu);
    // A close that began before this reset got here stops the camera itself.
    if (call.ll()->closing.load()) return false;
    // The ring's transfers belong to the connection the reset replaces.
    std::lock_guard<std::mutex> cap_lk(call.ll()->cap_mu);
    if (call.ll()->is_capturing.load()) {
        rk_log(RK_INF, "[%s] capture running: stopping it before the USB interface reset\n", fn);
        // The ring is drained whatever the stop command's fate, and the camera comes back from
        // the reset with its stream stopped: no capture outlives the reset.
        rk_cap_stop_running(dev);
        call.ll()->is_capturing.store(false);
    }
    // The camera comes back from the reset with its stream stopped.
    call.ll()->cam_streaming.store(false);
    return ravik_ll_dev_reset(call.ll(), target);
}

RAVIK_API bool ravik_dev_is_gone(ravik_dev_t *dev) {
    rk_dev_call call(dev);
    return call && ravik_ll_is_gone(call.ll());
}

RAVIK_API int ravik_dev_calib_dir(ravik_dev_t *dev, char *dir, int len) {
    rk_dev_call call(dev);
    if (!call || !dir || len <= 0) return -1;
    const std::string &folder = call.ll()->calib_dir;
    if (folder.size() >= static_cast<size_t>(len)) return -1;
    memcpy(dir, folder.c_str(), folder.size() + 1);
    return static_cast<int>(folder.size());
}

RAVIK_API bool ravik_reg_batch_write(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                     const uint32_t *reg_val, uint16_t reg_num) {
    static const char *fn = "ravik_reg_batch_write";
    rk_log(RK_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", fn, target,
           static_cast<int>(reg_base), reg_num, static_cast<const void *>(reg_val));
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    return ravik_ll_reg_write(call.ll(), target, reg_base, reg_val, reg_num);
}

RAVIK_API bool ravik_reg_batch_read(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                    uint32_t *reg_val, uint16_t reg_num) {
    static const char *fn = "ravik_reg_batch_read";
    rk_log(RK_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", fn, target,
           static_cast<int>(reg_base), reg_num, static_cast<void *>(reg_val));
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return false;
    }
    return ravik_ll_reg_read(call.ll(), target, reg_base, reg_val, reg_num);
}

RAVIK_API bool ravik_param_batch_set(ravik_dev_t *dev, const ravik_param_item_t *items, int count) {
    rk_dev_call call(dev);
    return param_set_items(call ? dev : nullptr, items, count);
}

RAVIK_API bool ravik_param_batch_get(ravik_dev_t *dev, ravik_param_item_t *items, int count) {
    rk_dev_call call(dev);
    return count <= 0 || (items && param_get_items(call ? dev : nullptr, items, count));
}

}  // extern "C"

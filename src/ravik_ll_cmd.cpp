// Command protocol on endpoint 0: one control transfer per command, then a status query about
// the last command the camera received.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ravik_ll.h"
#include "rk_le.h"
#include "rk_log.h"
#include "rk_reply.h"

namespace {

// A command waits about one second for its completion, as 100 checks 10 ms apart would.
constexpr int kCmdWaitMs = 1000;
constexpr int kMaxPayload = 0xFFFF;

// Completion of one command. The handler copies what the caller needs (status, length, reply
// bytes) and libusb frees the transfer right after it (LIBUSB_TRANSFER_FREE_TRANSFER), so no
// command transfer outlives its completion: a teardown that has reaped every completion
// leaves none behind, whichever thread issued it. Flag and wake-up happen under the mutex, so
// the waiter may release this record as soon as it sees the flag.
struct cmd_done_t {
    ravik_ll_dev_t *dev = nullptr;
    uint8_t *reply = nullptr;  // where a read's payload goes
    int32_t reply_len = 0;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual_length = 0;
};

// The predicate covers a completion that came before the wait began as well as spurious wake-ups.
// False means the command was still pending at the deadline. The steady clock keeps the wait
// unaffected by changes to the system time.
bool wait_done_until(cmd_done_t &w, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(w.m);
    return w.cv.wait_until(lk, deadline, [&] { return w.done; });
}

bool is_done(cmd_done_t &w) {
    std::lock_guard<std::mutex> lk(w.m);
    return w.done;
}

// After a cancel the completion must be delivered before the record can go. When the event
// thread has ended, this thread runs the USB library's event handling itself.
void wait_cancelled(ravik_ll_dev_t *dev, cmd_done_t &w) {
    while (!is_done(w)) {
        if (dev->usb.evt_running.load())
            wait_done_until(w, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        else
            ravik_ll_reap_events(dev, 100);
    }
}

int map_status(libusb_transfer_status status, int actual_length) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return actual_length;
        case LIBUSB_TRANSFER_ERROR:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        default:
            rk_log(RK_WRN, "[%s] unrecognised status code %d", "ravik_ll_exe_cmd",
                   static_cast<int>(status));
            return LIBUSB_ERROR_OTHER;
    }
}

// A camera that answers busy for ever would hold the calling thread for ever; long camera
// operations report progress in other ways (data-transfer acks), so give up after this long.
std::atomic<int> g_busy_limit_ms{30000};

// One status check: queries again while the camera says busy. False after a failed query
// (logged by the command), a reply about another command or a failure (logged here).
bool status_wait(ravik_ll_dev_t *dev, uint8_t code, uint8_t sub) {
    static const char *fn = "ravik_ll_check_last_cmd";
    const int limit_ms = g_busy_limit_ms.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        uint8_t reply[LL_STATUS_LEN] = {};
        if (!ravik_ll_exe_cmd(dev, false, LL_CMD_STATUS, LL_SUB_STATUS, reply, LL_STATUS_LEN,
                              LL_USB_TIMEOUT_MS))
            return false;
        const rk_status_t st = rk_status_parse(reply, sizeof reply, code, sub);
        switch (st.verdict) {
            case rk_status_e::done:
                return true;
            case rk_status_e::bad_length:  // exe_cmd admits only full replies
                return false;
            case rk_status_e::other_command:
                rk_log(RK_WRN, "[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", fn,
                       st.code, st.sub, code, sub);
                return false;
            case rk_status_e::failed:
                rk_log(RK_ERR, "[%s] %s\n", fn, st.text);
                return false;
            case rk_status_e::busy:
                break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            rk_log(RK_ERR, "[%s] camera still busy after %d ms\n", fn, limit_ms);
            return false;
        }
    }
}

void put_reg_hdr(uint8_t *p, uint8_t target, uint32_t first, uint16_t byte_cnt) {
    p[0] = target;
    rk_store_le32(p + 1, first);
    rk_store_le16(p + 5, byte_cnt);
}

}  // namespace

void ravik_ll_set_busy_limit_ms(int ms) {
    g_busy_limit_ms.store(ms);
}

void LIBUSB_CALL _ravik_ll_on_cmd_finish(libusb_transfer *t) {
    rk_log(RK_TRC, "[%s] tx actual_len = %d, status  = %d\n", "_ravik_ll_on_cmd_finish",
           t->actual_length, static_cast<int>(t->status));
    auto *w = static_cast<cmd_done_t *>(t->user_data);
    ravik_ll_xfer_done(w->dev, t);
    std::lock_guard<std::mutex> lk(w->m);
    w->status = t->status;
    w->actual_length = t->actual_length;
    if (w->reply && t->actual_length > 0) {
        const int n = t->actual_length < w->reply_len ? t->actual_length : w->reply_len;
        memcpy(w->reply, libusb_control_transfer_get_data(t), static_cast<size_t>(n));
    }
    w->done = true;
    w->cv.notify_all();
}

bool ravik_ll_exe_cmd(ravik_ll_dev_t *dev, bool write, uint8_t code, uint16_t sub, void *buf,
                      int32_t len, uint32_t timeout_ms) {
    static const char *fn = "ravik_ll_exe_cmd";
    if (!dev) {
        rk_log(RK_ERR, "[%s]  USB handler Is NULL!\r\n", fn);
        return false;
    }
    if (len < 0 || len > kMaxPayload || (len > 0 && !buf)) {
        rk_log(RK_ERR, "[%s] exe usb cmd failed: %s\n", fn,
               libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
        return false;
    }
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t) {
        rk_log(RK_ERR, "[%s] no memory\n", fn);
        return false;
    }
    auto *block = static_cast<uint8_t *>(calloc(1, LIBUSB_CONTROL_SETUP_SIZE + len));
    if (!block) {
        rk_log(RK_ERR, "[%s] no memory\n", fn);
        libusb_free_transfer(t);
        return false;
    }
    libusb_fill_control_setup(block, write ? LL_REQ_WRITE : LL_REQ_READ, code, sub, 0,
                              static_cast<uint16_t>(len));
    if (write && len > 0) memcpy(block + LIBUSB_CONTROL_SETUP_SIZE, buf, len);

    cmd_done_t w;
    w.dev = dev;
    if (!write) {
        w.reply = static_cast<uint8_t *>(buf);
        w.reply_len = len;
    }
    // The handle is filled in by the gate at submission.
    libusb_fill_control_transfer(t, nullptr, block, _ravik_ll_on_cmd_finish, &w, timeout_ms);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
    const int sr = ravik_ll_submit(dev, t);
    if (sr != 0) {
        // A camera that left was reported once (ravik_ll_note_gone).
        if (sr == LL_SUBMIT_REFUSED)
            rk_log(RK_ERR, "[%s]  USB handler Is NULL!\r\n", fn);
        else if (sr != LIBUSB_ERROR_NO_DEVICE)
            rk_log(RK_ERR, "[%s] libusb_submit_transfer failed\n", fn);
        libusb_free_transfer(t);
        return false;
    }

    // The wait ends at the completion itself. From here on t belongs to libusb: it is freed
    // right after its completion, and only the gate may still cancel it while it flies.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCmdWaitMs);
    int result;
    if (!wait_done_until(w, deadline)) {
        rk_log(RK_WRN, "[%s] contrl trans timeout , cancel it\n", fn);
        ravik_ll_cancel(dev, t);
    }
    if (!is_done(w)) {
        rk_log(RK_ERR, "[%s] control transfer timeout !\n", fn);
        wait_cancelled(dev, w);
        result = LIBUSB_ERROR_TIMEOUT;
    } else {
        std::lock_guard<std::mutex> lk(w.m);
        result = map_status(w.status, w.actual_length);
    }
    if (result == len) return true;
    rk_log(RK_ERR, "[%s] exe usb cmd failed: %s\n", fn, libusb_error_name(result));
    return false;
}

bool ravik_ll_check_last_cmd(ravik_ll_dev_t *dev, uint8_t code, uint8_t sub) {
    if (!dev) {
        rk_log(RK_ERR, "[%s]  USB handler Is NULL!\r\n", "ravik_ll_exe_cmd");
        return false;
    }
    return status_wait(dev, code, sub);
}

ll_cmd_e ravik_ll_command(ravik_ll_dev_t *dev, uint8_t code, uint16_t sub, const void *payload,
                          int32_t len, uint32_t timeout_ms) {
    // A write only reads the payload.
    if (!ravik_ll_exe_cmd(dev, true, code, sub, const_cast<void *>(payload), len, timeout_ms))
        return ll_cmd_e::not_sent;
    return status_wait(dev, code, static_cast<uint8_t>(sub)) ? ll_cmd_e::ok
                                                             : ll_cmd_e::status_failed;
}

ll_query_e ravik_ll_query(ravik_ll_dev_t *dev, uint8_t code, uint16_t sub, const void *request,
                          int32_t request_len, void *reply, int32_t reply_len,
                          uint32_t timeout_ms) {
    switch (ravik_ll_command(dev, code, sub, request, request_len, timeout_ms)) {
        case ll_cmd_e::not_sent:
            return ll_query_e::request_not_sent;
        case ll_cmd_e::status_failed:
            return ll_query_e::request_failed;
        case ll_cmd_e::ok:
            break;
    }
    if (!ravik_ll_exe_cmd(dev, false, code, sub, reply, reply_len, timeout_ms))
        return ll_query_e::reply_not_read;
    return status_wait(dev, code, static_cast<uint8_t>(sub)) ? ll_query_e::ok
                                                             : ll_query_e::reply_failed;
}

bool ravik_ll_cap_start(ravik_ll_dev_t *dev, uint32_t frames) {
    rk_log(RK_TRC, "[%s] Enter\n", "ravik_ll_cap_start");
    uint8_t payload[4];
    rk_store_le32(payload, frames);
    return ravik_ll_command(dev, LL_CMD_REG, LL_SUB_CAP_START, payload, sizeof payload,
                            LL_USB_TIMEOUT_MS) == ll_cmd_e::ok;
}

bool ravik_ll_cap_stop(ravik_ll_dev_t *dev) {
    const uint8_t payload = LL_CMD_REG;
    return ravik_ll_command(dev, LL_CMD_REG, LL_SUB_CAP_STOP, &payload, 1, LL_USB_TIMEOUT_MS) ==
           ll_cmd_e::ok;
}

bool ravik_ll_reg_write(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, const uint32_t *values,
                        uint16_t count) {
    if (count > 0 && !values) return false;
    size_t total = LL_REG_HDR_LEN + 4u * count;
    auto *block = static_cast<uint8_t *>(malloc(total));
    if (!block) {
        rk_log(RK_ERR, "[%s] malloc failed\n", "ravik_ll_reg_write");
        return false;
    }
    put_reg_hdr(block, target, first, static_cast<uint16_t>(4u * count));
    for (uint16_t i = 0; i < count; ++i) rk_store_le32(block + LL_REG_HDR_LEN + 4u * i, values[i]);
    // A block above 65535 bytes cannot travel in one command; exe_cmd refuses it.
    ll_cmd_e r = ravik_ll_command(dev, LL_CMD_REG, LL_SUB_REG_WRITE, block,
                                  static_cast<int32_t>(total), LL_USB_TIMEOUT_MS);
    free(block);
    return r == ll_cmd_e::ok;
}

bool ravik_ll_reg_read(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, uint32_t *values,
                       uint16_t count) {
    static const char *fn = "ravik_ll_reg_read";
    if (count == 0) return true;
    if (!values) return false;
    uint32_t r = first;
    uint32_t *pos = values;
    for (int left = count; left > 0;) {
        const int k = left < LL_REG_CHUNK ? left : LL_REG_CHUNK;
        uint8_t hdr[LL_REG_HDR_LEN];
        put_reg_hdr(hdr, target, r, static_cast<uint16_t>(4 * k));
        uint8_t reply[4 * LL_REG_CHUNK];
        ll_query_e q = ravik_ll_query(dev, LL_CMD_REG, LL_SUB_REG_READ, hdr, sizeof hdr, reply,
                                      4 * k, LL_USB_TIMEOUT_MS);
        if (q != ll_query_e::ok) {
            rk_log(RK_ERR, "[%s] %s phase failed\n", fn,
                   ll_query_write_failed(q) ? "write" : "read");
            return false;
        }
        rk_reg_reply_parse(reply, 4u * k, pos, k);
        r += k;
        pos += k;
        left -= k;
    }
    return true;
}

bool ravik_ll_param_set(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n) {
    if (n < 0 || (n > 0 && !items)) return false;
    return ravik_ll_command(dev, LL_CMD_DEV, LL_SUB_PARAM_SET, items, LL_DEV_ITEM_LEN * n,
                            LL_USB_TIMEOUT_MS) == ll_cmd_e::ok;
}

bool ravik_ll_param_get(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n) {
    static const char *fn = "ravik_ll_param_get";
    if (n <= 0) return true;
    if (!items) return false;
    for (int i = 0; i < n; ++i) {
        items[i].len = 0;
        memset(items[i].val, 0, sizeof items[i].val);
    }
    for (int at = 0; at < n; at += LL_PARAM_CHUNK) {
        const int k = n - at < LL_PARAM_CHUNK ? n - at : LL_PARAM_CHUNK;
        ravik_ll_param_t *chunk = items + at;
        uint8_t reply[LL_DEV_ITEM_LEN * LL_PARAM_CHUNK];
        switch (ravik_ll_query(dev, LL_CMD_DEV, LL_SUB_PARAM_GET, chunk, LL_DEV_ITEM_LEN * k, reply,
                               LL_DEV_ITEM_LEN * k, LL_USB_TIMEOUT_MS)) {
            case ll_query_e::request_not_sent:
                rk_log(RK_ERR, "[%s] write phase failed\n", fn);
                return false;
            case ll_query_e::request_failed:  // the status check said why
                return false;
            case ll_query_e::reply_not_read:
            case ll_query_e::reply_failed:
                rk_log(RK_ERR, "[%s] read phase failed\n", fn);
                return false;
            case ll_query_e::ok:
                break;
        }
        for (int i = 0; i < k; ++i) {
            const uint8_t claimed = rk_param_item_parse(reply + LL_DEV_ITEM_LEN * i, &chunk[i]);
            if (claimed > LL_PARAM_VAL_LEN)
                rk_log(RK_WRN, "[%s] param %u: value length %u cut to %u\n", fn, chunk[i].id,
                       claimed, static_cast<unsigned>(LL_PARAM_VAL_LEN));
        }
    }
    return true;
}

// ravik_ll_firmware_upgrade lives with the data transfer (ravik_data.cpp).

// The per-device USB event thread: runs every transfer completion of its device.
#include <libusb.h>
#include <sys/time.h>

#include "ravik_ll.h"
#include "rk_log.h"

namespace {

void log_event_error(int r) {
    static const char *fn = "ravik_ll_event_loop";
    rk_log(RK_ERR, "[%s] libusb reports error: %s\n", fn, libusb_error_name(r));
    if (r == LIBUSB_ERROR_INTERRUPTED)
        rk_log(RK_WRN, "[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", fn);
    else if (r == LIBUSB_ERROR_TIMEOUT)
        rk_log(RK_WRN, "[%s] libusb_handle_events timeout \n", fn);
}

}  // namespace

int ravik_ll_event_loop(ravik_ll_dev_t *dev, int period_ms, std::atomic<uint32_t> *stop) {
    static const char *fn = "ravik_ll_event_loop";
    dev->usb.evt_running.store(true);
    rk_log(RK_TRC, "[%s] Enter ll event loop...\n", fn);

    int r = 0;
    if (stop) {
        // The stop flag is tested between passes rather than handed to libusb as its
        // completion flag: libusb would read it without atomic access.
        for (;;) {
            timeval tv = rk_ll_timeval_ms(period_ms);
            r = libusb_handle_events_timeout_completed(dev->usb.usb_ctx, &tv, nullptr);
            if (r < 0) {
                log_event_error(r);
                if (r != LIBUSB_ERROR_BUSY && r != LIBUSB_ERROR_OVERFLOW) break;
            }
            if (stop->load()) break;
        }
    } else {
        timeval tv = rk_ll_timeval_ms(period_ms);
        r = libusb_handle_events_timeout_completed(dev->usb.usb_ctx, &tv, nullptr);
        if (r < 0) log_event_error(r);
    }

    dev->usb.evt_running.store(false);
    rk_log(RK_TRC, "[%s] Exit ll event loop...\n", fn);
    return r;
}

void *_ravik_ll_evt_thread(void *arg) {
    static const char *fn = "_ravik_ll_evt_thread";
    auto *dev = static_cast<ravik_ll_dev_t *>(arg);
    rk_log(RK_DBG, "[%s] enter\n", fn);
    ravik_ll_event_loop(dev, 500, &dev->usb.evt_stop);
    rk_log(RK_DBG, "[%s] exit\n", fn);
    return nullptr;
}

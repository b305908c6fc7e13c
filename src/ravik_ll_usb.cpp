// USB transport: finding, opening, resetting and closing cameras through libusb.
#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "ravik_ll.h"
#include "rk_le.h"
#include "rk_log.h"

// An identity probe's failures (the camera busy in another program, gone again) are no error
// of the application's: they are logged at debug level.
#define RK_OPEN_ERR(u) ((u).quiet ? rk::LOG_DBG : rk::LOG_ERR), ((u).quiet ? "DBG" : "ERR")
#define RK_OPEN_WRN(u) ((u).quiet ? rk::LOG_DBG : rk::LOG_WRN), ((u).quiet ? "DBG" : "WRN")

namespace {

// Without a udev rule, Linux gives the camera's device node to root only.
void log_access_hint(const ravik_ll_usb_t &u, const char *fn, int err, int bus, int addr) {
    if (err != LIBUSB_ERROR_ACCESS) return;
    rk_log(RK_OPEN_ERR(u),
           "[%s] access to /dev/bus/usb/%03d/%03d denied: install the udev rule "
           "60-ravik.rules (TAG+=\"uaccess\" for 111b:1238) and replug the camera, or add the "
           "user to the group that owns the device\n",
           fn, bus, addr);
}
constexpr int kReopenTries = 15;
constexpr int kReopenPauseMs = 200;

void clear_usb(ravik_ll_usb_t &u) {
    u.usb_ctx = nullptr;
    u.usb_handle = nullptr;
    u.vid = u.pid = 0;
    u.usb_bus = u.usb_port = u.usb_addr = u.usb_speed = 0;
    u.evt_thread = pthread_t{};
    u.evt_stop.store(0);
    u.evt_running.store(false);
    u.loc_valid = false;
    u.evt_started = false;
    u.quiet = false;
}

bool is_camera(const libusb_device_descriptor &desc) {
    return desc.idVendor == RAVIK_USB_VID && desc.idProduct == RAVIK_USB_PID;
}

// Each call makes a separate context that the caller must pass to libusb_exit, so ending one does
// not disturb a camera opened through another. Null means libusb could not start.
libusb_context *new_context() {
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) return nullptr;
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, static_cast<int>(usb_debug_level));
    return ctx;
}

}  // namespace

// The one teardown of a connection (close, failed open, USB interface reset), with life_mu held.
// Reverse order of the open: no transfer is left in flight while the event thread still runs
// to deliver it, the thread ends before the handle and the context go.
void ravik_ll_teardown(ravik_ll_dev_t *dev) {
    ravik_ll_usb_t &u = dev->usb;
    ravik_ll_unlist_connection(dev);
    ravik_ll_gate_drain(dev);
    ravik_ll_gate_wait_released(dev);
    libusb_device_handle *h = u.usb_handle;
    ravik_ll_gate_set_handle(dev, nullptr);
    if (u.evt_started && !u.evt_stop.load()) {
        rk_log(RK_TRC, "[%s] stop evt thread...\n", "ravik_ll_dev_close");
        u.evt_stop.store(1);
        // Wakes a pass that is blocked in the USB library so the thread ends at once.
        libusb_interrupt_event_handler(u.usb_ctx);
        pthread_join(u.evt_thread, nullptr);
        u.evt_started = false;
    }
    if (h) {
        libusb_release_interface(h, 0);
        libusb_release_interface(h, 1);
        libusb_close(h);
    }
    std::lock_guard<std::mutex> lk(dev->reap_mu);
    if (u.usb_ctx) libusb_exit(u.usb_ctx);
    u.usb_ctx = nullptr;
}

namespace {

void release_ctx(ravik_ll_dev_t *dev) {
    std::lock_guard<std::mutex> lk(dev->reap_mu);
    if (!dev->usb.usb_handle && dev->usb.usb_ctx) {
        libusb_exit(dev->usb.usb_ctx);
        dev->usb.usb_ctx = nullptr;
    }
}

// Bus and port are what a later open compares; the address serves for log messages, since it may
// change when the camera returns to the bus.
void fill_location(ravik_ll_usb_t &u, libusb_device *d, const libusb_device_descriptor &desc) {
    u.vid = desc.idVendor;
    u.pid = desc.idProduct;
    u.usb_port = libusb_get_port_number(d);
    u.usb_bus = libusb_get_bus_number(d);
    u.usb_addr = libusb_get_device_address(d);
    u.usb_speed = static_cast<uint8_t>(libusb_get_device_speed(d));
}

// Finds and opens the camera the record names (or the first one); the handle lands in usb_handle
// (the gate stays shut until the open completes).
bool scan_and_open(ravik_ll_dev_t *dev) {
    static const char *fn = "_ravik_ll_dev_open";
    ravik_ll_usb_t &u = dev->usb;
    libusb_device **list = nullptr;
    ssize_t cnt = libusb_get_device_list(u.usb_ctx, &list);
    if (cnt < 0) {
        rk_log(RK_ERR, "[%s]   enum libusb device failed: %d \n", fn, static_cast<int>(cnt));
        return false;
    }
    rk_log(RK_TRC, "[%s]   %d usb device found \n", fn, static_cast<int>(cnt));
    if (cnt == 0) {
        libusb_free_device_list(list, 1);
        return false;
    }

    bool opened = false;
    for (ssize_t i = 0; i < cnt && !opened; ++i) {
        libusb_device *d = list[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(d, &desc) != 0) {
            rk_log(RK_ERR, "[%s]   Failed to get device desc of device %d\n", fn,
                   static_cast<int>(i));
            continue;
        }
        int port = libusb_get_port_number(d);
        int bus = libusb_get_bus_number(d);
        int addr = libusb_get_device_address(d);
        int speed = libusb_get_device_speed(d);
        if (u.loc_valid) {
            rk_log(RK_TRC, "[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", fn,
                   static_cast<int>(i), desc.idVendor, desc.idProduct, speed, port, bus, addr);
            // The address is not compared: a camera back on the same port under a new
            // address is the same camera.
            if (!is_camera(desc) || bus != u.usb_bus || port != u.usb_port) continue;
            rk_log(RK_DBG, "[%s] open ravik device @ %03d:%03d:%03d\n", fn, u.usb_port, u.usb_bus,
                   u.usb_addr);
            libusb_device_handle *h = nullptr;
            int r = libusb_open(d, &h);
            if (r == 0) {
                opened = true;
                ravik_ll_gate_set_handle(dev, h);
            } else {
                rk_log(RK_OPEN_WRN(u), "[%s] failed to open this device: %s\n", fn,
                       libusb_error_name(r));
                log_access_hint(u, fn, r, bus, addr);
            }
        } else {
            if (!is_camera(desc)) continue;
            rk_log(RK_TRC, "[%s] found ravik device (speed=%d) @ %03d:%03d:%03d\n", fn, speed, port,
                   bus, addr);
            if (speed < LIBUSB_SPEED_HIGH)
                rk_log(RK_WRN,
                       "[%s] found ravik device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", fn,
                       speed, port, bus, addr);
            libusb_device_handle *h = nullptr;
            int r = libusb_open(d, &h);
            if (r == 0) {
                opened = true;
                ravik_ll_gate_set_handle(dev, h);
                u.loc_valid = true;
                fill_location(u, d, desc);
            } else {
                rk_log(RK_WRN, "[%s]   failed to open this device: %s, try next ...\n", fn,
                       libusb_error_name(r));
                log_access_hint(u, fn, r, bus, addr);
            }
        }
    }
    libusb_free_device_list(list, 1);
    return opened;
}

}  // namespace

bool ravik_ll_init() {
    return true;
}

void ravik_ll_uninit() {}

uint32_t usb_debug_level = 0;

// Takes libusb's own scale directly, without the conversion done in ravik_log_cfg, and affects
// contexts created afterwards.
void ravik_ll_set_debug(int32_t level) {
    usb_debug_level = static_cast<uint32_t>(level);
}

namespace {

// The cameras on the bus into records (location and loc_valid); -1 when the bus cannot be read.
int list_cameras(ravik_ll_usb_t *records, int max) {
    static const char *fn = "ravik_ll_dev_list";
    libusb_context *ctx = new_context();
    if (!ctx) return -1;
    for (int i = 0; i < max; ++i) clear_usb(records[i]);

    libusb_device **list = nullptr;
    ssize_t cnt = libusb_get_device_list(ctx, &list);
    if (cnt < 0) {
        rk_log(RK_ERR, "[%s]   enum usb device failed: %d \n", fn, static_cast<int>(cnt));
        libusb_exit(ctx);
        return -1;
    }
    rk_log(RK_TRC, "[%s] try to find ravik device (max=%d) in %d usb device\n", fn, max,
           static_cast<int>(cnt));

    int found = 0;
    for (ssize_t i = 0; i < cnt && found < max; ++i) {
        libusb_device *d = list[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(d, &desc) != 0) {
            rk_log(RK_ERR, "[%s]   Failed to get device desc of device %d\n", fn,
                   static_cast<int>(i));
            continue;
        }
        rk_log(RK_TRC, "[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", fn, static_cast<int>(i),
               desc.idVendor, desc.idProduct, libusb_get_port_number(d), libusb_get_bus_number(d),
               libusb_get_device_address(d));
        if (!is_camera(desc)) continue;
        ravik_ll_usb_t &r = records[found];
        clear_usb(r);
        r.loc_valid = true;
        fill_location(r, d, desc);
        rk_log(RK_DBG, "[%s]   RAVIK device (speed=%d) found @ %03d:%03d:%03d, %p\n", fn,
               r.usb_speed, r.usb_port, r.usb_bus, r.usb_addr, static_cast<void *>(&r));
        ++found;
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return found;
}

}  // namespace

int ravik_ll_dev_list(ravik_ll_usb_t *records, int max) {
    if (!records || max < 1) return 0;
    const int n = list_cameras(records, max);
    return n < 0 ? 0 : n;
}

int ravik_ll_dev_scan(ravik_ll_usb_t *records, int max) {
    if (!records || max < 1) return -1;
    return list_cameras(records, max);
}

// Opens the camera the record names (or the first one), with life_mu held (a probe's record is
// its own alone). A failure after the device was opened tears down what was made.
bool ravik_ll_connect(ravik_ll_dev_t *dev) {
    static const char *fn = "ravik_ll_dev_open";
    ravik_ll_usb_t &u = dev->usb;
    if (!u.usb_ctx) {
        rk_log(RK_DBG, "[%s]  create usb context\n", "_ravik_ll_dev_open");
        libusb_context *ctx = nullptr;
        int r = libusb_init(&ctx);
        if (r != 0) {
            rk_log(RK_OPEN_ERR(u), "[%s]  create usb context failed: %s\n", "_ravik_ll_dev_open",
                   libusb_error_name(r));
            return false;
        }
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, static_cast<int>(usb_debug_level));
        std::lock_guard<std::mutex> lk(dev->reap_mu);
        u.usb_ctx = ctx;
    }
    if (!scan_and_open(dev)) return false;

    int r = libusb_set_configuration(u.usb_handle, 1);
    if (r != 0) {
        rk_log(RK_OPEN_ERR(u), "[%s] libusb_set_configuration failed: %s\n", fn,
               libusb_error_name(r));
        ravik_ll_teardown(dev);
        return false;
    }
    libusb_set_auto_detach_kernel_driver(u.usb_handle, 1);
    // Interface 0, else 1: the teardown releases both.
    r = libusb_claim_interface(u.usb_handle, 0);
    if (r != 0) r = libusb_claim_interface(u.usb_handle, 1);
    if (r != 0) {
        rk_log(RK_OPEN_ERR(u), "[%s] libusb_claim_interface failed: %s\n", fn,
               libusb_error_name(r));
        ravik_ll_teardown(dev);
        return false;
    }

    u.evt_running.store(false);
    u.evt_stop.store(0);
    if (pthread_create(&u.evt_thread, nullptr, _ravik_ll_evt_thread, dev) != 0) {
        rk_log(RK_ERR, "[%s]  create evt thread failed\n", fn);
        ravik_ll_teardown(dev);
        return false;
    }
    u.evt_started = true;
    ravik_ll_gate_open(dev);
    return true;
}

namespace {

// An open of the application's (or a reset's reopen): never while an identity probe holds a
// camera, and listed once connected, for the hot-plug watcher.
bool open_usb(ravik_ll_dev_t *dev) {
    std::lock_guard<std::mutex> lk(ravik_ll_open_mutex());
    if (!ravik_ll_connect(dev)) return false;
    dev->gone.store(false);
    ravik_ll_list_connection(dev);
    return true;
}

}  // namespace

bool ravik_ll_dev_open(ravik_ll_dev_t *dev) {
    if (!dev) return false;
    std::lock_guard<std::mutex> lk(dev->life_mu);
    return open_usb(dev);
}

void ravik_ll_dev_close(ravik_ll_dev_t *dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(dev->life_mu);
    if (!dev->usb.usb_ctx || !dev->usb.usb_handle) {
        rk_log(RK_WRN, "[%s] device no need to closed!\n", "ravik_ll_dev_close");
        return;
    }
    ravik_ll_teardown(dev);
}

// A context left behind by a failed scan (no handle) is released by the record's owner.
void ravik_ll_dev_release_ctx(ravik_ll_dev_t *dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(dev->life_mu);
    release_ctx(dev);
}

void ravik_ll_dev_quiesce(ravik_ll_dev_t *dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(dev->life_mu);
    if (dev->usb.usb_handle) ravik_ll_gate_drain(dev);
}

void ravik_ll_dev_resume(ravik_ll_dev_t *dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(dev->life_mu);
    if (dev->usb.usb_handle) ravik_ll_gate_open(dev);
}

bool ravik_ll_clear_halt(ravik_ll_dev_t *dev, uint8_t ep) {
    // A synchronous transfer, outside the gate: the connection's lock keeps the handle.
    std::lock_guard<std::mutex> lk(dev->life_mu);
    return dev->usb.usb_handle && libusb_clear_halt(dev->usb.usb_handle, ep) == 0;
}

bool ravik_ll_dev_reset(ravik_ll_dev_t *dev, uint32_t target) {
    static const char *fn = "ravik_ll_dev_reset";
    rk_log(RK_TRC, "[%s] rest device (target=%d)\n", fn, static_cast<int>(target));
    if (!dev) return false;
    uint8_t payload[4];
    rk_store_le32(payload, target);

    if (target != kResetTargetUsbIf)
        return ravik_ll_command(dev, LL_CMD_DEV, LL_SUB_DEV_RESET, payload, sizeof payload,
                                LL_USB_TIMEOUT_MS) == ll_cmd_e::ok;

    rk_log(RK_TRC, "[%s] Reset usb if (timeout = %d ms) ...\n", fn, kReopenTries * kReopenPauseMs);
    // The camera leaves the bus: neither the command's result nor a status is looked at.
    ravik_ll_exe_cmd(dev, true, LL_CMD_DEV, LL_SUB_DEV_RESET, payload, sizeof payload,
                     LL_USB_TIMEOUT_MS);
    {
        std::lock_guard<std::mutex> lk(dev->life_mu);
        if (dev->usb.usb_ctx && dev->usb.usb_handle) ravik_ll_teardown(dev);
    }
    for (int i = 0; i < kReopenTries; ++i) {
        usleep(kReopenPauseMs * 1000);
        std::lock_guard<std::mutex> lk(dev->life_mu);
        // A close under way wants the device gone, not back.
        if (dev->closing.load()) break;
        // Each attempt looks at the bus afresh rather than through a context whose device
        // list may predate the re-enumeration.
        release_ctx(dev);
        if (open_usb(dev)) {
            rk_log(RK_TRC, "[%s] Reset usb if end. \n", fn);
            return true;
        }
    }
    rk_log(RK_WRN, "[%s] reopen device failed!\n", fn);
    rk_log(RK_TRC, "[%s] Reset usb if end. \n", fn);
    return false;
}

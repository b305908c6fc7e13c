// Private per-device record behind the public handle: one open camera's state. The framer, the
// driver and a fetch call's request are named here only by declaration, so the transport files
// that include the record see none of them; the ring's record comes from ravik_cap_ring.h.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravik/ravik_types.h"
#include "ravik_cap_ring.h"
#include "ravik_frame_meta.h"

struct rk_stream_t;
struct ravik_drv_t;
struct ravik_frame_req_t;

// Releases a device's driver record (rk_drv_bind made it).
struct rk_drv_rec_free {
    void operator()(ravik_drv_t *drv) const;
};

// USB group: owned by the transport, also filled on its own by ravik_ll_dev_list.
struct ravik_ll_usb_t {
    libusb_context *usb_ctx;
    libusb_device_handle *usb_handle;
    uint16_t vid;
    uint16_t pid;
    uint8_t usb_bus;
    uint8_t usb_port;
    uint8_t usb_addr;
    uint8_t usb_speed;
    pthread_t evt_thread;
    std::atomic<uint32_t> evt_stop;
    std::atomic<bool> evt_running;
    bool loc_valid;
    bool evt_started;  // evt_thread holds a thread to join
    bool quiet;        // an identity probe's connection: its failures are no error of the caller
};

// Where a camera is on the bus (a plain copy of the USB group's location fields).
struct rk_ll_place_t {
    uint8_t bus;
    uint8_t port;
    uint8_t addr;
    uint8_t speed;
};

// A camera's identity as an open reads it (parameters 2, 3 and 5), NUL-padded.
struct rk_ll_ident_t {
    bool known;
    char vendor[32];
    char product[32];
    uint8_t serial[32];
};

// Transfers in flight on the connection, commands and capture ring alike, so that a teardown can
// refuse new ones and cancel and reap the rest before the handle goes (ravik_ll_gate.cpp).
struct rk_xfer_gate_t {
    std::mutex mu;
    std::condition_variable idle;  // signalled whenever a transfer leaves `flying`
    bool refusing = true;          // no connection, or one being taken down
    std::vector<libusb_transfer *> flying;
    // Reused transfers (the ring's) submitted on this connection and not yet freed: each holds
    // the connection's USB device, so the context may not go before they do.
    std::vector<libusb_transfer *> held;
};

struct ravik_ll_dev {
    ravik_ll_usb_t usb;
    rk_xfer_gate_t gate;
    // Serialises the connection's open and teardown (a close against a USB interface reset).
    std::mutex life_mu;
    // Guards usb_ctx while a thread other than the event thread handles events on it.
    std::mutex reap_mu;

    // Set first thing by a close: new public calls are refused and a USB interface reset does
    // not open the camera again. `calls` counts the public calls in progress (rk_dev_call); a
    // close releases nothing while it is above 0.
    std::atomic<bool> closing;
    int calls;

    // The camera left the bus (the kernel refused a submission for want of the device, or the
    // hot-plug watcher saw it go; a transfer that merely ended so proves nothing by itself):
    // transfers fail at once from then on, and the loss is logged once. A new connection (a USB
    // interface reset that finds the camera back) clears it.
    std::atomic<bool> gone;
    // What the open read of the camera, for the hot-plug watcher (ravik_ll_presence.cpp guards
    // it).
    rk_ll_ident_t ident;

    ravik_drv_t *driver;  // driver_rec's record once the open found the camera's driver
    // This device's own copy of the registry's record (rk_drv_bind).
    std::unique_ptr<ravik_drv_t, rk_drv_rec_free> driver_rec;
    bool is_open;
    std::atomic<bool> is_capturing;
    // Held by a capture start, a capture stop and a USB interface reset: a reset finds a
    // capture either running (and stops it) or not started.
    std::mutex cap_mu;

    rk_stream_t *stream;
    // The framer's counts of completed and of discarded frames when the completion handler
    // last looked: what is new since then is announced to the driver and reported.
    uint32_t frames_ready_seen;
    uint32_t frames_discarded_seen;

    ravik_frame_info_t frame_info;
    rk_frame_meta_log_t meta_log;  // the frames delivered lately (ravik_frame_get_meta)

    uint32_t cap_frame_limit;
    rk_cap_ring_t ring;
    std::atomic<uint32_t> cap_stop;
    std::atomic<int32_t> to_cnt;
    std::atomic<int32_t> err_code;
    std::atomic<bool> err_stop;
    std::atomic<int32_t> err_arg;
    // A negative err_code was handed to the application (callback or fetch result): the next
    // step of the call that did it ends the capture.
    std::atomic<bool> err_taken;
    // A capture error was handed out (a fetch's result or the error callback): the later errors
    // of that capture (the other transfers of a camera that left) are not handed out again.
    // err_mu orders it with setting an error; a start clears it.
    bool err_handed;
    std::mutex err_mu;
    // The camera may be streaming: its start was sent and no stop confirmed since (a close
    // sends the stop whenever this holds).
    std::atomic<bool> cam_streaming;
    // Silence that ends a capture (ravik_cap_set_timeout), and when stream bytes last came
    // (monotonic milliseconds); time-outs count towards it only while no byte arrives.
    std::atomic<uint32_t> silence_ms;
    std::atomic<int64_t> last_data_ms;
    // Largest frame the next capture takes; 0: what the driver describes.
    uint32_t frame_bytes_limit;
    // Held by a USB interface reset from its stop to its reopen: a close waits for it rather
    // than cutting its commands off.
    std::mutex reset_mu;

    std::atomic<ravik_cap_frdy_cb> on_cap_frdy;
    std::atomic<ravik_cap_err_cb> on_cap_err;

    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool cond_inited;
    bool mutex_inited;

    std::atomic<ravik_frame_req_t *> get_req;  // the running fetch call's (ravik_cap.cpp)
    bool usb_opened;  // the open made the USB connection: the release closes it
    // The calibration folder this open took (host form; empty: the working folder), and
    // whether it can be written.
    std::string calib_dir;
    bool calib_dir_ok;
    bool drv_inited;  // the driver's init ran: its uninit runs at release
};
typedef ravik_ll_dev ravik_ll_dev_t;

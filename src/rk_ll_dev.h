// Private per-device record behind the public handle.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ravik/ravik_types.h"
#include "rk_drv.h"
#include "rk_stream.h"

#define RAVIK_CAP_RING_SIZE 32
#define RAVIK_CAP_TX_LEN 131072
#define RAVIK_CAP_EP 0x81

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
    int iface;         // interface claimed at open, -1 when none
};

// A fetch call's wish list, published in get_req while the call runs.
struct ravik_frame_req_t {
    uint32_t frame_num;
    uint32_t remaining;
    uint8_t *buf;
    uint32_t buf_len;
    ravik_frame_info_t *finfo_out;
};

struct ravik_ll_dev {
    ravik_ll_usb_t usb;

    // Set first thing by a close: new public calls are refused. `calls` counts the public calls
    // in progress (rk_dev_call); a close releases nothing while it is above 0.
    std::atomic<bool> closing;
    int calls;

    ravik_drv_t *driver;
    bool is_open;
    std::atomic<bool> is_capturing;

    rk_stream_t *stream;
    rk_stream_state_t stream_state;

    ravik_frame_info_t frame_info;

    uint32_t cap_frame_limit;
    libusb_transfer *transfers[RAVIK_CAP_RING_SIZE];
    uint8_t *tx_bufs[RAVIK_CAP_RING_SIZE];
    std::atomic<uint32_t> cap_stop;
    std::atomic<int32_t> to_cnt;
    std::atomic<int32_t> err_code;
    std::atomic<bool> err_stop;
    std::atomic<int32_t> err_arg;

    std::atomic<ravik_cap_frdy_cb> on_cap_frdy;
    std::atomic<ravik_cap_err_cb> on_cap_err;

    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool cond_inited;
    bool mutex_inited;

    std::atomic<ravik_frame_req_t *> get_req;

    // Ring transfers submitted and not yet back; the ring may only be freed or refilled at 0.
    std::atomic<int> tx_inflight;
    // Status of each ring slot's last completion, for the cancel messages.
    std::atomic<int> tx_status[RAVIK_CAP_RING_SIZE];
};
typedef ravik_ll_dev ravik_ll_dev_t;

// The capture ring: 32 bulk transfers on endpoint 0x81 with their receive buffers.
//
// One unit owns the transfers: it makes them at open, submits them at capture start (through
// the transport's gate), cancels them, waits until all have stopped and frees them at close.
// Each slot has an in-flight flag that only the submission sets and only the slot's last
// completion step clears (rk_cap_ring_rest), so "stopped" means no completion handler will
// touch the slot again. After every stop the slots get fresh transfer objects: a transfer that
// was submitted holds its connection's USB device until it is freed, and a USB interface reset
// replaces the connection.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#define RAVIK_CAP_RING_SIZE 32
#define RAVIK_CAP_TX_LEN 131072
#define RAVIK_CAP_EP 0x81

// The ring's state in the device's record, made at open and released at close. Only
// ravik_cap_ring.cpp submits, cancels, renews and frees the transfers; `mu` keeps those steps
// from running into each other on different threads.
struct rk_cap_ring_t {
    std::mutex mu;
    libusb_transfer *transfers[RAVIK_CAP_RING_SIZE];
    uint8_t *tx_bufs[RAVIK_CAP_RING_SIZE];
    std::atomic<bool> in_flight[RAVIK_CAP_RING_SIZE];
    std::atomic<int> tx_status[RAVIK_CAP_RING_SIZE];  // last completion status, for messages
    std::atomic<int> tx_inflight;                     // slots in flight
};

struct ravik_ll_dev;
typedef ravik_ll_dev ravik_ll_dev_t;

// Makes the transfers and buffers; false (after "[%s] malloc failed!\n") when one cannot be
// had. What was made stays for rk_cap_ring_free.
bool rk_cap_ring_alloc(ravik_ll_dev_t *ll, const char *fn);
// Waits until the ring has stopped and releases it. A slot still in flight at the limit is left
// allocated rather than freed under libusb.
void rk_cap_ring_free(ravik_ll_dev_t *ll);

// Fills every slot (its buffer, RAVIK_CAP_TX_LEN bytes, the handler with `user`, the stream id
// as ring index, time-out 500 ms x (index + 1)) and submits it, logging each slot with fn (and
// the memory hint once when the kernel refuses the memory). Returns the number submitted.
int rk_cap_ring_start(ravik_ll_dev_t *ll, libusb_transfer_cb_fn handler, void *user,
                      const char *fn);
// The hint for a ring the kernel refused memory for (usbfs_memory_mb).
void rk_cap_ring_log_memory_limit(const char *fn);
// Cancels every slot in flight; logs "[%s] trans[%d] cancel: status=%d\n" for each slot.
void rk_cap_ring_cancel(ravik_ll_dev_t *ll, const char *fn);
// Waits until no slot is in flight, then renews the transfer objects. False when slots were
// still in flight at the limit (they are left alone).
bool rk_cap_ring_wait_stopped(ravik_ll_dev_t *ll);

// Replaces the allocation of the ring's transfer objects (libusb_alloc_transfer; nullptr puts it
// back), for tests of a ring that cannot renew its slots. Set while no capture runs.
void rk_cap_ring_set_alloc(libusb_transfer *(*alloc)(int iso_packets));

// For the completion handler: the ring index of t (its stream id).
int rk_cap_ring_index(const libusb_transfer *t);
// Submits t again with the given time-out; 0 when it is in flight again, else the gate's or
// libusb's result (LL_SUBMIT_REFUSED while the connection is being taken down).
int rk_cap_ring_resubmit(ravik_ll_dev_t *ll, libusb_transfer *t, uint32_t timeout_ms);
// The slot rests: must be the handler's last access to the ring and to the device.
void rk_cap_ring_rest(ravik_ll_dev_t *ll, libusb_transfer *t);

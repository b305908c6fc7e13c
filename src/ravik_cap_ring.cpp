// The capture ring (see ravik_cap_ring.h).
#include "ravik_cap_ring.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ravik_ll.h"
#include "rk_log.h"

namespace {

constexpr uint32_t kFirstTimeoutStepMs = 500;
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
// Cancelled transfers come back within one event-loop pass; this bounds a dead connection.
constexpr auto kStopLimit = std::chrono::seconds(2);

std::atomic<libusb_transfer *(*)(int)> g_alloc{libusb_alloc_transfer};

libusb_transfer *alloc_transfer() {
    return g_alloc.load()(0);
}

bool wait_idle(ravik_ll_dev_t *ll) {
    rk_cap_ring_t &r = ll->ring;
    const auto give_up = std::chrono::steady_clock::now() + kStopLimit;
    while (r.tx_inflight.load() > 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (!ll->usb.evt_running.load()) ravik_ll_reap_events(ll, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Fresh transfer objects for the slots at rest.
void renew(ravik_ll_dev_t *ll) {
    rk_cap_ring_t &r = ll->ring;
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        if (r.in_flight[i].load()) continue;
        ravik_ll_free_transfer(ll, r.transfers[i]);
        r.transfers[i] = alloc_transfer();
        // The slot stays empty: the next start skips it and says so.
        if (!r.transfers[i]) rk_log(RK_ERR, "[%s] trans[%d]: no memory to renew it\n", "renew", i);
    }
}

}  // namespace

// The kernel caps the memory of all usbfs transfers together; the ring alone needs 4 MB.
void rk_cap_ring_log_memory_limit(const char *fn) {
    rk_log(RK_ERR,
           "[%s] the kernel refused memory for the transfer ring: usbfs_memory_mb limits it "
           "(/sys/module/usbcore/parameters/usbfs_memory_mb; the ring needs %d MB per camera)\n",
           fn, RAVIK_CAP_RING_SIZE * RAVIK_CAP_TX_LEN / (1024 * 1024));
}

bool rk_cap_ring_alloc(ravik_ll_dev_t *ll, const char *fn) {
    rk_cap_ring_t &r = ll->ring;
    std::lock_guard<std::mutex> lk(r.mu);
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        r.transfers[i] = alloc_transfer();
        r.tx_bufs[i] = static_cast<uint8_t *>(malloc(RAVIK_CAP_TX_LEN));
        if (!r.transfers[i] || !r.tx_bufs[i]) {
            rk_log(RK_ERR, "[%s] malloc failed!\n", fn);
            return false;
        }
    }
    return true;
}

void rk_cap_ring_free(ravik_ll_dev_t *ll) {
    rk_cap_ring_t &r = ll->ring;
    std::lock_guard<std::mutex> lk(r.mu);
    if (!wait_idle(ll))
        rk_log(RK_ERR, "[%s] %d ring transfers did not come back\n", "ravik_dev_close",
               r.tx_inflight.load());
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        if (r.in_flight[i].load()) continue;
        ravik_ll_free_transfer(ll, r.transfers[i]);
        free(r.tx_bufs[i]);
        r.transfers[i] = nullptr;
        r.tx_bufs[i] = nullptr;
    }
}

int rk_cap_ring_start(ravik_ll_dev_t *ll, libusb_transfer_cb_fn handler, void *user,
                      const char *fn) {
    rk_cap_ring_t &r = ll->ring;
    std::lock_guard<std::mutex> lk(r.mu);
    uint32_t rem = ll->cap_frame_limit ? ll->cap_frame_limit : kUnlimited;
    int submitted = 0;
    bool memory_hint_given = false;
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        libusb_transfer *t = r.transfers[i];
        if (!t || !r.tx_bufs[i] || r.in_flight[i].load()) {
            rk_log(RK_ERR, "[%s] trans[%d] issue failed\n", fn, i);
            continue;
        }
        libusb_fill_bulk_transfer(t, nullptr, RAVIK_CAP_EP, r.tx_bufs[i], RAVIK_CAP_TX_LEN, handler,
                                  user, kFirstTimeoutStepMs * (i + 1));
        libusb_transfer_set_stream_id(t, static_cast<uint32_t>(i));
        // Counted before the submission: the completion may run before it returns.
        r.in_flight[i].store(true);
        r.tx_inflight.fetch_add(1);
        const int sr = ravik_ll_submit(ll, t);
        if (sr != 0) {
            r.in_flight[i].store(false);
            r.tx_inflight.fetch_sub(1);
            rk_log(RK_ERR, "[%s] trans[%d] issue failed\n", fn, i);
            if (sr == LIBUSB_ERROR_NO_MEM && !memory_hint_given) {
                memory_hint_given = true;
                rk_cap_ring_log_memory_limit(fn);
            }
            continue;
        }
        ++submitted;
        rem -= RAVIK_CAP_TX_LEN;
        rk_log(RK_TRC, "[%s] trans[%d] issue: txlen=%d (rem=%u frame)\n", fn, i, RAVIK_CAP_TX_LEN,
               rem);
    }
    return submitted;
}

void rk_cap_ring_cancel(ravik_ll_dev_t *ll, const char *fn) {
    rk_cap_ring_t &r = ll->ring;
    std::lock_guard<std::mutex> lk(r.mu);
    for (int i = 0; i < RAVIK_CAP_RING_SIZE; ++i) {
        rk_log(RK_TRC, "[%s] trans[%d] cancel: status=%d\n", fn, i, r.tx_status[i].load());
        // The gate cancels only what is still in flight on the connection.
        if (r.transfers[i] && r.in_flight[i].load()) ravik_ll_cancel(ll, r.transfers[i]);
    }
}

bool rk_cap_ring_wait_stopped(ravik_ll_dev_t *ll) {
    rk_cap_ring_t &r = ll->ring;
    std::lock_guard<std::mutex> lk(r.mu);
    bool stopped = wait_idle(ll);
    renew(ll);
    return stopped;
}

void rk_cap_ring_set_alloc(libusb_transfer *(*alloc)(int iso_packets)) {
    g_alloc.store(alloc ? alloc : libusb_alloc_transfer);
}

int rk_cap_ring_index(const libusb_transfer *t) {
    return static_cast<int>(libusb_transfer_get_stream_id(const_cast<libusb_transfer *>(t)));
}

int rk_cap_ring_resubmit(ravik_ll_dev_t *ll, libusb_transfer *t, uint32_t timeout_ms) {
    ravik_ll_xfer_done(ll, t);
    t->timeout = timeout_ms;
    return ravik_ll_submit(ll, t);
}

void rk_cap_ring_rest(ravik_ll_dev_t *ll, libusb_transfer *t) {
    ravik_ll_xfer_done(ll, t);
    rk_cap_ring_t &r = ll->ring;
    const int idx = rk_cap_ring_index(t);
    if (idx >= 0 && idx < RAVIK_CAP_RING_SIZE) r.in_flight[idx].store(false);
    r.tx_inflight.fetch_sub(1);
}

// Transfer gate of a connection: every transfer in flight on it is known here, so that a
// teardown can refuse new submissions, cancel the transfers in flight and wait until their
// completions are delivered while the event thread still runs.
//
// Rules: a transfer enters `flying` in ravik_ll_submit (under the gate's lock, together with
// the submission itself) and leaves it in its completion handler (ravik_ll_xfer_done), before
// its owner may free or reuse it. A cancel happens under the same lock and only for a transfer
// still in `flying`, so it never reaches a transfer that is gone. Completion handlers take the
// gate's lock; nothing holds it while waiting for libusb to deliver a completion.
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "ravik_ll.h"
#include "rk_log.h"

namespace {

// Cancelled transfers come back within one event-loop pass; this is only a bound for a
// connection that stopped delivering altogether.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr auto kDrainStep = std::chrono::milliseconds(20);

bool is_flying(const rk_xfer_gate_t &g, const libusb_transfer *t) {
    return std::find(g.flying.begin(), g.flying.end(), t) != g.flying.end();
}

}  // namespace

void ravik_ll_reap_events(ravik_ll_dev_t *dev, int wait_ms) {
    std::lock_guard<std::mutex> lk(dev->reap_mu);
    if (!dev->usb.usb_ctx) return;
    timeval tv = rk_ll_timeval_ms(wait_ms);
    libusb_handle_events_timeout_completed(dev->usb.usb_ctx, &tv, nullptr);
}

int ravik_ll_submit(ravik_ll_dev_t *dev, libusb_transfer *t) {
    if (!dev || !t) return LL_SUBMIT_REFUSED;
    rk_xfer_gate_t &g = dev->gate;
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.refusing || !dev->usb.usb_handle) return LL_SUBMIT_REFUSED;
    // A camera that left answers nothing more: its calls fail at once.
    if (ravik_ll_is_gone(dev)) return LIBUSB_ERROR_NO_DEVICE;
    t->dev_handle = dev->usb.usb_handle;
    int r = libusb_submit_transfer(t);
    // libusb takes a reference to the device at every submission, refused or not. A transfer
    // that frees itself gives it back at once; one that is reused holds it until it is freed.
    if (!(t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) &&
        std::find(g.held.begin(), g.held.end(), t) == g.held.end())
        g.held.push_back(t);
    if (r == LIBUSB_ERROR_NO_DEVICE) ravik_ll_note_gone(dev, "ravik_ll_submit");
    if (r != 0) return r;
    g.flying.push_back(t);
    return 0;
}

void ravik_ll_free_transfer(ravik_ll_dev_t *dev, libusb_transfer *t) {
    if (!t) return;
    libusb_free_transfer(t);
    rk_xfer_gate_t &g = dev->gate;
    std::lock_guard<std::mutex> lk(g.mu);
    auto it = std::find(g.held.begin(), g.held.end(), t);
    if (it != g.held.end()) g.held.erase(it);
    g.idle.notify_all();
}

void ravik_ll_xfer_done(ravik_ll_dev_t *dev, libusb_transfer *t) {
    rk_xfer_gate_t &g = dev->gate;
    std::lock_guard<std::mutex> lk(g.mu);
    auto it = std::find(g.flying.begin(), g.flying.end(), t);
    if (it != g.flying.end()) g.flying.erase(it);
    g.idle.notify_all();
}

bool ravik_ll_cancel(ravik_ll_dev_t *dev, libusb_transfer *t) {
    rk_xfer_gate_t &g = dev->gate;
    std::lock_guard<std::mutex> lk(g.mu);
    if (!is_flying(g, t)) return false;
    libusb_cancel_transfer(t);
    return true;
}

bool ravik_ll_is_connected(ravik_ll_dev_t *dev) {
    if (!dev) return false;
    std::lock_guard<std::mutex> lk(dev->gate.mu);
    return dev->usb.usb_handle != nullptr;
}

void ravik_ll_gate_drain(ravik_ll_dev_t *dev) {
    rk_xfer_gate_t &g = dev->gate;
    std::unique_lock<std::mutex> lk(g.mu);
    g.refusing = true;
    for (libusb_transfer *t : g.flying) libusb_cancel_transfer(t);
    const auto give_up = std::chrono::steady_clock::now() + kDrainLimit;
    while (!g.flying.empty()) {
        if (std::chrono::steady_clock::now() > give_up) {
            rk_log(RK_ERR, "[%s] %d transfers did not come back\n", "ravik_ll_dev_close",
                   static_cast<int>(g.flying.size()));
            return;
        }
        if (dev->usb.evt_running.load()) {
            g.idle.wait_for(lk, kDrainStep);
        } else {
            // No event thread delivers them: this thread does.
            lk.unlock();
            ravik_ll_reap_events(dev, static_cast<int>(kDrainStep.count()));
            lk.lock();
        }
    }
}

void ravik_ll_gate_wait_released(ravik_ll_dev_t *dev) {
    rk_xfer_gate_t &g = dev->gate;
    std::unique_lock<std::mutex> lk(g.mu);
    if (!g.idle.wait_for(lk, kDrainLimit, [&] { return g.held.empty(); }))
        rk_log(RK_ERR, "[%s] %d transfers still hold the device\n", "ravik_ll_dev_close",
               static_cast<int>(g.held.size()));
    g.held.clear();
}

void ravik_ll_gate_open(ravik_ll_dev_t *dev) {
    std::lock_guard<std::mutex> lk(dev->gate.mu);
    dev->gate.refusing = false;
}

void ravik_ll_gate_set_handle(ravik_ll_dev_t *dev, libusb_device_handle *h) {
    std::lock_guard<std::mutex> lk(dev->gate.mu);
    dev->usb.usb_handle = h;
}

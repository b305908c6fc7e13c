// Public calls in progress on a handle (see rk_dev_call.h).
#include "rk_dev_call.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ravik_lib.h"

namespace {

// One lock for all handles: it is held only for a few instructions at a call's entry and exit.
std::mutex g_calls_mu;
std::condition_variable g_calls_done;

}  // namespace

rk_dev_call::rk_dev_call(ravik_dev_t *dev) : dev_(dev), ll_(nullptr) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(g_calls_mu);
    ravik_ll_dev_t *ll = dev->lldev;
    if (!ll || !ll->is_open || ll->closing.load()) return;
    ++ll->calls;
    ll_ = ll;
    rk_dev_set_busy(dev, true);
}

rk_dev_call::~rk_dev_call() {
    if (!ll_) return;
    std::lock_guard<std::mutex> lk(g_calls_mu);
    if (--ll_->calls == 0) {
        rk_dev_set_busy(dev_, false);
        g_calls_done.notify_all();
    }
}

void rk_dev_attach(ravik_dev_t *dev, ravik_ll_dev_t *ll) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    dev->lldev = ll;
}

void rk_dev_set_open(ravik_dev_t *dev, bool open) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    if (dev->lldev) dev->lldev->is_open = open;
}

void rk_dev_calls_refuse(ravik_dev_t *dev) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    if (dev->lldev) dev->lldev->closing.store(true);
}

bool rk_dev_calls_wait(ravik_dev_t *dev, int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_calls_mu);
    ravik_ll_dev_t *ll = dev->lldev;
    if (!ll) return true;
    return g_calls_done.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [ll] { return ll->calls == 0; });
}

ravik_ll_dev_t *rk_dev_detach(ravik_dev_t *dev) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    ravik_ll_dev_t *ll = dev->lldev;
    dev->lldev = nullptr;
    return ll;
}

// Public calls in progress on a handle (see rk_dev_call.h).
#include "rk_dev_call.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ravik_lib.h"

namespace {

// One lock for all handles: it is held only for a few instructions at a call's entry and exit.
std::mutex g_calls_mu;
std::condition_variable g_calls_done;

// The records of the calls this thread is inside, innermost last (callbacks may nest calls;
// deeper ones are counted but not kept).
constexpr int kKeptCalls = 8;
thread_local const ravik_ll_dev_t *t_inside[kKeptCalls];
thread_local int t_depth = 0;

}  // namespace

rk_dev_call::rk_dev_call(ravik_dev_t *dev) : dev_(dev), ll_(nullptr) {
    if (!dev) return;
    std::lock_guard<std::mutex> lk(g_calls_mu);
    ravik_ll_dev_t *ll = dev->lldev;
    if (!ll) return;
    if (!ll->is_open || ll->closing.load()) {
        refused_ = true;
        return;
    }
    ++ll->calls;
    ll_ = ll;
    rk_dev_set_busy(dev, true);
    if (t_depth < kKeptCalls) t_inside[t_depth] = ll;
    ++t_depth;
}

rk_dev_call::~rk_dev_call() {
    if (!ll_) return;
    --t_depth;
    std::lock_guard<std::mutex> lk(g_calls_mu);
    if (--ll_->calls == 0) {
        rk_dev_set_busy(dev_, false);
        g_calls_done.notify_all();
    }
}

ravik_ll_dev_t *rk_dev_open_record(ravik_dev_t *dev) {
    return (dev && dev->lldev && dev->lldev->is_open) ? dev->lldev : nullptr;
}

void rk_dev_set_busy(ravik_dev_t *dev, bool busy) {
    if (dev) std::atomic_ref<bool>(dev->busy).store(busy);
}

bool rk_dev_is_busy(ravik_dev_t *dev) {
    return dev && std::atomic_ref<bool>(dev->busy).load();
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

bool rk_dev_call_on_this_thread(const ravik_dev_t *dev) {
    const ravik_ll_dev_t *ll = dev ? dev->lldev : nullptr;
    if (!ll) return false;
    for (int i = 0; i < t_depth && i < kKeptCalls; ++i)
        if (t_inside[i] == ll) return true;
    return false;
}

ravik_ll_dev_t *rk_dev_detach(ravik_dev_t *dev) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    ravik_ll_dev_t *ll = dev->lldev;
    dev->lldev = nullptr;
    return ll;
}

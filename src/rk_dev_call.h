// Public calls in progress on a handle.
//
// Every public call that reaches a device holds an rk_dev_call for its whole run. It sets the
// handle's busy flag, counts the call in the private record, and is refused (ll() is none) when
// the device is not open or is being closed. A close first refuses new calls
// (rk_dev_calls_refuse), then stops what the running ones wait for, and releases nothing while
// any is still in progress (rk_dev_calls_wait). Entry, the refusal and the record leaving the
// handle share one lock, so a call either counts before the close looks or sees the refusal.
#pragma once

#include "ravik/ravik_types.h"
#include "rk_ll_dev.h"

class rk_dev_call {
  public:
    explicit rk_dev_call(ravik_dev_t *dev);
    ~rk_dev_call();
    rk_dev_call(const rk_dev_call &) = delete;
    rk_dev_call &operator=(const rk_dev_call &) = delete;

    // The open device's private record; none when the call was refused.
    ravik_ll_dev_t *ll() const { return ll_; }
    explicit operator bool() const { return ll_ != nullptr; }
    // The handle holds a device that is not open or is being closed (a handle that never held
    // one, or no handle, is not refused: it is simply no device).
    bool refused() const { return refused_; }

  private:
    ravik_dev_t *dev_;
    ravik_ll_dev_t *ll_;
    bool refused_ = false;
};

// The handle's private record while its device is open; none for no handle, no record or a
// device that is not open. Calls that do not hold an rk_dev_call (they are admitted by the
// call that runs them, or touch only atomics) look the record up through this.
ravik_ll_dev_t *rk_dev_open_record(ravik_dev_t *dev);

// Sets or clears the handle's busy flag; the field lives in the public C record, so it is
// touched only through std::atomic_ref.
void rk_dev_set_busy(ravik_dev_t *dev, bool busy);
bool rk_dev_is_busy(ravik_dev_t *dev);

// Open side: the private record joins the handle / the device is open or not.
void rk_dev_attach(ravik_dev_t *dev, ravik_ll_dev_t *ll);
void rk_dev_set_open(ravik_dev_t *dev, bool open);
// Close side: new calls are refused from now on.
void rk_dev_calls_refuse(ravik_dev_t *dev);
// Waits until no call is in progress; false when timeout_ms passed first.
bool rk_dev_calls_wait(ravik_dev_t *dev, int timeout_ms);
// This thread is inside a call on the device (a frame or error callback runs inside the fetch
// or wait that delivers it): a close from here would wait for itself.
bool rk_dev_call_on_this_thread(const ravik_dev_t *dev);
// The private record leaves the handle (lldev none); returns it.
ravik_ll_dev_t *rk_dev_detach(ravik_dev_t *dev);

// Hot-plug watcher (see rk_hotplug.h).
#include "rk_hotplug.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ravik/ravik_dev.h"
#include "ravik_ll.h"
#include "rk_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookWithEvents = std::chrono::milliseconds(1000);
constexpr auto kLookWithoutEvents = std::chrono::milliseconds(250);
// Cameras one look compares; with a full list no departure is judged from it.
constexpr int kMaxLooked = 64;

struct Registration {
    int id;
    ravik_hotplug_cb cb;
    void *user;
};

// What libusb's callback saw, for the loop to act on outside libusb's event handling.
struct BusEvent {
    int event;
    rk_ll_place_t at;
};

thread_local bool t_on_watcher = false;
std::atomic<bool> g_use_events{true};

bool same_place(const ravik_dev_t &d, const rk_ll_place_t &at) {
    return d.usb_bus == at.bus && d.usb_port == at.port && d.usb_addr == at.addr;
}

// The cameras on the bus now; false when the bus could not be read.
bool scan_bus(std::vector<rk_ll_place_t> *out) {
    ravik_ll_usb_t at[kMaxLooked];
    const int n = ravik_ll_dev_scan(at, kMaxLooked);
    out->clear();
    for (int i = 0; i < n; ++i)
        out->push_back({at[i].usb_bus, at[i].usb_port, at[i].usb_addr, at[i].usb_speed});
    return n >= 0;
}

rk_ll_place_t place_of(const ravik_dev_t &d) {
    return rk_ll_place_t{d.usb_bus, d.usb_port, d.usb_addr, d.usb_speed};
}

ravik_dev_t record_of(const rk_ll_place_t &at) {
    ravik_dev_t d{};
    d.usb_bus = at.bus;
    d.usb_port = at.port;
    d.usb_addr = at.addr;
    d.usb_speed = at.speed;
    d.loc_valid = true;
    return d;
}

void take_identity(ravik_dev_t *d, const rk_ll_ident_t &id) {
    if (!id.known) return;
    memcpy(d->vendor, id.vendor, sizeof d->vendor);
    memcpy(d->product, id.product, sizeof d->product);
    memcpy(d->serial, id.serial, sizeof d->serial);
}

class Watcher {
  public:
    int add(ravik_hotplug_cb cb, void *user);
    bool remove(int id);
    void end();

  private:
    static int LIBUSB_CALL on_libusb_event(libusb_context *, libusb_device *d,
                                           libusb_hotplug_event event, void *user);
    bool start();          // life_mu_ held, no watcher running
    void stop_and_join();  // life_mu_ held
    void open_events();
    void release_events();
    void run();
    bool keep_going();
    void wait_for_bus();
    void take_events();
    void look_at_bus();
    void arrived(const rk_ll_place_t &at);
    void left(const rk_ll_place_t &at);
    void dispatch(const ravik_dev_t &rec, int event);
    Clock::duration look_period() const {
        return ctx_ && !events_missed_ ? kLookWithEvents : kLookWithoutEvents;
    }

    std::mutex life_mu_;                // starting and stopping the thread
    std::mutex mu_;                     // everything below up to the thread
    std::condition_variable returned_;  // a callback returned
    std::condition_variable wake_;      // the loop without libusb events: stop or nothing to do
    std::vector<Registration> regs_;    // in id order
    int next_id_ = 1;
    int calling_ = 0;  // the registration whose callback runs now
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;

    // Made before the thread starts, released by it when it ends.
    libusb_context *ctx_ = nullptr;
    libusb_hotplug_callback_handle cb_handle_ = 0;
    std::mutex events_mu_;
    std::vector<BusEvent> events_;

    // The watcher thread's (the starter's before it runs).
    std::vector<ravik_dev_t> known_;
    bool events_missed_ = false;
    Clock::time_point next_look_{};
};

int LIBUSB_CALL Watcher::on_libusb_event(libusb_context *, libusb_device *d,
                                         libusb_hotplug_event event, void *user) {
    auto *w = static_cast<Watcher *>(user);
    BusEvent e{};
    e.event =
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? RAVIK_HOTPLUG_ARRIVED : RAVIK_HOTPLUG_LEFT;
    e.at.bus = libusb_get_bus_number(d);
    e.at.port = libusb_get_port_number(d);
    e.at.addr = libusb_get_device_address(d);
    e.at.speed = static_cast<uint8_t>(libusb_get_device_speed(d));
    std::lock_guard<std::mutex> lk(w->events_mu_);
    w->events_.push_back(e);
    return 0;  // stay registered
}

int Watcher::add(ravik_hotplug_cb cb, void *user) {
    if (!cb) return -1;
    if (t_on_watcher) {
        // From a callback: the watcher runs, unless it is being stopped.
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return -1;
        regs_.push_back({next_id_, cb, user});
        return next_id_++;
    }
    std::lock_guard<std::mutex> life(life_mu_);
    int id;
    bool running;
    {
        std::lock_guard<std::mutex> lk(mu_);
        id = next_id_++;
        regs_.push_back({id, cb, user});
        running = running_;
    }
    if (running || start()) return id;
    std::lock_guard<std::mutex> lk(mu_);
    regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                               [id](const Registration &r) { return r.id == id; }),
                regs_.end());
    return -1;
}

bool Watcher::remove(int id) {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = std::find_if(regs_.begin(), regs_.end(),
                           [id](const Registration &r) { return r.id == id; });
    if (it == regs_.end()) return false;
    regs_.erase(it);
    // A callback does not wait: the call in progress may be its own.
    if (t_on_watcher) return true;
    returned_.wait(lk, [&] { return calling_ != id; });
    if (!regs_.empty()) return true;
    lk.unlock();
    std::lock_guard<std::mutex> life(life_mu_);
    bool none;
    {
        std::lock_guard<std::mutex> again(mu_);
        none = regs_.empty();
    }
    if (none) stop_and_join();
    return true;
}

void Watcher::end() {
    if (t_on_watcher) {
        rk_log(RK_ERR, "[%s] called from a hot-plug callback: the watcher is left running\n",
               "ravik_uninit");
        return;
    }
    std::lock_guard<std::mutex> life(life_mu_);
    {
        std::lock_guard<std::mutex> lk(mu_);
        regs_.clear();
    }
    stop_and_join();
}

bool Watcher::start() {
    // A watcher that ended by itself (its last registration ended in a callback) is joined.
    if (thread_.joinable()) thread_.join();
    if (g_use_events.load() && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) open_events();
    // The cameras attached now are known, not reported.
    known_.clear();
    std::vector<rk_ll_place_t> on_bus;
    scan_bus(&on_bus);
    for (const rk_ll_place_t &p : on_bus) {
        ravik_dev_t d = record_of(p);
        rk_ll_ident_t id{};
        if (ravik_ll_identity_of_open(p, &id)) take_identity(&d, id);
        known_.push_back(d);
    }
    events_missed_ = false;
    next_look_ = Clock::now() + look_period();
    rk_log(RK_DBG, "[%s] watching the bus (%s, %d cameras attached)\n", "ravik_hotplug_register",
           ctx_ ? "libusb hot-plug events" : "looking every 250 ms",
           static_cast<int>(on_bus.size()));
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = true;
        stop_ = false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        rk_log(RK_ERR, "[%s] the hot-plug watcher thread cannot be started\n",
               "ravik_hotplug_register");
        {
            std::lock_guard<std::mutex> lk(mu_);
            running_ = false;
        }
        release_events();
        return false;
    }
    return true;
}

void Watcher::stop_and_join() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (running_) {
            stop_ = true;
            // The context lives while running_ holds (the thread clears it first).
            if (ctx_) libusb_interrupt_event_handler(ctx_);
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = false;
}

void Watcher::open_events() {
    static const char *fn = "ravik_hotplug_register";
    if (libusb_init(&ctx_) != 0) {
        ctx_ = nullptr;
        rk_log(RK_WRN, "[%s] no libusb context for hot-plug events: looking at the bus only\n", fn);
        return;
    }
    libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, static_cast<int>(usb_debug_level));
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    const int r = libusb_hotplug_register_callback(ctx_, events, 0, RAVIK_USB_VID, RAVIK_USB_PID,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, on_libusb_event, this,
                                                   &cb_handle_);
    if (r != LIBUSB_SUCCESS) {
        rk_log(RK_WRN, "[%s] libusb hot-plug events refused (%s): looking at the bus only\n", fn,
               libusb_error_name(r));
        libusb_exit(ctx_);
        ctx_ = nullptr;
    }
}

void Watcher::release_events() {
    if (ctx_) {
        libusb_hotplug_deregister_callback(ctx_, cb_handle_);
        libusb_exit(ctx_);
        ctx_ = nullptr;
    }
    std::lock_guard<std::mutex> lk(events_mu_);
    events_.clear();
}

void Watcher::run() {
    t_on_watcher = true;
    for (;;) {
        wait_for_bus();
        if (!keep_going()) break;
        take_events();
        if (Clock::now() >= next_look_) look_at_bus();
        if (!keep_going()) break;
    }
    release_events();
}

// False once the watcher is to end; it is no longer running from then on.
bool Watcher::keep_going() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_ && !regs_.empty()) return true;
    running_ = false;
    return false;
}

void Watcher::wait_for_bus() {
    const auto now = Clock::now();
    const auto wait = next_look_ > now ? next_look_ - now : Clock::duration::zero();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (ctx_) {
        timeval tv = rk_ll_timeval_ms(static_cast<int>(ms));
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    wake_.wait_for(lk, wait, [&] { return stop_ || regs_.empty(); });
}

void Watcher::take_events() {
    std::vector<BusEvent> got;
    {
        std::lock_guard<std::mutex> lk(events_mu_);
        got.swap(events_);
    }
    for (const BusEvent &e : got) {
        if (e.event == RAVIK_HOTPLUG_ARRIVED)
            arrived(e.at);
        else
            left(e.at);
    }
}

void Watcher::look_at_bus() {
    next_look_ = Clock::now() + look_period();
    if (ctx_) {
        // Events already delivered count first: only what they did not tell is a miss.
        timeval none{0, 0};
        libusb_handle_events_timeout_completed(ctx_, &none, nullptr);
        take_events();
    }
    std::vector<rk_ll_place_t> on_bus;
    if (!scan_bus(&on_bus)) return;  // the bus could not be read: nothing is judged
    bool changed = false;
    if (on_bus.size() < size_t(kMaxLooked)) {
        std::vector<rk_ll_place_t> gone;
        for (const ravik_dev_t &k : known_) {
            if (std::none_of(on_bus.begin(), on_bus.end(),
                             [&](const rk_ll_place_t &p) { return same_place(k, p); }))
                gone.push_back(place_of(k));
        }
        for (const rk_ll_place_t &g : gone) left(g);
        changed = !gone.empty();
    }
    for (const rk_ll_place_t &p : on_bus) {
        if (std::any_of(known_.begin(), known_.end(),
                        [&](const ravik_dev_t &k) { return same_place(k, p); }))
            continue;
        arrived(p);
        changed = true;
    }
    if (changed && ctx_ && !events_missed_) {
        events_missed_ = true;
        next_look_ = Clock::now() + look_period();
        rk_log(RK_DBG, "[%s] libusb missed a hot-plug event: looking at the bus every 250 ms\n",
               "rk_hotplug");
    }
}

void Watcher::arrived(const rk_ll_place_t &at) {
    if (std::any_of(known_.begin(), known_.end(),
                    [&](const ravik_dev_t &k) { return same_place(k, at); }))
        return;
    ravik_dev_t rec = record_of(at);
    rk_ll_ident_t id{};
    if (ravik_ll_identify(at, &id)) take_identity(&rec, id);
    known_.push_back(rec);
    rk_log(RK_DBG, "[%s] camera arrived @ %03d:%03d:%03d (serial %.18s)\n", "rk_hotplug", at.port,
           at.bus, at.addr, reinterpret_cast<const char *>(rec.serial));
    dispatch(rec, RAVIK_HOTPLUG_ARRIVED);
}

void Watcher::left(const rk_ll_place_t &at) {
    auto it = std::find_if(known_.begin(), known_.end(),
                           [&](const ravik_dev_t &k) { return same_place(k, at); });
    if (it == known_.end()) return;
    ravik_dev_t rec = *it;
    known_.erase(it);
    // Handles open on it learn first, so that a callback finds them gone.
    ravik_ll_mark_gone_at(at);
    rk_ll_ident_t id{};
    if (!rec.vendor[0] && ravik_ll_identity_of_open(at, &id)) take_identity(&rec, id);
    rk_log(RK_DBG, "[%s] camera left @ %03d:%03d:%03d\n", "rk_hotplug", at.port, at.bus, at.addr);
    dispatch(rec, RAVIK_HOTPLUG_LEFT);
}

void Watcher::dispatch(const ravik_dev_t &rec, int event) {
    std::unique_lock<std::mutex> lk(mu_);
    int after = 0;
    while (!stop_) {
        auto it = std::find_if(regs_.begin(), regs_.end(),
                               [after](const Registration &r) { return r.id > after; });
        if (it == regs_.end()) break;
        const Registration r = *it;
        after = r.id;
        calling_ = r.id;
        lk.unlock();
        ravik_dev_t copy = rec;
        r.cb(&copy, event, r.user);
        lk.lock();
        calling_ = 0;
        returned_.notify_all();
    }
}

// Lives as long as the process: a watcher still running at exit is not joined by a destructor.
Watcher &watcher() {
    static Watcher *w = new Watcher;
    return *w;
}

}  // namespace

void rk_hotplug_end() {
    watcher().end();
}

void rk_hotplug_events_cfg(bool use) {
    g_use_events.store(use);
}

extern "C" {

RAVIK_API int ravik_hotplug_register(ravik_hotplug_cb cb, void *user) {
    return watcher().add(cb, user);
}

RAVIK_API bool ravik_hotplug_deregister(int handle) {
    return watcher().remove(handle);
}

}  // extern "C"

#include "view_replug.h"

#include <algorithm>
#include <cstring>

#include "session.h"

namespace ravik::tool {

namespace {

constexpr int kMaxListed = 16;

bool same_place(const ravik_dev_t &a, const ravik_dev_t &b) {
    return a.usb_bus == b.usb_bus && a.usb_port == b.usb_port && a.usb_addr == b.usb_addr;
}

enum class Opened { ours, another, no };

// Opens the camera at `at` into *dev itself: the library keeps the handle's address (an EPC
// camera's register bridge does), so the open must not happen in a copy. *dev is closed again
// unless the camera is ours.
Opened open_if_serial(ravik_dev_t *dev, const ravik_dev_t &at, const std::string &serial) {
    memset(dev, 0, sizeof *dev);
    dev->usb_bus = at.usb_bus;
    dev->usb_port = at.usb_port;
    dev->usb_addr = at.usb_addr;
    dev->usb_speed = at.usb_speed;
    dev->loc_valid = true;
    if (!ravik_dev_open(dev)) return Opened::no;  // another program's, or not ready yet
    if (serial_text(*dev) == serial) return Opened::ours;
    ravik_dev_close(dev);
    return Opened::another;
}

}  // namespace

bool still_attached(const ravik_dev_t &dev) {
    ravik_dev_t list[kMaxListed] = {};
    const int n = ravik_dev_list(list, kMaxListed);
    for (int i = 0; i < n; ++i)
        if (same_place(list[i], dev)) return true;
    return false;
}

bool reopen_by_serial(ravik_dev_t *dev, const std::string &serial) {
    ravik_dev_t list[kMaxListed] = {};
    const int n = ravik_dev_list(list, kMaxListed);
    for (int i = 0; i < n; ++i)
        if (open_if_serial(dev, list[i], serial) == Opened::ours) return true;
    return false;
}

ReplugWatch::ReplugWatch(std::function<void()> news) : news_(std::move(news)) {
    handle_ = ravik_hotplug_register(on_change, this);
}

ReplugWatch::~ReplugWatch() {
    if (handle_ > 0) ravik_hotplug_deregister(handle_);
}

void ReplugWatch::on_change(const ravik_dev_t *d, int event, void *user) {
    auto *w = static_cast<ReplugWatch *>(user);
    {
        std::lock_guard<std::mutex> lk(w->mu_);
        auto &arrived = w->arrived_;
        arrived.erase(std::remove_if(arrived.begin(), arrived.end(),
                                     [d](const ravik_dev_t &a) { return same_place(a, *d); }),
                      arrived.end());
        (event == RAVIK_HOTPLUG_ARRIVED ? arrived : w->left_).push_back(*d);
    }
    w->news_();
}

bool ReplugWatch::left(ravik_dev_t *dev) {
    if (handle_ <= 0) return !still_attached(*dev);
    std::vector<ravik_dev_t> gone;
    {
        std::lock_guard<std::mutex> lk(mu_);
        gone.swap(left_);
    }
    return ravik_dev_is_gone(dev) ||
           std::any_of(gone.begin(), gone.end(),
                       [dev](const ravik_dev_t &g) { return same_place(g, *dev); });
}

bool ReplugWatch::reopen(ravik_dev_t *dev, const std::string &serial) {
    if (handle_ <= 0) return reopen_by_serial(dev, serial);
    std::vector<ravik_dev_t> candidates;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const ravik_dev_t &a : arrived_)
            // A camera whose identity the library could not read may be this one too.
            if (serial_text(a) == serial || !a.serial[0]) candidates.push_back(a);
    }
    for (const ravik_dev_t &c : candidates) {
        const Opened got = open_if_serial(dev, c, serial);
        if (got == Opened::no) continue;  // tried again at the next look
        std::lock_guard<std::mutex> lk(mu_);
        arrived_.erase(std::remove_if(arrived_.begin(), arrived_.end(),
                                      [&c](const ravik_dev_t &a) { return same_place(a, c); }),
                       arrived_.end());
        if (got == Opened::ours) return true;
    }
    return false;
}

}  // namespace ravik::tool

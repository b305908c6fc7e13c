// Following a camera across an unplug: whether it is still on the bus, and opening it again
// when the same camera (the same serial number) comes back, wherever it is plugged in.
//
// The library's hot-plug events tell both; only when its watcher cannot start is the bus looked
// at instead (a list for the departure, an open of every camera for the return).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::tool {

// True while a camera is attached at the handle's bus, port and address.
bool still_attached(const ravik_dev_t &dev);

// Opens the camera with this serial number into *dev (a closed handle); false while none of
// the cameras attached is that one.
bool reopen_by_serial(ravik_dev_t *dev, const std::string &serial);

class ReplugWatch {
  public:
    // news runs on the library's watcher thread whenever a camera arrived or left; it must
    // only wake the thread that asks left() and reopen().
    explicit ReplugWatch(std::function<void()> news);
    ~ReplugWatch();  // no news comes after it
    ReplugWatch(const ReplugWatch &) = delete;
    ReplugWatch &operator=(const ReplugWatch &) = delete;

    // The camera of the open handle left the bus.
    bool left(ravik_dev_t *dev);
    // Opens the camera with this serial into *dev (a closed handle) when it is back; false while
    // it is not (with events, nothing is opened until a camera arrived).
    bool reopen(ravik_dev_t *dev, const std::string &serial);

  private:
    static void on_change(const ravik_dev_t *d, int event, void *user);

    std::function<void()> news_;
    int handle_ = -1;  // the hot-plug registration; -1: looking at the bus instead
    std::mutex mu_;
    std::vector<ravik_dev_t> left_;     // departures not yet asked about
    std::vector<ravik_dev_t> arrived_;  // cameras that arrived and have not left (nor opened)
};

}  // namespace ravik::tool

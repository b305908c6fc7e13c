#include "view_replug.h"

#include "session.h"

namespace ravik::tool {

namespace {

constexpr int kMaxListed = 16;

}  // namespace

bool still_attached(const ravik_dev_t &dev) {
    ravik_dev_t list[kMaxListed] = {};
    const int n = ravik_dev_list(list, kMaxListed);
    for (int i = 0; i < n; ++i)
        if (list[i].usb_bus == dev.usb_bus && list[i].usb_port == dev.usb_port &&
            list[i].usb_addr == dev.usb_addr)
            return true;
    return false;
}

bool reopen_by_serial(ravik_dev_t *dev, const std::string &serial) {
    ravik_dev_t list[kMaxListed] = {};
    const int n = ravik_dev_list(list, kMaxListed);
    for (int i = 0; i < n; ++i) {
        ravik_dev_t h = list[i];
        if (!ravik_dev_open(&h)) continue;  // another program's, or not ready yet
        if (serial_text(h) == serial) {
            *dev = h;
            return true;
        }
        ravik_dev_close(&h);
    }
    return false;
}

}  // namespace ravik::tool

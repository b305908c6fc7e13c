// Following a camera across an unplug: whether it is still on the bus, and opening it again
// when the same camera (the same serial number) comes back, wherever it is plugged in.
#pragma once

#include <string>

#include "ravik/ravik.h"

namespace ravik::tool {

// True while a camera is attached at the handle's bus, port and address.
bool still_attached(const ravik_dev_t &dev);

// Opens the camera with this serial number into *dev (a closed handle); false while none of
// the cameras attached is that one.
bool reopen_by_serial(ravik_dev_t *dev, const std::string &serial);

}  // namespace ravik::tool

// Library-wide state of the public frame.
#pragma once

#include <atomic>

#include "ravik/ravik_types.h"

struct rk_cmap_t;

// Handle most recently opened successfully, until that handle closes.
extern std::atomic<ravik_dev_t *> g_dev;
extern ravik_dev_t default_dev;   // used when ravik_dev_open receives none
extern rk_cmap_t g_rk_cmap;       // shared colour map, built by ravik_init
extern uint32_t usb_debug_level;  // libusb log level handed to new contexts

// Sets or clears the handle's busy flag; the field lives in the public C record.
void rk_dev_set_busy(ravik_dev_t *dev, bool busy);
bool rk_dev_is_busy(ravik_dev_t *dev);

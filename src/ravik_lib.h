// Library-wide state of the public frame.
#pragma once

#include "ravik/ravik_types.h"

struct rk_cmap_t;

extern ravik_dev_t *g_dev;        // handle most recently opened successfully
extern ravik_dev_t default_dev;   // used when ravik_dev_open receives none
extern rk_cmap_t g_rk_cmap;       // shared colour map, built by ravik_init
extern uint32_t usb_debug_level;  // libusb log level handed to new contexts

// Sets or clears the handle's busy flag; the field lives in the public C record.
void rk_dev_set_busy(ravik_dev_t *dev, bool busy);
bool rk_dev_is_busy(ravik_dev_t *dev);

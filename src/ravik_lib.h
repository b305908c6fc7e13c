// Library-wide state of the public frame.
#pragma once

#include <atomic>

#include "ravik/ravik_types.h"

struct rk_cmap_t;

// Handle most recently opened successfully, until that handle closes.
extern std::atomic<ravik_dev_t *> g_dev;
extern ravik_dev_t default_dev;  // used when ravik_dev_open receives none
extern rk_cmap_t g_rk_cmap;      // shared colour map, built by ravik_init

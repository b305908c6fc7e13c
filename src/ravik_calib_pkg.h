// The calibration package step of the open: when the driver reports its calibration files
// missing, the package the camera stores is fetched in data-upload mode, unpacked into the
// handle's folder and split into the driver's files; then the driver reloads its calibration.
#pragma once

#include <cstdint>

#include "ravik/ravik_types.h"

// Packages larger than this are taken as not valid (the camera's flash holds far less).
#define RK_CALIB_PKG_MAX (64u << 20)

// Runs the step on an open, idle device. Never fails the open: a failure is logged and the
// device is left in mode 0 (when the camera accepts it), with a frame buffer of 40 frames and
// no callbacks.
void rk_calib_pkg_load(ravik_dev_t *dev);

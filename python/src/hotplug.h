// ravik.on_device_change: the library's hot-plug events handed to a Python callable
// fn(event, info) with event "arrived" or "left" and info a DeviceInfo.
//
// The library calls back on its own watcher thread, which takes the GIL only to run fn. Every
// registration ends at DeviceWatch.stop() or at interpreter exit (library_stop), where the GIL
// is let go while the library waits for a call in progress, so that the call can finish.
#pragma once

#include <pybind11/pybind11.h>

namespace rkpy {

void bind_hotplug(pybind11::module_ &m);
// Ends every registration; the GIL must be held (it is released while each one ends).
void stop_device_watches();
// Registrations not yet stopped.
size_t device_watch_count();

}  // namespace rkpy

// Hot-plug watcher: one library thread that tells the registered callbacks of cameras arriving
// on the USB bus and leaving it (ravik_hotplug_register / ravik_hotplug_deregister).
//
// Events come from libusb's hot-plug support where the platform has it, and from comparing the
// bus with what is known at every look (each second with events, every 250 ms without them or
// once events were seen to be missed), so that a platform whose events never come is still
// served. A camera is known by its bus, port and address: a re-enumeration is a departure and
// an arrival.
#pragma once

// Ends every registration and joins the watcher thread (ravik_uninit); does nothing but log an
// error when called from a callback.
void rk_hotplug_end();

// Whether watchers started from now on take libusb's hot-plug events (true, the default) or
// only look at the bus: the fallback as a platform without events gets it (tests).
void rk_hotplug_events_cfg(bool use);

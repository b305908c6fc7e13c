// Library-wide state of libravik as the module uses it: start-up, logging, and the locks for
// the parts of the library that are shared by every camera in the process.
#pragma once

#include <mutex>
#include <string>

namespace rkpy {

// The EPC facade (api*) acts on the camera the library has selected: selecting a camera and
// calling the facade for it happen under this lock. Decodes and filters need none: the library
// serialises the calls of one camera and runs different cameras side by side.
std::mutex &facade_mutex();
// ravik_cmap_float sets the range of the one shared colour map on every call.
std::mutex &cmap_mutex();
// The frame-file readers keep the last header read in library-wide state.
std::mutex &file_mutex();

// ravik_init with the log file discarded and console messages from warnings up.
void library_start();
// Ends every on_device_change watch, closes every camera still open, then ravik_uninit. Called
// once, at interpreter exit, with the GIL held.
void library_stop();
bool library_running();

// Log levels 0 (trace) .. 5 (nothing); path empty keeps the current log file.
void configure_logging(int console, int file, int usb, const std::string &path);

// The chip of a product string by its middle field ("T0", "E1", "E2"), as the library picks
// its driver: "OPT8241", "EPC660", "EPC635", or "" when the library has no driver for it.
std::string chip_of_product(const std::string &product);
bool is_epc_chip(const std::string &chip);

}  // namespace rkpy

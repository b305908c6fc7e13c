#include "library.h"

#include <ravik/ravik.h>

#include <atomic>
#include <stdexcept>

#include "camera.h"
#include "hotplug.h"

namespace rkpy {

namespace {

std::atomic<bool> g_running{false};
int g_console = 3, g_file = 5, g_usb = 5;

}  // namespace

std::mutex &facade_mutex() {
    static std::mutex m;
    return m;
}

std::mutex &cmap_mutex() {
    static std::mutex m;
    return m;
}

std::mutex &file_mutex() {
    static std::mutex m;
    return m;
}

void library_start() {
    // The library's file log would otherwise land in the working folder of every script.
    ravik_init("/dev/null");
    ravik_log_cfg(g_console, g_file, g_usb);
    g_running = true;
}

void library_stop() {
    if (!g_running.exchange(false)) return;
    stop_device_watches();
    close_all_cameras();
    ravik_uninit();
}

bool library_running() {
    return g_running;
}

void configure_logging(int console, int file, int usb, const std::string &path) {
    if (!path.empty()) {
        // A new log file means a new start of the library, which only an idle library may do.
        if (open_camera_count() > 0)
            throw std::invalid_argument("the log file can only change while no camera is open");
        if (device_watch_count() > 0)
            throw std::invalid_argument(
                "the log file can only change while no on_device_change watch runs");
        ravik_uninit();
        ravik_init(path.c_str());
    }
    g_console = console;
    g_file = file;
    g_usb = usb;
    ravik_log_cfg(console, file, usb);
}

std::string chip_of_product(const std::string &product) {
    const char *chip = ravik_dev_chip_name(product.c_str());
    return chip ? chip : "";
}

bool is_epc_chip(const std::string &chip) {
    return chip == "EPC660" || chip == "EPC635";
}

}  // namespace rkpy

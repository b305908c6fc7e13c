#include "camera.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "ravik/ravik_epc_api.h"

namespace ravik::gst {

namespace {

constexpr int kMaxCameras = 16;
constexpr int kChipAddress = 32;  // the EPC chip's bus address, as the library attaches it
constexpr uint32_t kFilterLens = 0;
constexpr uint32_t kFilterMinAmplitude = 4;
// Frames the library keeps ready for a slow pipeline before it drops the oldest.
constexpr uint32_t kFramesKept = 20;

// Start-up and open are library-wide (log levels, the calibration folder taken at open).
std::mutex g_library;
int g_users = 0;
// The EPC facade acts on the camera selected last: selection and settings go together.
std::mutex g_facade;

struct Location {
    int bus = 0, port = 0;
};

// "BUS:PORT" with both numbers 1 ... 255; anything else is a serial number.
std::optional<Location> parse_location(const std::string &s) {
    unsigned bus = 0, port = 0;
    char end = 0;
    if (std::sscanf(s.c_str(), "%3u:%3u%c", &bus, &port, &end) != 2) return std::nullopt;
    if (bus < 1 || bus > 255 || port < 1 || port > 255) return std::nullopt;
    for (char c : s)
        if (c != ':' && (c < '0' || c > '9')) return std::nullopt;
    return Location{int(bus), int(port)};
}

// The serial number as `ravik list` prints it (other bytes as \xNN).
std::string serial_text(const ravik_dev_t &d) {
    std::string s;
    for (size_t i = 0; i < RAVIK_PARAM_VAL_MAX && d.serial[i]; ++i) {
        const char c = char(d.serial[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += c;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", d.serial[i]);
            s += b;
        }
    }
    return s;
}

std::vector<ravik_dev_t> list_cameras() {
    std::vector<ravik_dev_t> devs(kMaxCameras);
    const int n = ravik_dev_list(devs.data(), kMaxCameras);
    devs.resize(size_t(n > 0 ? n : 0));
    return devs;
}

// The user's cache folder for ravik, as the ravik tool keeps calibration files there.
std::string cache_folder() {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/ravik";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/ravik";
    return "";
}

// Calibration files go where the property says, else below the user's cache, never into the
// working folder unasked.
Failure choose_calib_dir(const std::string &dir) {
    if (!dir.empty()) {
        ravik_calib_dir_per_camera_cfg(false);
        if (ravik_calib_dir_cfg(dir.c_str()) != 0)
            return {"bad calibration folder", "calib-dir '" + dir + "' is too long"};
        return {};
    }
    const std::string cache = cache_folder();
    ravik_calib_dir_cfg(cache.empty() ? nullptr : cache.c_str());
    ravik_calib_dir_per_camera_cfg(!cache.empty());
    return {};
}

Failure refused(const std::string &what) {
    return {"setting refused", "the camera refused " + what};
}

}  // namespace

void library_acquire(int console_level) {
    std::lock_guard<std::mutex> hold(g_library);
    if (g_users++ > 0) return;
    // The library's file log goes nowhere; its console (standard output, which a pipeline may
    // be writing to) only when asked for through the element's debug level.
    ravik_init("/dev/null");
    ravik_log_cfg(console_level, 5, console_level);
}

void library_release() {
    std::lock_guard<std::mutex> hold(g_library);
    if (--g_users == 0) ravik_uninit();
}

Camera::~Camera() {
    close();
}

Failure Camera::open(const Settings &s) {
    close();
    std::lock_guard<std::mutex> hold(g_library);
    if (Failure f = choose_calib_dir(s.calib_dir); f.failed()) return f;
    const std::optional<Location> at = parse_location(s.camera);
    const std::string serial = at ? "" : s.camera;
    bool seen = false;
    for (const ravik_dev_t &c : list_cameras()) {
        if (at && (c.usb_bus != at->bus || c.usb_port != at->port)) continue;
        seen = true;
        handle_ = c;
        if (!ravik_dev_open(&handle_)) continue;  // another program's, or not ready
        if (serial.empty() || serial_text(handle_) == serial) {
            open_ = true;
            {
                std::lock_guard<std::mutex> facade(g_facade);
                epc_ = ravik_epc_select(&handle_) == 0;
            }
            ravik_cap_set_frame_buffer(&handle_, nullptr, kFramesKept * RAVIK_FRAME_BUF_UNIT);
            return {};
        }
        ravik_dev_close(&handle_);
    }
    const std::string which = s.camera.empty() ? "" : " " + s.camera;
    if (seen && serial.empty())
        return {"cannot open camera",
                "the camera" + which + " did not open (is another program using it?)"};
    return {"no camera", s.camera.empty() ? "no camera found on the USB bus"
                                          : "no camera" + which + " on the USB bus"};
}

void Camera::close() {
    if (!open_) return;
    ravik_cap_stop(&handle_);
    ravik_dev_close(&handle_);
    open_ = false;
    epc_ = false;
}

std::string Camera::serial() const {
    return serial_text(handle_);
}

std::string Camera::location() const {
    return std::to_string(handle_.usb_bus) + ":" + std::to_string(handle_.usb_port);
}

Failure Camera::apply_integration(unsigned us) {
    if (epc_) {
        // The pipeline sends the time of the chip's imaging mode (gray after open, distance
        // later) and keeps the distance time for its thresholds: both are set.
        std::lock_guard<std::mutex> hold(g_facade);
        if (ravik_epc_select(&handle_) != 0 ||
            apiSetIntegrationTime3D(int(us), kChipAddress) != 0 ||
            apiSetIntegrationTime2D(int(us)) != 0)
            return refused("integration time " + std::to_string(us) + " us");
        return {};
    }
    ravik_param_item_t it{};
    it.param_id = RAVIK_PARAM_INTG_TIME;
    it.param_val_len = 2;
    it.param_val[0] = uint8_t(us & 0xFF);
    it.param_val[1] = uint8_t(us >> 8);
    if (!ravik_param_batch_set(&handle_, &it, 1))
        return refused("integration time " + std::to_string(us) + " us");
    return {};
}

Failure Camera::apply_epc(const Settings &s) {
    std::lock_guard<std::mutex> hold(g_facade);
    if (ravik_epc_select(&handle_) != 0) return {"camera not open", "the camera is not open"};
    if (s.modulation_khz != 0) {
        const int16_t *table = apiGetModulationFrequencies();
        std::string offered;
        int index = -1;
        for (int i = 0; table && i < 6; ++i) {
            if (unsigned(table[i]) == s.modulation_khz) index = i;
            offered += (i ? ", " : "") + std::to_string(table[i]);
        }
        if (index < 0)
            return {"setting refused", "modulation-frequency " + std::to_string(s.modulation_khz) +
                                           " kHz is not one of the camera's (" + offered + ")"};
        if (apiSetModulationFrequency(index, kChipAddress) != 0)
            return refused("modulation frequency " + std::to_string(s.modulation_khz) + " kHz");
    }
    if (s.min_amplitude >= 0) {
        uint32_t a = uint32_t(s.min_amplitude);
        if (ravik_filter_enable(&handle_, kFilterMinAmplitude, &a, sizeof a) != 1)
            return refused("minimum amplitude " + std::to_string(a));
    }
    const int lens = s.lens_undistortion ? ravik_filter_enable(&handle_, kFilterLens, nullptr, 0)
                                         : ravik_filter_disable(&handle_, kFilterLens);
    if (lens != 1) return refused("lens undistortion");
    apiSetImageProcessing(s.spatial_filter);
    apiSetImageAveraging(s.temporal_average);
    apiEnableKalman(s.kalman);
    if (apiSetKalmanK(s.kalman_gain) != 0) return refused("Kalman gain");
    return {};
}

Failure Camera::apply(const Settings &s) {
    if (!open_) return {"camera not open", "the camera is not open"};
    if (!epc_ && s.asks_epc_only())
        return {"setting refused",
                "modulation-frequency, min-amplitude and the filters need an EPC camera; this "
                "is a " +
                    std::string(handle_.product)};
    ravik_cap_set_timeout(&handle_, s.silence_ms);
    if (s.integration_us != 0)
        if (Failure f = apply_integration(s.integration_us); f.failed()) return f;
    return epc_ ? apply_epc(s) : Failure{};
}

Failure Camera::ensure_capturing() {
    if (!open_) return {"camera not open", "the camera is not open"};
    if (ravik_cap_is_ongoing(&handle_)) return {};
    if (ravik_cap_start(&handle_)) return {};
    Failure f = capture_failure(RAVIK_ERR_CAP_ERROR);
    if (f.name != "camera unplugged")
        f = {"capture start failed", "the camera at " + location() + " did not start capturing"};
    return f;
}

Failure Camera::capture_failure(int code) const {
    for (const ravik_dev_t &c : list_cameras())
        if (c.usb_bus == handle_.usb_bus && c.usb_port == handle_.usb_port &&
            c.usb_addr == handle_.usb_addr)
            return {ravik_error_name(code), "capture failed on the camera at " + location()};
    return {"camera unplugged",
            "the camera at " + location() + " (serial " + serial() + ") left the USB bus"};
}

}  // namespace ravik::gst

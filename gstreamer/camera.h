// The element's camera: the library's start-up shared by every element of the process, finding
// and opening the camera the "camera" property names, applying the settings, and telling an
// unplugged camera from other capture failures. Failures carry the name the element posts on
// the bus.
#pragma once

#include <string>

#include "ravik/ravik.h"
#include "settings.h"

namespace ravik::gst {

// Why a call failed: name is what the element posts as the error's message ("no camera",
// "camera unplugged", a capture error's library name ...), detail says more.
struct Failure {
    std::string name;
    std::string detail;
    bool failed() const { return !name.empty(); }
};

// ravik_init for the first element that starts, ravik_uninit after the last one stops.
// console_level is the library's console level (0 trace ... 5 none).
void library_acquire(int console_level);
void library_release();

class Camera {
  public:
    Camera() = default;
    ~Camera();  // closes the device
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Finds and opens the camera named by s.camera, with its calibration folder.
    Failure open(const Settings &s);
    void close();
    ravik_dev_t *device() { return open_ ? &handle_ : nullptr; }
    bool is_epc() const { return epc_; }
    std::string serial() const;
    std::string location() const;

    // Sends every setting to the camera; the first one refused fails.
    Failure apply(const Settings &s);
    // Starts a capture when none runs.
    Failure ensure_capturing();
    // The failure a fetch's negative result means: "camera unplugged" when the camera left the
    // bus, else the library's name of the code.
    Failure capture_failure(int code) const;

  private:
    Failure apply_epc(const Settings &s);
    Failure apply_integration(unsigned us);

    ravik_dev_t handle_{};
    bool open_ = false;
    bool epc_ = false;
};

}  // namespace ravik::gst

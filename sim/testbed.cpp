// Testbed: the fixture face of the usbfs glue, plus helpers for a --simulate mode.
#include "testbed.h"

#include <dlfcn.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <vector>

#include "usbfs_glue.h"

namespace ravik::sim {

bool in_umockdev() {
    // umockdev_in_mock_environment() of this umockdev release looks for a path in LD_PRELOAD
    // and misses the bare library name that umockdev-wrapper sets; ask the loader instead.
    if (void *h = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(h);
        return true;
    }
    const char *pre = std::getenv("LD_PRELOAD");
    return (pre && std::strstr(pre, "libumockdev-preload")) || umockdev_in_mock_environment();
}

bool Testbed::available() {
    return in_umockdev();
}

Testbed::Testbed() : glue_(std::make_unique<UsbfsGlue>()) {}
long Testbed::live_ioctl_data() {
    return UsbfsGlue::live_ioctl_data();
}
Testbed::~Testbed() = default;

Camera &Testbed::add_camera(CameraConfig cfg) {
    return glue_->add(std::move(cfg));
}
size_t Testbed::camera_count() const {
    return glue_->count();
}
Camera &Testbed::camera(size_t i) {
    return glue_->camera(i);
}
void Testbed::unplug(Camera &cam) {
    glue_->unplug(cam);
}
void Testbed::replug(Camera &cam, int addr) {
    glue_->replug(cam, addr);
}
UsbLocation Testbed::location(const Camera &cam) const {
    return glue_->location(cam);
}
UsbStats Testbed::usb_stats(const Camera &cam) const {
    return glue_->stats(cam);
}
bool Testbed::wait_present(const Camera &cam, bool present, std::chrono::milliseconds timeout) {
    return glue_->wait_present(cam, present, timeout);
}

bool reexec_under_umockdev(int argc, char **argv) {
    if (in_umockdev()) return true;
    std::vector<char *> args;
    args.push_back(const_cast<char *>("umockdev-wrapper"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    return false;
}

std::unique_ptr<Testbed> make_demo_testbed(const std::string &product, double fps) {
    auto tb = std::make_unique<Testbed>();
    CameraConfig cfg;
    cfg.bus = 1;
    cfg.port = 1;
    cfg.addr = 4;
    cfg.product = product;
    cfg.stream.fps = fps;
    // A tilted wall: distances from 0.8 m on the left to 2.6 m on the right, brighter in the
    // middle rows.
    Scene s;
    s.distance = [](int x, int, int w, int) {
        return 0.8 + 1.8 * double(x) / double(w > 1 ? w - 1 : 1);
    };
    s.reflectivity = [](int, int y, int, int h) {
        const double t = double(y) / double(h > 1 ? h - 1 : 1) - 0.5;
        return 0.7 - 0.8 * t * t;
    };
    cfg.scene = s;
    tb->add_camera(std::move(cfg));
    return tb;
}

}  // namespace ravik::sim

// GLib, GObject, libudev and umockdev synchronise with primitives ThreadSanitizer cannot see;
// their internal races are false reports. Binaries that link the virtual camera get these
// suppressions without further set-up.
extern "C" __attribute__((used, visibility("default"))) const char *__tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libudev.so\n"
           "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           "deadlock:libglib-2.0.so\n"
           "mutex:libglib-2.0.so\n";
}

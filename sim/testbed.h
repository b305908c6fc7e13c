// Test fixture: virtual cameras on an emulated USB bus, reachable through the real libusb-1.0.
//
// The process must run under `umockdev-wrapper` (tests/usb/* and tests/sim/test_usbfs_* do).
//
//   #include "testbed.h"
//   using namespace ravik::sim;
//
//   if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
//   Testbed tb;
//   Camera &cam = tb.add_camera({.bus = 1, .port = 3, .addr = 5, .product = "RVK-T0-0001"});
//   cam.faults().busy_replies = 2;                 // the next two status queries say busy
//   cam.add_fault({.kind = CommandFault::Kind::fail, .code = 0xC0, .sub = 3,
//                  .text = "param refused"});      // the next parameter set fails with a text
//   cam.set_scene(Scene::plane(1.25));             // frames decode to 1.25 m
//   ... open the device with libusb or the library, capture ...
//   auto regs = cam.commands(0xC2, 1);             // what the host sent
//   tb.unplug(cam);                                // device gone: pending URBs end -ENODEV
//   tb.replug(cam);                                // back on the same bus/port, new address
//
// Cameras live as long as the Testbed. Every method is thread-safe. The USB location of a
// camera changes after a USB interface reset (reset target 3), a board restart (target 0,
// once its status was reported) or a replug: see location(). A bus/port or bus/address that
// is already taken moves the new camera to the next free port or address.
//
// What to know about the camera (camera.h has the details):
//  - fault switches: Camera::faults() (atomics, flip any time) and Camera::add_fault() for
//    rules on particular commands (hang, stall, error, short/long reply, refusal with a text,
//    busy answers, status naming another command);
//  - register target 1 is the chip's byte-wide bus (256 registers, low byte kept); other
//    targets keep 32-bit words; a register read asks for at most 16, a parameter read for at
//    most 3 items, as the host's chunking does;
//  - an EPC camera ("E1"/"E2") stores a calibration package (4.6 MB, deflated in its archive)
//    unless CameraConfig::epc.calibration is false or a package is given; a library opening it
//    without calibration files unpacks it into the working folder; variants for tests start
//    from Camera::epc_calibration_entries() and make_zip() (deflated, link or hostile entries)
//    and go in with set_calibration_package();
//  - frames come from Scene (Camera::expected_distance() gives the ground truth).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"

namespace ravik::sim {

struct UsbLocation {
    int bus = 0;
    int port = 0;
    int addr = 0;
    bool present = false;  // enumerable right now
    std::string devnode;   // /dev/bus/usb/BBB/AAA
    std::string syspath;   // /sys/devices/usbB/B-P
};

// Counters of the usbfs side, per camera.
struct UsbStats {
    uint64_t urbs_submitted = 0;
    uint64_t control_urbs = 0;
    uint64_t bulk_urbs = 0;
    uint64_t urbs_discarded = 0;
    uint64_t reaps = 0;       // URBs handed back
    uint64_t reap_polls = 0;  // reap ioctls answered EAGAIN
    uint64_t bulk_bytes = 0;
    int pending_urbs = 0;  // submitted, not yet completed
    int claimed_mask = 0;  // bit i: interface i claimed
    int enumerations = 0;  // times the camera appeared on the bus
};

class UsbfsGlue;

class Testbed {
  public:
    // True when the process runs under umockdev-wrapper.
    static bool available();

    Testbed();  // throws std::runtime_error when not available()
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Plugs a new camera in (it is enumerable when this returns). Throws std::runtime_error when
    // its bus has no free port left (31 per bus, unplugged cameras keep theirs).
    Camera &add_camera(CameraConfig cfg = {});
    size_t camera_count() const;
    Camera &camera(size_t i);

    // Device gone: the camera leaves the bus, pending URBs end with -ENODEV, further ioctls on
    // an open handle fail with ENODEV.
    void unplug(Camera &cam);
    // Back on the same bus and port; addr 0 takes the next free address.
    void replug(Camera &cam, int addr = 0);
    UsbLocation location(const Camera &cam) const;
    UsbStats usb_stats(const Camera &cam) const;
    // Waits until the camera is present (or absent) on the bus; false on timeout.
    bool wait_present(const Camera &cam, bool present, std::chrono::milliseconds timeout);
    // Transfer data (URBs with their buffers, ioctl arguments) the virtual bus holds in this
    // process: bounded by the URBs in flight, never growing with the transfers done.
    static long live_ioctl_data();

  private:
    std::unique_ptr<UsbfsGlue> glue_;
};

// For a tool's --simulate flag: when the process does not run under umockdev-wrapper, re-run
// it there (execvp of "umockdev-wrapper argv[0] argv[1..]"). Returns only when already under
// the wrapper (true) or when the wrapper cannot be started (false).
bool reexec_under_umockdev(int argc, char **argv);

// One camera streaming a scene, for demonstrations: an OPT8241 ("RVK-T0-0001") by default,
// or an EPC660 with an "E1" or "E2" product. The Testbed must outlive the library's use.
std::unique_ptr<Testbed> make_demo_testbed(const std::string &product = "RVK-T0-0001",
                                           double fps = 30.0);

}  // namespace ravik::sim

#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console.h"
#include "numbers.h"
#include "tool.h"
#ifdef RAVIK_WITH_SIM
#include "scene_words.h"
#include "testbed.h"
#endif

namespace ravik::tool {

namespace {

constexpr int kMaxCameras = 16;

int log_level_number(const std::string &s) {
    static const char *names[] = {"trace", "debug", "info", "warning", "error", "none"};
    for (int i = 0; i < 6; ++i)
        if (s == names[i] || s == std::to_string(i)) return i;
    usage_error("--log-level '" + s + "' is not one of trace, debug, info, warning, error, none");
}

std::string device_node(const ravik_dev_t &d) {
    char b[64];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03u/%03u", d.usb_bus, d.usb_addr);
    return b;
}

// Why an open failed, when the reason is one a user can fix.
std::string open_failure_hint(const ravik_dev_t &d) {
    const std::string node = device_node(d);
    if (access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        return ": permission denied on " + node +
               ". Install the udev rule (sudo cp packaging/60-ravik.rules /etc/udev/rules.d/ && "
               "sudo udevadm control --reload && sudo udevadm trigger, then replug the camera), "
               "or add your user to the group that owns " +
               node;
    return " (is another program using it? A camera serves one program at a time; run with "
           "--log-level debug for the library's messages)";
}

// A tool runs one camera at a time: its decoding may use a few cores, more rarely pays.
int default_calc_threads() {
    constexpr unsigned kMaxByDefault = 4;
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, kMaxByDefault));
}

// The user's cache folder for ravik: $XDG_CACHE_HOME/ravik (an absolute one), else
// ~/.cache/ravik; empty when neither is known.
std::string cache_folder() {
    const char *xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/ravik";
    const char *home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/ravik";
    return "";
}

// Calibration files go to the folder asked for, else to a folder of each camera's own in the
// user's cache, never into the working folder unasked.
void choose_calib_dir(const GlobalOptions &g) {
    if (!g.calib_dir.empty()) {
        if (ravik_calib_dir_cfg(g.calib_dir.c_str()) != 0)
            usage_error("--calib-dir '" + g.calib_dir + "' is too long");
        return;
    }
    const std::string cache = cache_folder();
    if (cache.empty()) return;
    ravik_calib_dir_cfg(cache.c_str());
    ravik_calib_dir_per_camera_cfg(true);
}

}  // namespace

// The log is appended to: a regular file, or none yet (the library makes it).
static void check_log_file(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        usage_error("--log-file " + path +
                    " is not a regular file (a folder, device, FIFO or socket)");
}

Library::Library() {
    const GlobalOptions &g = globals();
    const int console = log_level_number(g.log_level);
    if (!g.log_file.empty()) check_log_file(g.log_file);
    // Without --log-file the library's file log goes nowhere rather than into the working folder.
    ravik_init(g.log_file.empty() ? "/dev/null" : g.log_file.c_str());
    const int file = g.log_file.empty() ? 5 : std::min(console, 1);
    ravik_log_cfg(console, file, console);
    ravik_calc_threads_cfg(g.threads > 0 ? g.threads : default_calc_threads());
    choose_calib_dir(g);
}

Library::~Library() {
    ravik_uninit();
}

std::vector<std::string> simulated_kinds(const std::string &kinds) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = kinds.find(',', start)) != std::string::npos; start = pos + 1)
        out.push_back(kinds.substr(start, pos - start));
    out.push_back(kinds.substr(start));
    if (out.size() > kMaxCameras)
        usage_error("--simulate takes at most " + std::to_string(kMaxCameras) + " cameras");
    for (const auto &k : out) simulated_product(k);
    return out;
}

std::string simulated_product(const std::string &kind) {
    if (kind == "epc660") return "RVK-E1-0001";
    if (kind == "epc635") return "RVK-E2-0001";
    if (kind == "opt8241") return "RVK-T0-0001";
    usage_error("--simulate '" + kind + "' is not one of epc660, epc635, opt8241");
}

#ifdef RAVIK_WITH_SIM
namespace {

sim::Scene parse_scene(const std::string &words) {
    try {
        return sim::scene_from_words(words);
    } catch (const std::invalid_argument &e) {
        usage_error(std::string("--") + e.what());
    }
}

}  // namespace

Simulation::Simulation(const std::string &kinds, const std::string &scene) {
    tb_ = std::make_unique<sim::Testbed>();
    int port = 1;
    for (const std::string &kind : simulated_kinds(kinds)) {
        sim::CameraConfig cfg;
        cfg.bus = 1;
        cfg.port = port;
        cfg.addr = 3 + port++;
        cfg.product = simulated_product(kind);
        // E2 cameras stream the EPC660's frames unless they carry the smaller EPC635.
        if (kind == "epc635") cfg.chip = sim::ChipKind::epc635;
        cfg.scene = parse_scene(scene);
        tb_->add_camera(std::move(cfg));  // each with a serial of its own
    }
}

Simulation::~Simulation() = default;

void ensure_emulated_bus(int argc, char **argv) {
    // The program run again must find standard output where it was given.
    const bool redirected = stdout_redirected();
    restore_stdout();
    if (!sim::reexec_under_umockdev(argc, argv))
        fail("the virtual camera needs umockdev-wrapper (Debian package umockdev)");
    if (redirected) library_console_to_stderr();
}
#else
Simulation::Simulation(const std::string &, const std::string &) {
    fail("this ravik was built without the virtual camera");
}
Simulation::~Simulation() = default;
void ensure_emulated_bus(int, char **) {
    fail("this ravik was built without the virtual camera");
}
#endif

std::vector<ravik_dev_t> list_cameras() {
    std::vector<ravik_dev_t> devs(kMaxCameras);
    const int n = ravik_dev_list(devs.data(), kMaxCameras);
    devs.resize(size_t(std::max(0, n)));
    return devs;
}

namespace {

// The cameras at --device (all when it is not given).
std::vector<ravik_dev_t> cameras_at_location() {
    const bool by_location = !globals().device.empty();
    const UsbLocation want = by_location ? parse_location(globals().device) : UsbLocation{};
    std::vector<ravik_dev_t> cams = list_cameras();
    if (cams.empty())
        throw Error(kExitNoCamera,
                    "no camera found (is it plugged in? try --simulate for the virtual camera)");
    if (!by_location) return cams;
    std::vector<ravik_dev_t> at;
    for (const auto &c : cams)
        if (c.usb_bus == want.bus && c.usb_port == want.port) at.push_back(c);
    if (at.empty())
        throw Error(kExitNoCamera, "no camera at " + globals().device +
                                       " (ravik list shows the cameras attached)");
    return at;
}

std::string location_of(const ravik_dev_t &d) {
    return std::to_string(d.usb_bus) + ":" + std::to_string(d.usb_port);
}

}  // namespace

Device::Device() {
    const std::string &serial = globals().serial;
    for (const ravik_dev_t &c : cameras_at_location()) {
        handle_ = c;
        dev_ = ravik_dev_open(&handle_);
        if (!dev_) {
            // Looking for a serial, a camera that cannot be opened is not the one.
            if (!serial.empty()) continue;
            fail("cannot open the camera at " + location_of(handle_) + open_failure_hint(handle_));
        }
        // The serial is read from the camera when it is opened.
        if (serial.empty() || serial_text(*dev_) == serial) return;
        ravik_dev_close(dev_);
        dev_ = nullptr;
    }
    throw Error(kExitNoCamera, "no camera with serial " + serial +
                                   (globals().device.empty() ? "" : " at " + globals().device) +
                                   " (ravik list shows the cameras attached)");
}

Device::~Device() {
    if (dev_) ravik_dev_close(dev_);
}

std::string Device::location() const {
    return location_of(handle_);
}

std::string serial_text(const ravik_dev_t &d) {
    std::string s;
    for (size_t i = 0; i < RAVIK_PARAM_VAL_MAX && d.serial[i]; ++i) {
        const char c = char(d.serial[i]);
        if (c >= 0x20 && c < 0x7F)
            s += c;
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", d.serial[i]);
            s += b;
        }
    }
    return s;
}

std::string chip_driver_name(const char *product) {
    if (const char *chip = ravik_dev_chip_name(product)) return chip;
    // The code the library does not know, for the user to see.
    const std::string p(product, strnlen(product, sizeof ravik_dev_t::product));
    const auto a = p.find('-');
    const auto b = a == std::string::npos ? a : p.find('-', a + 1);
    if (b == std::string::npos) return "unknown";
    return "unknown (" + p.substr(a + 1, b - a - 1) + ")";
}

const char *speed_name(int code) {
    switch (code) {
        case 1:
            return "low";
        case 2:
            return "full";
        case 3:
            return "high";
        case 4:
            return "super";
        case 5:
            return "super+";
        default:
            return "unknown";
    }
}

}  // namespace ravik::tool

// ravik._sim: the virtual camera (sim/) for Python. Cameras on an emulated USB bus, which the
// library reaches through the real libusb when the process runs under umockdev-wrapper. The
// package ravik.sim (ravik/sim/__init__.py) builds on it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scene_words.h"
#include "testbed.h"

namespace py = pybind11;
using namespace py::literals;
using namespace ravik::sim;

namespace {

// A camera of a testbed, which it keeps alive.
struct VirtualCamera {
    std::shared_ptr<Testbed> tb;
    Camera *cam;
    std::string kind;
};

struct Kind {
    const char *name;
    const char *product;
    ChipKind chip;
};

const Kind kKinds[] = {{"epc660", "RVK-E1-0001", ChipKind::epc660},
                       {"epc635", "RVK-E2-0001", ChipKind::epc635},
                       {"opt8241", "RVK-T0-0001", ChipKind::opt8241}};

const Kind &kind_named(const std::string &name) {
    for (const Kind &k : kKinds)
        if (name == k.name) return k;
    throw py::value_error("kind must be 'epc660', 'epc635' or 'opt8241', not '" + name + "'");
}

// Width and height of the frames a camera renders.
std::pair<int, int> image_size(const Camera &c) {
    const CameraConfig &cfg = c.config();
    switch (c.chip()) {
        case ChipKind::opt8241:
            return {kOptWidth, kOptHeight};
        case ChipKind::epc635:
            return {cfg.epc.width ? cfg.epc.width : 160, cfg.epc.height ? cfg.epc.height : 60};
        default:
            return {cfg.epc.width ? cfg.epc.width : 320, cfg.epc.height ? cfg.epc.height : 240};
    }
}

// A scene function over a sampled image: the pixel of the array nearest to (x, y) of a frame of
// width x height.
std::function<double(int, int, int, int)> sampled(py::handle values, const char *name) {
    auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!a || a.ndim() != 2 || a.shape(0) == 0 || a.shape(1) == 0)
        throw py::value_error(std::string(name) + " must be a non-empty 2-D array");
    auto data = std::make_shared<std::vector<float>>(a.data(), a.data() + a.size());
    for (float v : *data)
        if (!std::isfinite(v) || v < 0)
            throw py::value_error(std::string(name) + " must be finite and >= 0");
    const int h = int(a.shape(0)), w = int(a.shape(1));
    return [data, w, h](int x, int y, int width, int height) {
        const int sx = std::min(w - 1, int(int64_t(x) * w / std::max(width, 1)));
        const int sy = std::min(h - 1, int(int64_t(y) * h / std::max(height, 1)));
        return double((*data)[size_t(sy) * size_t(w) + size_t(sx)]);
    };
}

using FaultSetter = std::function<void(Faults &, py::handle)>;

const std::map<std::string, FaultSetter> &fault_table() {
    static const std::map<std::string, FaultSetter> t = [] {
        std::map<std::string, FaultSetter> m;
        auto flag = [&](const char *n, std::atomic<bool> Faults::*f) {
            m[n] = [f](Faults &x, py::handle v) { (x.*f) = v.cast<bool>(); };
        };
        auto count = [&](const char *n, std::atomic<int> Faults::*f) {
            m[n] = [f](Faults &x, py::handle v) { (x.*f) = v.cast<int>(); };
        };
        auto big = [&](const char *n, std::atomic<int64_t> Faults::*f) {
            m[n] = [f](Faults &x, py::handle v) { (x.*f) = v.cast<int64_t>(); };
        };
        count("busy_replies", &Faults::busy_replies);
        count("hang_commands", &Faults::hang_commands);
        flag("bulk_stall", &Faults::bulk_stall);
        count("bulk_errors", &Faults::bulk_errors);
        count("bulk_gone", &Faults::bulk_gone);
        count("bulk_overflow", &Faults::bulk_overflow);
        flag("bulk_no_data", &Faults::bulk_no_data);
        big("corrupt_at", &Faults::corrupt_at);
        count("corrupt_every", &Faults::corrupt_every);
        count("skip_frames", &Faults::skip_frames);
        count("fr_idx_gap", &Faults::fr_idx_gap);
        count("ack_repeat_at", &Faults::ack_repeat_at);
        count("ack_skip_at", &Faults::ack_skip_at);
        count("ack_bad_status", &Faults::ack_bad_status);
        flag("refuse_start", &Faults::refuse_start);
        flag("refuse_erase", &Faults::refuse_erase);
        flag("refuse_chunks", &Faults::refuse_chunks);
        flag("refuse_data_mode", &Faults::refuse_data_mode);
        flag("calib_invalid", &Faults::calib_invalid);
        return m;
    }();
    return t;
}

py::dict stats_dict(const CameraStats &s) {
    return py::dict("bytes_streamed"_a = s.bytes_streamed, "frames_sent"_a = s.frames_sent,
                    "frames_dropped"_a = s.frames_dropped, "headers_sent"_a = s.headers_sent,
                    "captures_started"_a = s.captures_started, "usb_resets"_a = s.usb_resets,
                    "board_restarts"_a = s.board_restarts, "chunks_received"_a = s.chunks_received,
                    "status_queries"_a = s.status_queries, "busy_answers"_a = s.busy_answers);
}

VirtualCamera add_camera(const std::shared_ptr<Testbed> &tb, const std::string &kind_name,
                         std::optional<Scene> scene, double fps, int bus, int port, int address,
                         std::optional<std::string> serial, bool calibration,
                         std::optional<std::string> product) {
    const Kind &kind = kind_named(kind_name);
    if (!(fps >= 0 && fps <= 10000))
        throw py::value_error("fps must lie in 0..10000 (0: as fast as read)");
    if (bus < 1 || bus > 255 || port < 1 || port > 127 || address < 1 || address > 127)
        throw py::value_error("bus 1..255, port 1..127 and address 1..127");
    CameraConfig cfg;
    cfg.bus = bus;
    cfg.port = port;
    cfg.addr = address;
    cfg.product = product.value_or(kind.product);
    cfg.chip = kind.chip;
    if (serial) {
        if (serial->size() > 18) throw py::value_error("serial holds at most 18 characters");
        cfg.serial.assign(serial->begin(), serial->end());
    }
    cfg.scene = scene;
    cfg.stream.fps = fps;
    cfg.epc.calibration = calibration;
    Camera *cam;
    {
        py::gil_scoped_release nogil;
        cam = &tb->add_camera(std::move(cfg));
    }
    return VirtualCamera{tb, cam, kind.name};
}

}  // namespace

PYBIND11_MODULE(_sim, m) {
    m.doc() = "Virtual cameras on an emulated USB bus (see the package ravik.sim).";
    m.def("available", &Testbed::available,
          "True when the process runs under umockdev-wrapper (the emulated bus is there).");

    py::class_<Scene>(m, "Scene", R"(What a virtual camera sees: distances and reflectivity.

Build one with the static methods; with_noise and with_ambient return a changed copy.)")
        .def_static("plane", &Scene::plane, "distance"_a, "reflectivity"_a = 0.5,
                    "Every line of sight equally long (metres).")
        .def_static("from_words", &scene_from_words, "text"_a,
                    "The scene named in words, as ravik --scene takes them: wall:D, plane:D, "
                    "tilt:D:ANGLE, ramp:NEAR:FAR, box[:D[:SIZE[:FLOOR[:WALL]]]], sphere:D. "
                    "ValueError says what is wrong.")
        .def_static("wall", &Scene::wall, "distance"_a, "reflectivity"_a = 0.5,
                    "A flat wall square to the optical axis at distance metres.")
        .def_static("tilted_wall", &Scene::tilted_wall, "distance"_a, "angle_deg"_a,
                    "reflectivity"_a = 0.5,
                    "A flat wall through the axis point at distance, turned by angle_deg about the "
                    "vertical (positive: its right side farther away).")
        .def_static("ramp", &Scene::ramp, "near"_a, "far"_a, "reflectivity"_a = 0.5,
                    "Distance rising along x from near (column 0) to far (last column).")
        .def_static("box_on_floor", &Scene::box_on_floor, "height"_a, "box"_a, "size"_a, "wall"_a,
                    "A cube of side size on a floor height below the camera, its front face box "
                    "metres ahead, before a wall at wall metres.")
        .def_static("checkerboard", &Scene::checkerboard, "distance"_a, "refl_a"_a, "refl_b"_a,
                    "cell_px"_a)
        .def_static("dark_and_bright", &Scene::dark_and_bright, "distance"_a,
                    "reflectivity"_a = 0.5,
                    "Left quarter black (no return), a saturating patch in the centre.")
        .def_static(
            "from_array",
            [](py::handle distance, py::handle reflectivity) {
                Scene s;
                s.distance = sampled(distance, "distance");
                if (PyFloat_Check(reflectivity.ptr()) || PyLong_Check(reflectivity.ptr())) {
                    const double r = reflectivity.cast<double>();
                    s.reflectivity = [r](int, int, int, int) { return r; };
                } else {
                    s.reflectivity = sampled(reflectivity, "reflectivity");
                }
                return s;
            },
            "distance"_a, "reflectivity"_a = 0.5,
            "A scene from a distance image in metres (sampled to the frame size).")
        .def(
            "with_noise",
            [](Scene s, double distance_sd, double amplitude_sd) {
                if (!(distance_sd >= 0 && amplitude_sd >= 0))
                    throw py::value_error("noise must be >= 0");
                s.with_noise(distance_sd, amplitude_sd);
                return s;
            },
            "distance_sd"_a, "amplitude_sd"_a = 0.0,
            "A copy with Gaussian distance noise (standard deviation in metres).")
        .def(
            "with_ambient",
            [](Scene s, double level) {
                if (!(level >= 0 && level <= 1)) throw py::value_error("ambient lies in 0..1");
                s.with_ambient(level);
                return s;
            },
            "level"_a)
        .def_readonly("distance_noise", &Scene::distance_noise_m)
        .def_readonly("ambient", &Scene::ambient)
        .def(
            "distance_at",
            [](const Scene &s, int x, int y, int w, int h) { return s.distance(x, y, w, h); },
            "x"_a, "y"_a, "width"_a, "height"_a);

    py::class_<Testbed, std::shared_ptr<Testbed>>(m, "Testbed",
                                                  "An emulated USB bus (one per process).")
        .def(py::init([] {
            if (!Testbed::available())
                throw std::runtime_error(
                    "the emulated USB bus needs the process to run under umockdev-wrapper "
                    "(python3 -m ravik.sim run SCRIPT does that)");
            return std::make_shared<Testbed>();
        }))
        .def("add_camera", &add_camera, "kind"_a = "epc660", "scene"_a = py::none(), "fps"_a = 30.0,
             "bus"_a = 1, "port"_a = 1, "address"_a = 2, "serial"_a = py::none(),
             "calibration"_a = true, "product"_a = py::none())
        .def_property_readonly("camera_count", &Testbed::camera_count);

    py::class_<VirtualCamera>(m, "VirtualCamera", "A camera on the emulated bus.")
        .def_readonly("kind", &VirtualCamera::kind)
        .def_property_readonly("product",
                               [](const VirtualCamera &v) { return v.cam->config().product; })
        .def_property_readonly("bus",
                               [](const VirtualCamera &v) { return v.tb->location(*v.cam).bus; })
        .def_property_readonly("port",
                               [](const VirtualCamera &v) { return v.tb->location(*v.cam).port; })
        .def_property_readonly("address",
                               [](const VirtualCamera &v) { return v.tb->location(*v.cam).addr; })
        .def_property_readonly(
            "present", [](const VirtualCamera &v) { return v.tb->location(*v.cam).present; })
        .def_property_readonly(
            "size",
            [](const VirtualCamera &v) {
                auto [w, h] = image_size(*v.cam);
                return py::make_tuple(w, h);
            },
            "(width, height) of its frames")
        .def(
            "set_scene", [](VirtualCamera &v, const Scene &s) { v.cam->set_scene(s); }, "scene"_a)
        .def(
            "set_fps",
            [](VirtualCamera &v, double fps) {
                if (!(fps >= 0 && fps <= 10000)) throw py::value_error("fps must lie in 0..10000");
                StreamConfig s = v.cam->stream();
                s.fps = fps;
                v.cam->set_stream(s);
            },
            "fps"_a, "Frames per second; 0: as fast as the host reads.")
        .def(
            "expected_distance",
            [](const VirtualCamera &v) {
                auto [w, h] = image_size(*v.cam);
                py::array_t<float> out({h, w});
                float *p = out.mutable_data();
                {
                    py::gil_scoped_release nogil;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            p[size_t(y) * size_t(w) + size_t(x)] =
                                float(v.cam->expected_distance(x, y));
                }
                return out;
            },
            "The distance the library should decode per pixel: float32 (height, width).")
        .def(
            "unplug",
            [](VirtualCamera &v) {
                py::gil_scoped_release nogil;
                v.tb->unplug(*v.cam);
            },
            "The camera leaves the bus (device gone).")
        .def(
            "replug",
            [](VirtualCamera &v) {
                py::gil_scoped_release nogil;
                v.tb->replug(*v.cam);
            },
            "Back on the same bus and port, under a new address.")
        .def(
            "set_fault",
            [](VirtualCamera &v, const std::string &name, py::handle value) {
                const auto &t = fault_table();
                auto it = t.find(name);
                if (it == t.end()) {
                    std::string names;
                    for (const auto &[n, f] : t) names += (names.empty() ? "" : ", ") + n;
                    throw py::value_error("no fault '" + name + "'; faults: " + names);
                }
                it->second(v.cam->faults(), value);
            },
            "name"_a, "value"_a, "Switches a fault of the camera (see ravik.sim.FAULTS).")
        .def("clear_faults", [](VirtualCamera &v) { v.cam->clear_faults(); })
        .def("stats", [](const VirtualCamera &v) { return stats_dict(v.cam->stats()); })
        .def(
            "flash_block",
            [](const VirtualCamera &v, int type) -> py::object {
                auto b = v.cam->flash_block(uint8_t(type));
                if (!b) return py::none();
                return py::make_tuple(
                    b->version,
                    py::bytes(reinterpret_cast<const char *>(b->data.data()), b->data.size()));
            },
            "type"_a, "(version, data) of a stored flash block, or None.")
        .def(
            "set_flash_block",
            [](VirtualCamera &v, int type, py::bytes data, int version) {
                const std::string s = data;
                FlashBlock b;
                b.version = uint16_t(version);
                b.data.assign(s.begin(), s.end());
                v.cam->set_flash_block(uint8_t(type), std::move(b));
            },
            "type"_a, "data"_a, "version"_a)
        .def_property_readonly("capturing",
                               [](const VirtualCamera &v) { return v.cam->capturing(); })
        .def("__repr__", [](const VirtualCamera &v) {
            const UsbLocation l = v.tb->location(*v.cam);
            return "<ravik.sim camera " + v.kind + " " + v.cam->config().product + " at " +
                   std::to_string(l.bus) + ":" + std::to_string(l.port) +
                   (l.present ? "" : " (unplugged)") + ">";
        });

    py::list faults;
    for (const auto &[name, setter] : fault_table()) faults.append(name);
    m.attr("FAULTS") = py::tuple(faults);
}

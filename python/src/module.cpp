// ravik._ravik: the Python binding of libravik's public C interface. The package ravik
// (ravik/__init__.py) re-exports it; ravik/_ravik.pyi describes it for type checkers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <ravik/ravik.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "camera.h"
#include "epc.h"
#include "errors.h"
#include "files.h"
#include "frame.h"
#include "hotplug.h"
#include "library.h"
#include "transfer.h"

namespace py = pybind11;
using namespace py::literals;

namespace rkpy {

namespace {

constexpr int kDefaultFrameBuffer = 20;
constexpr int kMaxThreadsByDefault = 4;

// --- frames() ------------------------------------------------------------------------------

// Iterator of cam.frames(): fetches on the calling thread (without the GIL) and stops the
// capture at its end when it started it.
class FrameIterator {
  public:
    FrameIterator(std::shared_ptr<CameraCore> cam, std::optional<uint64_t> n, double timeout,
                  bool started)
        : cam_(std::move(cam)), left_(n), timeout_(timeout), started_(started) {}
    ~FrameIterator() {
        try {
            finish();
        } catch (...) {
            // an iterator dropped by the garbage collector leaves no exception behind
        }
    }
    FrameIterator(const FrameIterator &) = delete;
    FrameIterator &operator=(const FrameIterator &) = delete;

    std::shared_ptr<Frame> next() {
        if (done_) throw py::stop_iteration();
        if (left_ && *left_ == 0) {
            finish();
            throw py::stop_iteration();
        }
        cam_->check_can_fetch();
        ravik_frame_info_t info{};
        RawBuffer raw;
        std::optional<ravik_frame_meta_t> meta;
        bool got;
        try {
            py::gil_scoped_release nogil;
            got = cam_->fetch(timeout_, &info, &raw, &meta);
        } catch (const PythonErrorPending &) {
            py::error_already_set raised;  // the signal handler's exception, taken first
            done_ = true;
            try {
                finish();
            } catch (...) {
                // the handler's exception is the one to raise
            }
            throw raised;
        } catch (...) {
            done_ = true;
            try {
                finish();
            } catch (...) {
                // the fetch's error is the one to raise
            }
            throw;
        }
        if (!got) {  // the capture was stopped
            finish();
            throw py::stop_iteration();
        }
        if (left_) --*left_;
        return std::make_shared<Frame>(cam_, info, std::move(raw), meta);
    }

    void finish() {
        done_ = true;
        if (!started_) return;
        started_ = false;
        if (!cam_->closed()) cam_->stop();
    }

  private:
    std::shared_ptr<CameraCore> cam_;
    std::optional<uint64_t> left_;
    double timeout_;
    bool started_;
    bool done_ = false;
};

// --- argument forms ------------------------------------------------------------------------

CameraCore::OpenRequest device_request(py::handle device, py::handle frame_buffer) {
    CameraCore::OpenRequest s;
    s.frame_buffer = int(int_arg(frame_buffer, "frame_buffer", 2, 1000));
    if (device.is_none()) return s;
    s.by_location = true;
    if (PyUnicode_Check(device.ptr())) {
        const std::string t = device.cast<std::string>();
        const auto colon = t.find(':');
        try {
            size_t a = 0, b = 0;
            if (colon == std::string::npos) throw std::invalid_argument(t);
            s.bus = std::stoi(t.substr(0, colon), &a);
            s.port = std::stoi(t.substr(colon + 1), &b);
            if (a != colon || b != t.size() - colon - 1) throw std::invalid_argument(t);
        } catch (const std::exception &) {
            throw py::value_error("device '" + t + "' is not BUS:PORT (for example '1:3')");
        }
        if (s.bus < 0 || s.bus > 255 || s.port < 0 || s.port > 255)
            throw py::value_error("device '" + t + "': bus and port lie in 0..255");
        return s;
    }
    if (PyTuple_Check(device.ptr()) || PyList_Check(device.ptr())) {
        py::sequence q = py::reinterpret_borrow<py::sequence>(device);
        if (q.size() != 2) throw py::value_error("device must be (bus, port)");
        s.bus = int(int_arg(q[0], "bus", 0, 255));
        s.port = int(int_arg(q[1], "port", 0, 255));
        return s;
    }
    if (py::hasattr(device, "bus") && py::hasattr(device, "port")) {
        s.bus = int(int_arg(device.attr("bus"), "device.bus", 0, 255));
        s.port = int(int_arg(device.attr("port"), "device.port", 0, 255));
        return s;
    }
    throw py::type_error(
        "device must be None, 'BUS:PORT', (bus, port) or a record with bus and port (a "
        "ravik.DeviceInfo or a ravik.sim camera), not " +
        std::string(py::str(py::type::handle_of(device).attr("__name__"))));
}

int log_level(py::handle v, const char *name) {
    static const char *names[] = {"trace", "debug", "info", "warning", "error", "none"};
    if (PyUnicode_Check(v.ptr())) {
        const std::string s = v.cast<std::string>();
        for (int i = 0; i < 6; ++i)
            if (s == names[i]) return i;
        throw py::value_error(std::string(name) +
                              " must be one of trace, debug, info, warning, "
                              "error, none (or 0 to 5), not '" +
                              s + "'");
    }
    return int(int_arg(v, name, 0, 5));
}

// Width in bytes of the integer value of the parameters the library defines.
std::optional<int> known_param_width(int id) {
    switch (id) {
        case RAVIK_PARAM_DEV_MODE:
        case RAVIK_PARAM_FRAME_MODE:
            return 1;
        case RAVIK_PARAM_INTG_TIME:
            return 2;
        default:
            return std::nullopt;
    }
}

std::vector<uint8_t> param_value(int id, py::handle value, py::handle width_arg) {
    // A numpy array passes PyIndex_Check, yet holds bytes here.
    if (PyIndex_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
        !py::isinstance<py::array>(value)) {
        std::optional<int> width = known_param_width(id);
        if (!width_arg.is_none()) width = int(int_arg(width_arg, "width", 1, 8));
        if (!width)
            throw py::value_error("parameter " + std::to_string(id) +
                                  ": give width= (bytes of the integer, 1 to 8), or the value "
                                  "as bytes");
        if (*width != 1 && *width != 2 && *width != 4 && *width != 8)
            throw py::value_error("width must be 1, 2, 4 or 8");
        const int bits = 8 * *width;
        const int64_t lo = bits == 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!as_int) throw py::error_already_set();
        // Values up to 2^bits - 1 (unsigned) and down to -2^(bits-1) (two's complement).
        py::object max = py::int_(1).attr("__lshift__")(bits).attr("__sub__")(1);
        if (as_int < py::int_(lo) || as_int > max)
            throw py::value_error("value " + std::string(py::str(as_int)) + " does not fit in " +
                                  std::to_string(*width) + " bytes");
        py::object masked = as_int.attr("__and__")(max);
        py::bytes b = masked.attr("to_bytes")(*width, "little");
        const std::string s = b;
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    if (PyBool_Check(value.ptr()))
        throw py::type_error("value must be bytes or an integer, not bool");
    std::vector<uint8_t> v = bytes_arg(value, "value");
    if (v.empty()) throw py::value_error("a parameter value holds at least one byte");
    if (v.size() > RAVIK_PARAM_VAL_MAX)
        throw py::value_error("a parameter value holds at most 18 bytes, not " +
                              std::to_string(v.size()));
    if (!width_arg.is_none()) throw py::value_error("width applies to integer values only");
    return v;
}

std::vector<uint32_t> register_values(py::handle values) {
    std::vector<uint32_t> out;
    auto add = [&](py::handle v) {
        out.push_back(uint32_t(int_arg(v, "values", 0, 0xFFFFFFFFLL)));
    };
    if (PyIndex_Check(values.ptr()) && !py::isinstance<py::array>(values)) {
        add(values);
    } else if (py::isinstance<py::array>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        const char kind = a.dtype().kind();
        if (kind != 'i' && kind != 'u')
            throw py::type_error("values must hold integers, not dtype " +
                                 std::string(py::str(a.dtype())));
        if (a.ndim() > 1) throw py::value_error("values must be one-dimensional");
        for (py::handle v : a.attr("ravel")()) add(v);
    } else if (PySequence_Check(values.ptr()) && !PyUnicode_Check(values.ptr()) &&
               !PyBytes_Check(values.ptr())) {
        for (py::handle v : py::reinterpret_borrow<py::sequence>(values)) add(v);
    } else {
        throw py::type_error("values must be an integer or a sequence of integers");
    }
    if (out.empty() || out.size() > 65535)
        throw py::value_error("values must hold 1 to 65535 registers, not " +
                              std::to_string(out.size()));
    return out;
}

[[noreturn]] void failed(const std::string &what, const char *function) {
    throw LibError(what + " failed", -1, function);
}

// --- Camera methods that shape arguments and results --------------------------------------

// Register addresses are 32 bits: a span past the last one would wrap to register 0.
void check_register_span(uint32_t addr, size_t count) {
    if (uint64_t(addr) + count - 1 > 0xFFFFFFFFull)
        throw py::value_error("the registers run past address 0xFFFFFFFF (addr " +
                              std::to_string(addr) + ", count " + std::to_string(count) + ")");
}

// The chip driver's filters (lens undistortion, the pixel calibration, the minimum
// amplitude); it would take any other number and do nothing.
uint32_t filter_id_arg(py::handle v) {
    const auto id = uint32_t(int_arg(v, "filter", 0, 4));
    if (id == 2 || id == 3)
        throw py::value_error(
            "filter must be 0 (lens), 1 (pixel calibration) or 4 (minimum "
            "amplitude), not " +
            std::to_string(id));
    return id;
}

py::array read_registers(CameraCore &c, py::handle addr_arg, py::handle count_arg,
                         py::handle target_arg) {
    const auto addr = uint32_t(int_arg(addr_arg, "addr", 0, 0xFFFFFFFFLL));
    const auto count = uint16_t(int_arg(count_arg, "count", 1, 65535));
    const auto target = uint8_t(int_arg(target_arg, "target", 0, 255));
    check_register_span(addr, count);
    py::array_t<uint32_t> out(count);
    uint32_t *p = out.mutable_data();
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = c.read_registers(target, addr, p, count);
    }
    if (!ok)
        failed("reading " + std::to_string(count) + " registers from " + std::to_string(addr) +
                   " (target " + std::to_string(target) + ")",
               "ravik_reg_batch_read");
    return out;
}

void write_registers(CameraCore &c, py::handle addr_arg, py::handle values, py::handle target_arg) {
    const auto addr = uint32_t(int_arg(addr_arg, "addr", 0, 0xFFFFFFFFLL));
    const std::vector<uint32_t> v = register_values(values);
    const auto target = uint8_t(int_arg(target_arg, "target", 0, 255));
    check_register_span(addr, v.size());
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = c.write_registers(target, addr, v.data(), uint16_t(v.size()));
    }
    if (!ok)
        failed("writing " + std::to_string(v.size()) + " registers at " + std::to_string(addr) +
                   " (target " + std::to_string(target) + ")",
               "ravik_reg_batch_write");
}

py::bytes get_param(CameraCore &c, py::handle id_arg) {
    ravik_param_item_t item{};
    item.param_id = uint32_t(int_arg(id_arg, "id", 0, 255));
    item.param_val_len = RAVIK_PARAM_VAL_MAX;
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = c.get_params(&item, 1);
    }
    if (!ok) failed("reading parameter " + std::to_string(item.param_id), "ravik_param_batch_get");
    const size_t n = std::min<size_t>(item.param_val_len, RAVIK_PARAM_VAL_MAX);
    return py::bytes(reinterpret_cast<const char *>(item.param_val), n);
}

void set_param(CameraCore &c, py::handle id_arg, py::handle value, py::handle width) {
    ravik_param_item_t item{};
    item.param_id = uint32_t(int_arg(id_arg, "id", 0, 255));
    const std::vector<uint8_t> v = param_value(int(item.param_id), value, width);
    item.param_val_len = uint8_t(v.size());
    std::copy(v.begin(), v.end(), item.param_val);
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = c.set_params(&item, 1);
    }
    if (!ok) failed("setting parameter " + std::to_string(item.param_id), "ravik_param_batch_set");
}

void enable_filter(CameraCore &c, py::handle id_arg, py::handle arg) {
    const uint32_t id = filter_id_arg(id_arg);
    std::vector<uint8_t> bytes;
    if (arg.is_none()) {
        // no argument
    } else if (PyIndex_Check(arg.ptr()) && !PyBool_Check(arg.ptr())) {
        const auto v = uint32_t(int_arg(arg, "arg", 0, 0xFFFFFFFFLL));
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));  // little-endian
    } else {
        bytes = bytes_arg(arg, "arg");
    }
    int r;
    {
        py::gil_scoped_release nogil;
        r = c.filter_enable(id, bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
    }
    if (r != 1)
        throw LibError("the camera's driver refused filter " + std::to_string(id) +
                           (r == 0 ? " (this chip's driver may have no such filter)" : ""),
                       r < 0 ? r : -1, "ravik_filter_enable");
}

void disable_filter(CameraCore &c, py::handle id_arg) {
    const uint32_t id = filter_id_arg(id_arg);
    int r;
    {
        py::gil_scoped_release nogil;
        r = c.filter_disable(id);
    }
    if (r != 1)
        throw LibError("the camera's driver refused to switch off filter " + std::to_string(id),
                       r < 0 ? r : -1, "ravik_filter_disable");
}

FrameIterator *frames(std::shared_ptr<CameraCore> c, py::handle n_arg, py::handle timeout_arg) {
    std::optional<uint64_t> n;
    if (!n_arg.is_none()) n = uint64_t(int_arg(n_arg, "n", 0, INT64_MAX));
    const double timeout = real_arg(timeout_arg, "timeout", 1e-3, 1e6);
    c->check_can_fetch();
    bool started = false;
    if (!c->capturing()) {
        c->start();
        started = true;
    }
    return new FrameIterator(c, n, timeout, started);
}

std::shared_ptr<Frame> snapshot(std::shared_ptr<CameraCore> c) {
    c->check_can_fetch();
    ravik_frame_info_t info{};
    RawBuffer raw;
    std::optional<ravik_frame_meta_t> meta;
    {
        py::gil_scoped_release nogil;
        raw = c->snapshot(&info, &meta);
    }
    return std::make_shared<Frame>(c, info, std::move(raw), meta);
}

std::string frame_info_repr(const ravik_frame_info_t &i) {
    return "FrameInfo(index=" + std::to_string(i.frame_idx) +
           ", format=" + std::to_string(i.frame_format) + ", width=" + std::to_string(i.width) +
           ", height=" + std::to_string(i.height) + ", size=" + std::to_string(i.frame_size) +
           ", pixel_bytes=" + std::to_string(i.pixel_bytes) + ")";
}

// --- bindings ------------------------------------------------------------------------------

void bind_records(py::module_ &m) {
    py::class_<DeviceInfo>(m, "DeviceInfo", R"(A camera on the USB bus, as devices() lists it.

bus, port and address locate it (ravik.Camera(info) opens it); speed is "low", "full",
"high", "super" or "unknown". vendor, product, serial and chip (OPT8241, EPC660, EPC635 or
"unknown") come from the camera's parameters, read by opening it; they are None when the
camera was listed without identification or could not be opened (error says why).)")
        .def_readonly("bus", &DeviceInfo::bus)
        .def_readonly("port", &DeviceInfo::port)
        .def_readonly("address", &DeviceInfo::address)
        .def_property_readonly("speed", &DeviceInfo::speed)
        .def_readonly("speed_code", &DeviceInfo::speed_code,
                      "libusb's speed code: 0 unknown, 1 low, 2 full, 3 high, 4 super")
        .def_readonly("vendor", &DeviceInfo::vendor)
        .def_readonly("product", &DeviceInfo::product)
        .def_readonly("serial", &DeviceInfo::serial)
        .def_readonly("chip", &DeviceInfo::chip)
        .def_readonly("error", &DeviceInfo::error)
        .def_property_readonly("location", &DeviceInfo::location, "'BUS:PORT'")
        .def("__repr__", &DeviceInfo::repr)
        .def("__eq__", [](const DeviceInfo &a, const DeviceInfo &b) { return a == b; })
        .def("__hash__", [](const DeviceInfo &d) {
            return py::hash(py::make_tuple(d.bus, d.port, d.address));
        });

    py::class_<ravik_frame_info_t>(m, "FrameInfo", "The information record of a frame.")
        .def_property_readonly(
            "index", [](const ravik_frame_info_t &i) { return i.frame_idx; },
            "frame index from the camera (16 bits, wraps)")
        .def_property_readonly(
            "format", [](const ravik_frame_info_t &i) { return i.frame_format; },
            "frame format number (the chip driver's meaning)")
        .def_readonly("width", &ravik_frame_info_t::width)
        .def_readonly("height", &ravik_frame_info_t::height)
        .def_property_readonly(
            "size", [](const ravik_frame_info_t &i) { return i.frame_size; },
            "raw frame length in bytes")
        .def_readonly("pixel_bytes", &ravik_frame_info_t::pixel_bytes)
        .def("__repr__", &frame_info_repr);
}

void bind_frame(py::module_ &m) {
    py::class_<Frame, std::shared_ptr<Frame>> frame(m, "Frame", R"(One frame from a camera.

info is its FrameInfo; raw its bytes (read-only uint8 array). distance() and gray() decode
it through the camera's chip driver into float32 arrays of shape (height, width); each is
decoded once and the same array is returned again (point_cloud() and colorize() use it too).
Decoding needs the camera to be open. timestamp_ns, counter, dropped, temperatures and the
other metadata are what the library saw of the frame as it arrived.)");
    frame.def_property_readonly("info", &Frame::info)
        .def_property_readonly("index", [](const Frame &f) { return f.info().frame_idx; })
        .def_property_readonly("width", [](const Frame &f) { return f.info().width; })
        .def_property_readonly("height", [](const Frame &f) { return f.info().height; })
        .def_property_readonly(
            "shape", [](const Frame &f) { return py::make_tuple(f.info().height, f.info().width); },
            "(height, width)")
        .def_property_readonly(
            "raw", [](py::object self) { return self.cast<Frame &>().raw(self); },
            "The raw frame bytes: a read-only uint8 array that keeps the frame alive.")
        .def("distance", &Frame::distance, "invalid"_a = py::none(), "copy"_a = false,
             R"(The distance image in metres: float32 (height, width).

Pixels without a measurement are 0; the EPC driver marks too dark pixels 65.3, saturated 65.4
and ADC overflow 65.5 (see ravik.valid_mask). invalid=numpy.nan (or any number) returns a
copy with every such pixel set to that value. The array is read-only and the same one every
call returns (point_cloud() and colorize() read it too); copy=True (or invalid=...) gives a
writeable array of your own. Raises ravik.Error when the driver cannot decode the frame,
ravik.ClosedError when the camera is closed.)")
        .def("gray", &Frame::gray, "copy"_a = false,
             "The gray (amplitude) image: float32 (height, width), read-only and shared; "
             "copy=True gives a writeable copy.")
        .def_property_readonly("intrinsics", &Frame::intrinsics,
                               R"(The camera's lens at this frame's geometry, or None.

A ravik.CameraIntrinsics (width, height, fx, fy, cx, cy, k1, k2, p1, p2, k3; camera_matrix and
distortion as numpy arrays, OpenCV's order and model) as the driver reports it now: with lens
undistortion on (FILTER_LENS) an ideal pinhole without distortion. None for a camera whose
driver knows no lens (OPT8241).)")
        .def("point_cloud", &Frame::point_cloud, "with_distance"_a = false,
             "intrinsics"_a = py::none(), R"(Points (x, y, z) in metres of the valid pixels.

float32 (N, 3), or (N, 4) with the distance as fourth column when with_distance is true.
Points come in scan order for pixels with 0 < d < 60 m; each lies as far along its pixel's
line of sight as the pixel measured. The lens is the camera driver's (EPC, with its
distortion; see intrinsics); for a camera without one (OPT8241) pass intrinsics=(cx, cy, fx,
fy) in pixels, an ideal pinhole.)")
        .def("colorize", &Frame::colorize, "lo"_a = py::none(), "hi"_a = py::none(),
             R"(False colours of the distance image: uint8 (height, width, 3), RGB.

lo and hi (metres) span the palette from dark red (near) to dark blue (far); by default the
frame's nearest and farthest valid distance. Marker pixels get their fixed colours.)")
        .def("__repr__", &Frame::repr);
    bind_frame_meta(frame);

    py::class_<FrameIterator>(m, "FrameIterator", "Iterator of Camera.frames().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameIterator::next)
        .def("close", &FrameIterator::finish,
             "Ends the iteration (and the capture, when frames() started it).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](FrameIterator &it, py::args) {
            it.finish();
            return false;
        });
}

void bind_camera(py::module_ &m) {
    using Cam = CameraCore;
    using CamPtr = std::shared_ptr<CameraCore>;
    py::class_<Cam, CamPtr>(m, "Camera", R"(An open camera.

Camera(device=None, *, frame_buffer=20) opens the first camera found (device None), or the
one at device: 'BUS:PORT', (bus, port), or a record with bus and port (ravik.DeviceInfo, a
ravik.sim camera). frame_buffer is the number of frames the library keeps ready.

Use it as a context manager; close() may be called more than once; a closed camera raises
ravik.ClosedError. Blocking calls release the GIL. Calls from several threads are taken one
at a time, except that stop() and close() wake a thread waiting for frames.)")
        .def(py::init([](py::handle device, py::handle frame_buffer) {
                 return Cam::open(device_request(device, frame_buffer));
             }),
             "device"_a = py::none(), py::kw_only(), "frame_buffer"_a = kDefaultFrameBuffer)
        .def("close", &Cam::close,
             "Closes the camera (stopping a capture, waking threads that wait for frames). "
             "Closing again does nothing.")
        .def_property_readonly("closed", &Cam::closed)
        .def("__enter__", [](CamPtr self) { return self; })
        .def("__exit__",
             [](Cam &c, py::args) {
                 c.close();
                 return false;
             })
        .def_property_readonly("device", &Cam::info, "The camera's DeviceInfo.")
        .def_property_readonly(
            "_handle_address", [](Cam &c) { return reinterpret_cast<uintptr_t>(c.handle()); },
            "Address of the library's ravik_dev_t, for C code reached through ctypes (the "
            "camera's own locks do not cover such calls).")
        .def_property_readonly("product", [](const Cam &c) { return c.info().product; })
        .def_property_readonly("serial", [](const Cam &c) { return c.info().serial; })
        .def_property_readonly("chip", [](const Cam &c) { return c.info().chip; })
        .def("__repr__",
             [](const Cam &c) {
                 return "<ravik.Camera " + c.info().product.value_or("?") + " at " +
                        c.info().location() + (c.closed() ? " (closed)>" : ">");
             })
        // capture
        .def("start", &Cam::start, "Starts the capture (nothing when it runs already).")
        .def("stop", &Cam::stop,
             "Stops the capture; a thread waiting in frames() ends its iteration.")
        .def_property_readonly("capturing", &Cam::capturing)
        .def("frames", &frames, "n"_a = py::none(), "timeout"_a = 5.0,
             py::return_value_policy::take_ownership, R"(Iterates over frames as they arrive.

n frames (None: until stop() or close()), waiting at most timeout seconds for each; a wait
that ends without a frame raises ravik.TimeoutError. The capture starts when it is not
running yet and then stops when the iteration ends. Frames wait in the library's buffer
between calls; when it is full the oldest are dropped (frames_discarded counts them).)")
        .def("snapshot", &snapshot,
             "One frame (starting and stopping the capture when it is not running).")
        .def_property_readonly("frames_discarded", &Cam::frames_discarded,
                               "Incomplete frames the library discarded since the start.")
        .def("on_frame", &Cam::set_on_frame, "fn"_a, "on_error"_a = py::none(),
             R"(Calls fn(frame) for every frame while the capture runs; None removes it.

fn runs on a thread of the camera, which takes the GIL only for the call. An exception in fn
is passed to on_error(exc) when given, else to sys.unraisablehook; the capture goes on.
Capture errors reach on_error as ravik.Error too. Inside fn the frame may be decoded and the
camera's commands used (stop() as well); frames(), snapshot() and close() may not.)")
        .def_property_readonly("callback_errors", &Cam::callback_errors,
                               "Exceptions raised by the on_frame callback so far.")
        .def_property_readonly("last_callback_error", &Cam::last_callback_error,
                               "The last exception raised by the on_frame callback, or None.")
        // registers and parameters
        .def("read_registers", &read_registers, "addr"_a, "count"_a = 1,
             "target"_a = RAVIK_REG_TARGET_CHIP,
             "count 32-bit registers from addr: a uint32 array. Target 1 is the chip's bus.")
        .def("write_registers", &write_registers, "addr"_a, "values"_a,
             "target"_a = RAVIK_REG_TARGET_CHIP, "Writes registers from addr on.")
        .def(
            "read_register",
            [](Cam &c, py::handle addr, py::handle target) {
                return read_registers(c, addr, py::int_(1), target).attr("item")(0);
            },
            "addr"_a, "target"_a = RAVIK_REG_TARGET_CHIP)
        .def("write_register", &write_registers, "addr"_a, "value"_a,
             "target"_a = RAVIK_REG_TARGET_CHIP)
        .def("get_param", &get_param, "id"_a, "A parameter's value bytes (at most 18).")
        .def(
            "get_param_int",
            [](Cam &c, py::handle id, bool is_signed) {
                py::bytes b = get_param(c, id);
                return py::module_::import("builtins")
                    .attr("int")
                    .attr("from_bytes")(b, "little", "signed"_a = is_signed);
            },
            "id"_a, "signed"_a = false, "A parameter's value as a little-endian integer.")
        .def("set_param", &set_param, "id"_a, "value"_a, "width"_a = py::none(),
             R"(Sets a parameter: value as bytes, or an integer of width bytes (little-endian).

The width of ids 0 (device mode), 10 (frame mode) and 13 (integration time) is known.)")
        .def(
            "temperatures",
            [](Cam &c) {
                const std::string b = get_param(c, py::int_(int(RAVIK_PARAM_TEMPERATURE)));
                std::vector<int> t;
                for (size_t i = 0; i + 1 < b.size(); i += 2)
                    t.push_back(int16_t(uint8_t(b[i]) | (uint8_t(b[i + 1]) << 8)));
                return t;
            },
            "The camera's temperature readings (parameter 15).")
        .def_property_readonly(
            "intrinsics",
            [](Cam &c) {
                ravik_lens_param_t l{};
                bool have;
                {
                    py::gil_scoped_release nogil;
                    have = c.intrinsics(320, 240, &l);
                }
                return intrinsics_object(have, l);
            },
            "The lens of the camera's 320 x 240 images (ravik.CameraIntrinsics), or None for a "
            "camera whose driver knows none (OPT8241); Frame.intrinsics gives it at a frame's "
            "own geometry.")
        .def("enable_filter", &enable_filter, "filter"_a, "arg"_a = py::none(),
             "Switches a filter of the chip driver on (see ravik.FILTER_*); arg: an integer "
             "(sent as 32 bits) or bytes.")
        .def("disable_filter", &disable_filter, "filter"_a)
        .def(
            "reset",
            [](Cam &c, py::handle target_arg) {
                const auto target = uint32_t(int_arg(target_arg, "target", 0, 8));
                bool ok;
                {
                    py::gil_scoped_release nogil;
                    ok = c.reset(target);
                }
                if (!ok) failed("reset of target " + std::to_string(target), "ravik_dev_reset");
            },
            "target"_a = 0,
            "Resets a target of the camera (0 to 8). Targets 0 (board) and 3 (USB) make the "
            "camera leave the bus and come back: open it again afterwards.")
        // EPC pipeline settings
        .def("set_integration_time", &epc_set_integration_time, "us"_a,
             "EPC: the 3D integration time in microseconds (0 to 4000).")
        .def("modulation_frequencies", &epc_modulation_frequencies,
             "EPC: the modulation frequencies the chip offers, in kHz.")
        .def("set_modulation_frequency", &epc_set_modulation_frequency, "khz"_a,
             "EPC: the modulation frequency, one of modulation_frequencies().")
        .def("set_min_amplitude", &epc_set_min_amplitude, "amplitude"_a,
             "EPC: pixels with a lower amplitude are marked 65.3 m (too dark).")
        .def("min_amplitude", &epc_min_amplitude, "EPC: the minimum amplitude in force.")
        .def("set_roi", &epc_set_roi, "left"_a, "right"_a, "top"_a, "bottom"_a,
             "EPC: the region of interest in chip coordinates (left even, right odd, up to 327; "
             "top even, bottom odd, up to 125, per half of the array).")
        // transfers
        .def(
            "download",
            [](Cam &c, py::handle type, py::handle path, py::handle version, py::handle progress) {
                transfer_download(c, type, path, version, progress, false);
            },
            "type"_a, "path"_a, py::kw_only(), "version"_a, "progress"_a = py::none(),
            R"(Writes the file into the camera's flash block of this type.

version must be greater than the stored block's. Types 0 and 1 restart the board afterwards
(about 20 s), types 2 and 3 wait 7 s. progress(stage, done, total) is called between the
transfer's steps; returning False cancels.)")
        .def("upload", &transfer_upload, "type"_a, "path"_a = py::none(), py::kw_only(),
             "progress"_a = py::none(),
             "Reads the camera's flash block into a file ('calib.bin' by default); returns its "
             "path.")
        .def(
            "upgrade_firmware",
            [](Cam &c, py::handle path, py::handle version, py::handle type, py::handle progress) {
                transfer_download(c, type, path, version, progress, true);
            },
            "path"_a, py::kw_only(), "version"_a, "type"_a = 0, "progress"_a = py::none(),
            "Upgrades the camera's firmware (a download of its block type; the board restarts).");
}

void bind_functions(py::module_ &m) {
    m.def("devices", &list_devices, "identify"_a = true, R"(The cameras attached.

Each is a DeviceInfo. With identify (the default) each camera is opened briefly to read its
vendor, product, serial and chip; an EPC camera without calibration files in the working
folder then fetches its calibration package into it.)");
    m.def("colorize", &colorize_array, "distance"_a, "lo"_a = py::none(), "hi"_a = py::none(),
          "False colours of a distance array (metres): uint8 with a last axis of 3 (RGB).");
    m.def("point_cloud", &point_cloud_array, "distance"_a, "intrinsics"_a,
          "with_distance"_a = false,
          "Points of a distance image (height, width) through intrinsics (cx, cy, fx, fy[, "
          "scale]): float32 (N, 3) or (N, 4).");
    m.def(
        "save_distance",
        [](py::handle path, py::handle array, py::handle fmt, bool append) {
            save_frames(true, path, array, fmt, append);
        },
        "path"_a, "array"_a, "fmt"_a = "f32", "append"_a = false,
        R"(Saves distance images (metres) to an RK_DIST frame file.

array: (height, width) or (frames, height, width). fmt: 'f32', 'u32' or 'u16' (the integer
formats hold millimetres). A new file appears under its name only when complete; append adds
frames to an existing file of the same format and size.)");
    m.def(
        "load_distance", [](py::handle path) { return load_frames(true, path); }, "path"_a,
        "All frames of an RK_DIST file: float32 (frames, height, width), metres.");
    m.def(
        "save_gray",
        [](py::handle path, py::handle array, py::handle fmt, bool append) {
            save_frames(false, path, array, fmt, append);
        },
        "path"_a, "array"_a, "fmt"_a = "u8", "append"_a = false,
        "Saves gray images to an RK_GRAY frame file; fmt 'u8' or 'u16' (values truncated).");
    m.def(
        "load_gray", [](py::handle path) { return load_frames(false, path); }, "path"_a,
        "All frames of an RK_GRAY file: float32 (frames, height, width).");
    m.def(
        "log_config",
        [](py::handle console, py::handle file, py::handle usb, py::handle path) {
            static int levels[3] = {3, 5, 5};
            if (!console.is_none()) levels[0] = log_level(console, "console");
            if (!file.is_none()) levels[1] = log_level(file, "file");
            if (!usb.is_none()) levels[2] = log_level(usb, "usb");
            const std::string p = path.is_none() ? "" : path_arg(path, "path");
            if (!p.empty() && file.is_none()) levels[1] = 1;  // a log file is meant to be written
            configure_logging(levels[0], levels[1], levels[2], p);
        },
        "console"_a = py::none(), "file"_a = py::none(), "usb"_a = py::none(),
        "path"_a = py::none(),
        R"(The library's log levels: 'trace', 'debug', 'info', 'warning', 'error', 'none'.

console (default 'warning') goes to the terminal, file to the log file at path (default: no
file), usb is libusb's own level. A new path may be given only while no camera is open.)");
    m.def(
        "calc_threads",
        [](py::handle n) {
            const int want = n.is_none() ? 0 : int(int_arg(n, "n", 1, 16));
            return ravik_calc_threads_cfg(want);
        },
        "n"_a = py::none(),
        "Threads that decoding one EPC frame may use (1 to 16); returns the count in force. "
        "The module starts with min(cores, 4).");
    m.def(
        "error_name", [](int code) { return std::string(ravik_error_name(code)); }, "code"_a,
        "The library's name of an error code.");
    m.def(
        "_set_calibration_dir",
        [](const std::string &dir, bool per_camera) {
            if (ravik_calib_dir_cfg(dir.c_str()) != 0)
                throw py::value_error("calibration folder name too long: " + dir);
            ravik_calib_dir_per_camera_cfg(per_camera);
        },
        "dir"_a, "per_camera"_a);
    m.def("_shutdown", &library_stop);
    m.def("_open_cameras", &open_camera_count);
}

}  // namespace

}  // namespace rkpy

PYBIND11_MODULE(_ravik, m) {
    m.doc() = "Binding of libravik's public C interface (see the package ravik).";
    rkpy::register_errors(m);
    rkpy::library_start();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ravik_calc_threads_cfg(int(std::min<unsigned>(cores, rkpy::kMaxThreadsByDefault)));
    rkpy::bind_records(m);
    rkpy::bind_frame(m);
    rkpy::bind_camera(m);
    rkpy::bind_functions(m);
    rkpy::bind_hotplug(m);
    m.attr("VERSION_TEXT") = RAVIK_VERSION_TEXT;
}

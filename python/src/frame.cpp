#include "frame.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "args.h"
#include "camera.h"
#include "errors.h"
#include "library.h"

namespace py = pybind11;

namespace rkpy {

namespace {

// Distances the library turns into points (and the tool counts as measurements); the marker
// codes lie above, from 65.3 m.
constexpr float kMaxValidDistance = 60.0f;

bool valid_distance(float d) {
    return d > 0.0f && d < kMaxValidDistance;
}

void check_size(int64_t w, int64_t h) {
    if (w <= 0 || h <= 0 || w * h > kMaxPixels)
        throw LibError("the frame has no usable image size (" + std::to_string(w) + "x" +
                           std::to_string(h) + ")",
                       -1, "frame_get_info");
}

}  // namespace

Frame::Frame(std::shared_ptr<CameraCore> cam, const ravik_frame_info_t &info, RawBuffer raw,
             const std::optional<ravik_frame_meta_t> &meta)
    : cam_(std::move(cam)), info_(info), meta_(meta), raw_(std::move(raw)) {}

py::array Frame::raw(py::handle self) const {
    py::array a =
        py::array_t<uint8_t>({py::ssize_t(raw_.size())}, {py::ssize_t(1)}, raw_.data(), self);
    set_read_only(a);
    return a;
}

py::array Frame::decode(int kind, const char *what, const char *function) {
    check_size(info_.width, info_.height);
    const int w = int(info_.width), h = int(info_.height);
    py::array_t<float> out =
        adopt<float>(cam_->image_pool().take(size_t(w) * size_t(h) * sizeof(float)),
                     {py::ssize_t(h), py::ssize_t(w)});
    float *dst = out.mutable_data();
    int n;
    {
        py::gil_scoped_release nogil;
        n = cam_->decode(kind, dst, w * h, raw_, info_);
    }
    if (n <= 0)
        throw LibError("the camera's driver could not decode frame " +
                           std::to_string(info_.frame_idx) + " (format " +
                           std::to_string(info_.frame_format) + ", " + std::to_string(raw_.size()) +
                           " bytes) into a " + what + " image",
                       -1, function);
    return out;
}

// The value for invalid pixels: any number, NaN and infinities included.
float invalid_value(py::handle v) {
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr())))
        throw py::type_error("invalid must be a number (for example numpy.nan), not " +
                             std::string(py::str(py::type::handle_of(v).attr("__name__"))));
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<float>(x);
}

// The cached image itself (read-only), or a copy of the caller's own.
py::array shared_or_copy(const py::object &image, bool copy) {
    py::array a = py::reinterpret_borrow<py::array>(image);
    if (!copy) return a;
    return py::array_t<float>(a.request());  // copies; writeable
}

py::array Frame::distance(py::handle invalid, bool copy) {
    if (!distance_) {
        py::array d = decode(1, "distance", "ravik_frame_get_distance");
        set_read_only(d);
        distance_ = d;
    }
    if (invalid.is_none()) return shared_or_copy(distance_, copy);
    const float fill = invalid_value(invalid);
    py::array_t<float> out = shared_or_copy(distance_, true);
    float *p = out.mutable_data();
    for (py::ssize_t i = 0; i < out.size(); ++i)
        if (!valid_distance(p[i])) p[i] = fill;
    return out;
}

py::array Frame::gray(bool copy) {
    if (!gray_) {
        py::array g = decode(2, "gray", "ravik_frame_get_gray");
        set_read_only(g);
        gray_ = g;
    }
    return shared_or_copy(gray_, copy);
}

py::object Frame::intrinsics() {
    check_size(info_.width, info_.height);
    ravik_lens_param_t l{};
    bool have;
    {
        py::gil_scoped_release nogil;
        have = cam_->intrinsics(int(info_.width), int(info_.height), &l);
    }
    return intrinsics_object(have, l);
}

py::object intrinsics_object(bool have, const ravik_lens_param_t &l) {
    if (!have) return py::none();
    return py::module_::import("ravik").attr("CameraIntrinsics")(
        l.width, l.height, l.fx, l.fy, l.cx, l.cy, l.k1, l.k2, l.p1, l.p2, l.k3);
}

py::array Frame::point_cloud(bool with_distance, py::handle intrinsics) {
    intrinsics_arg(intrinsics);  // wrong intrinsics fail before the decode
    py::array d = distance();
    return make_point_cloud(cam_.get(), static_cast<const float *>(d.data()), int(info_.width),
                            int(info_.height), with_distance, intrinsics);
}

py::array Frame::colorize(py::handle lo, py::handle hi) {
    py::array d = distance();
    return make_colour_image(static_cast<const float *>(d.data()), size_t(d.size()),
                             {py::ssize_t(info_.height), py::ssize_t(info_.width)}, lo, hi);
}

std::string Frame::repr() const {
    return "<ravik.Frame index=" + std::to_string(info_.frame_idx) +
           " format=" + std::to_string(info_.frame_format) + " " + std::to_string(info_.width) +
           "x" + std::to_string(info_.height) + " " + std::to_string(info_.frame_size) + " bytes>";
}

// --- images --------------------------------------------------------------------------------

py::array make_point_cloud(CameraCore *cam, const float *dist, int w, int h, bool with_distance,
                           py::handle intrinsics) {
    const std::optional<ravik_camera_param_t> given = intrinsics_arg(intrinsics);
    if (!cam && !given)
        throw py::value_error("point_cloud needs intrinsics=(cx, cy, fx, fy) for an array");
    const int stride = with_distance ? 4 : 3;
    const int64_t pixels = int64_t(w) * h;
    if (pixels * stride > INT_MAX)
        throw py::value_error("the image is too large for a point cloud");
    const size_t cap = size_t(pixels) * size_t(stride);
    auto *pcl = static_cast<float *>(std::malloc(std::max<size_t>(cap, 1) * sizeof(float)));
    if (!pcl) throw std::bad_alloc();
    int n;
    size_t valid = 0;
    {
        py::gil_scoped_release nogil;
        for (int64_t i = 0; i < pixels; ++i) valid += valid_distance(dist[i]);
        const ravik_camera_param_t *cp = given ? &*given : nullptr;
        if (cam) {
            try {
                n = cam->point_cloud(pcl, int(cap), dist, w, h, with_distance, cp);
            } catch (...) {
                std::free(pcl);
                throw;
            }
        } else {
            ravik_dev_t none{};  // a caller's camera needs no device
            n = with_distance
                    ? ravik_frame_get_pcl_xyzd(&none, pcl, int(cap), dist, int(pixels), w, h, 0, cp)
                    : ravik_frame_get_pcl(&none, pcl, int(cap), dist, int(pixels), w, h, cp);
        }
    }
    if (n == 0 && valid > 0) {
        std::free(pcl);
        throw LibError("the camera's driver has no lens parameters for a " + std::to_string(w) +
                           "x" + std::to_string(h) + " image; pass intrinsics=(cx, cy, fx, fy)",
                       -1, "ravik_frame_get_pcl");
    }
    if (n > 0 && size_t(n) * stride < cap)
        if (void *p = std::realloc(pcl, size_t(n) * stride * sizeof(float)))
            pcl = static_cast<float *>(p);
    return adopt(pcl, {py::ssize_t(n), py::ssize_t(stride)});
}

py::array make_colour_image(const float *dist, size_t n, std::vector<py::ssize_t> shape,
                            py::handle lo_arg, py::handle hi_arg) {
    if (n > size_t(INT_MAX / 3)) throw py::value_error("the image is too large to colour");
    float lo = 0, hi = 5;  // no valid distance at all: the first 5 m
    bool have = false;
    if (lo_arg.is_none() || hi_arg.is_none()) {
        float mn = 0, mx = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!valid_distance(dist[i])) continue;
            mn = have ? std::min(mn, dist[i]) : dist[i];
            mx = have ? std::max(mx, dist[i]) : dist[i];
            have = true;
        }
        if (have) {
            lo = mn;
            hi = mx > mn ? mx : mn + 0.001f;
        }
    }
    if (!lo_arg.is_none()) lo = float(real_arg(lo_arg, "lo", -1e6, 1e6));
    if (!hi_arg.is_none()) hi = float(real_arg(hi_arg, "hi", -1e6, 1e6));
    if (lo == hi) throw py::value_error("lo and hi must differ");
    shape.push_back(3);
    py::array_t<uint8_t> out(shape);
    uint8_t *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> c(cmap_mutex());
        ravik_cmap_float(dst, int(n * 3), dist, int(n), RAVIK_CMAP_FMT_RGB, lo, hi);
    }
    return out;
}

py::array colorize_array(py::handle distance, py::handle lo, py::handle hi) {
    auto d = float_image_arg(distance, "distance", 1, 3);
    std::vector<py::ssize_t> shape(d.shape(), d.shape() + d.ndim());
    return make_colour_image(d.data(), size_t(d.size()), shape, lo, hi);
}

py::array point_cloud_array(py::handle distance, py::handle intrinsics, bool with_distance) {
    auto d = float_image_arg(distance, "distance", 2, 2);
    if (intrinsics.is_none())
        throw py::value_error("point_cloud needs intrinsics=(cx, cy, fx, fy) for an array");
    if (d.shape(0) > INT_MAX || d.shape(1) > INT_MAX) throw py::value_error("image too large");
    return make_point_cloud(nullptr, d.data(), int(d.shape(1)), int(d.shape(0)), with_distance,
                            intrinsics);
}

// --- metadata ----------------------------------------------------------------------------

namespace {

// A property of the frame's metadata, None when there is none.
template <class F>
void meta_property(py::class_<Frame, std::shared_ptr<Frame>> &cls, const char *name, F get,
                   const char *doc) {
    cls.def_property_readonly(
        name,
        [get](const Frame &f) -> py::object {
            if (!f.meta()) return py::none();
            return get(*f.meta());
        },
        doc);
}

py::object nonzero(uint32_t v) {
    return v ? py::object(py::int_(v)) : py::object(py::none());
}

}  // namespace

void bind_frame_meta(py::class_<Frame, std::shared_ptr<Frame>> &cls) {
    using M = ravik_frame_meta_t;
    meta_property(
        cls, "timestamp_ns", [](const M &m) { return py::int_(m.last_byte_mono_ns); },
        "Host time (CLOCK_MONOTONIC, ns) when the frame's last byte arrived, or None.");
    meta_property(
        cls, "wall_time_ns", [](const M &m) { return py::int_(m.last_byte_wall_ns); },
        "Wall-clock time (CLOCK_REALTIME, ns since the Unix epoch) of the last byte, or None.");
    meta_property(
        cls, "first_byte_ns", [](const M &m) { return py::int_(m.first_byte_mono_ns); },
        "Host time (CLOCK_MONOTONIC, ns) when the frame's first byte arrived, or None.");
    meta_property(
        cls, "first_byte_wall_ns", [](const M &m) { return py::int_(m.first_byte_wall_ns); },
        "Wall-clock time (ns since the Unix epoch) of the first byte, or None.");
    meta_property(
        cls, "counter", [](const M &m) { return py::int_(m.frame_counter); },
        "The camera's frame counter widened across its 16-bit wrap (its low 16 bits are "
        "index; it restarts with each capture), or None.");
    meta_property(
        cls, "dropped", [](const M &m) { return py::int_(m.dropped_before); },
        "Frames lost on the way from the camera since the previous frame delivered, or None.");
    meta_property(
        cls, "discarded", [](const M &m) { return py::int_(m.discarded_before); },
        "Frames the library threw away since the previous frame delivered, or None.");
    meta_property(
        cls, "temperatures",
        [](const M &m) {
            py::list out;
            for (int i = 0; i < m.temp_count && i < 4; ++i)
                out.append(m.temp_in_celsius ? py::object(py::float_(m.temp_c[i]))
                                             : py::object(py::int_(m.temp_raw[i])));
            return out;
        },
        "The frame header's temperature words: degrees Celsius (floats) where the chip's "
        "conversion is known (temperatures_in_celsius), else the raw words; or None.");
    meta_property(
        cls, "temperatures_raw",
        [](const M &m) {
            py::list out;
            for (int i = 0; i < m.temp_count && i < 4; ++i) out.append(m.temp_raw[i]);
            return out;
        },
        "The frame header's temperature words as sent, or None.");
    meta_property(
        cls, "temperatures_in_celsius", [](const M &m) { return py::bool_(m.temp_in_celsius); },
        "Whether temperatures holds degrees Celsius, or None.");
    meta_property(
        cls, "integration_time_us", [](const M &m) { return nonzero(m.integration_time_us); },
        "EPC cameras: the integration time in force (us) when the library took the frame; "
        "None when not known.");
    meta_property(
        cls, "modulation_khz", [](const M &m) { return nonzero(m.modulation_khz); },
        "EPC cameras: the modulation frequency in force (kHz); None when not known.");
}

}  // namespace rkpy

#include "args.h"

#include <cmath>
#include <limits>

namespace py = pybind11;

namespace rkpy {

namespace {

std::string type_name(py::handle v) {
    return py::str(py::type::handle_of(v).attr("__name__"));
}

[[noreturn]] void wrong_type(const char *name, const char *want, py::handle v) {
    throw py::type_error(std::string(name) + " must be " + want + ", not " + type_name(v));
}

bool is_text(py::handle v) {
    return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr());
}

}  // namespace

int64_t int_arg(py::handle v, const char *name, int64_t lo, int64_t hi) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) wrong_type(name, "an integer", v);
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || x < lo || x > hi)
        throw py::value_error(std::string(name) + " must lie in " + std::to_string(lo) + ".." +
                              std::to_string(hi) + ", not " + std::string(py::str(i)));
    return x;
}

double real_arg(py::handle v, const char *name, double lo, double hi) {
    if (PyBool_Check(v.ptr()) || is_text(v) ||
        !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr()) || py::hasattr(v, "__float__")))
        wrong_type(name, "a number", v);
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(x) || x < lo || x > hi)
        throw py::value_error(std::string(name) + " must be a finite number in " +
                              std::string(py::str(py::float_(lo))) + ".." +
                              std::string(py::str(py::float_(hi))) + ", not " +
                              std::string(py::str(py::float_(x))));
    return x;
}

std::string temp_beside(const std::string &path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "/." + base + ".XXXXXX";
}

std::string path_arg(py::handle v, const char *name) {
    if (!PyUnicode_Check(v.ptr()) && !py::hasattr(v, "__fspath__"))
        wrong_type(name, "a path (str or os.PathLike)", v);
    py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(v.ptr()));
    if (!p) throw py::error_already_set();
    if (!PyUnicode_Check(p.ptr())) wrong_type(name, "a path given as text", p);
    std::string s = p.cast<std::string>();
    if (s.empty()) throw py::value_error(std::string(name) + " must not be empty");
    if (s.find('\0') != std::string::npos)
        throw py::value_error(std::string(name) + " must not contain NUL characters");
    return s;
}

std::vector<uint8_t> bytes_arg(py::handle v, const char *name) {
    if (PyUnicode_Check(v.ptr()) || !PyObject_CheckBuffer(v.ptr()))
        wrong_type(name, "bytes-like (bytes, bytearray, uint8 array)", v);
    py::buffer_info b = py::reinterpret_borrow<py::buffer>(v).request();
    if (b.itemsize != 1) throw py::value_error(std::string(name) + " must hold bytes (itemsize 1)");
    const auto *p = static_cast<const uint8_t *>(b.ptr);
    std::vector<uint8_t> out;
    if (b.ndim > 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    const py::ssize_t n = b.ndim == 0 ? 1 : b.shape[0];
    const py::ssize_t step = b.ndim == 0 ? 1 : b.strides[0];
    out.reserve(size_t(n));
    for (py::ssize_t i = 0; i < n; ++i) out.push_back(p[i * step]);
    return out;
}

FloatImage float_image_arg(py::handle v, const char *name, int min_ndim, int max_ndim) {
    py::module_ np = py::module_::import("numpy");
    py::array a;
    if (py::isinstance<py::array>(v)) {
        a = py::reinterpret_borrow<py::array>(v);
    } else {
        if (is_text(v) || v.is_none()) wrong_type(name, "a numeric array", v);
        try {
            a = np.attr("asarray")(v);
        } catch (py::error_already_set &) {
            wrong_type(name, "a numeric array", v);
        }
    }
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(name) + " must hold real numbers, not dtype " +
                             std::string(py::str(a.dtype())));
    if (a.ndim() < min_ndim || a.ndim() > max_ndim) {
        std::string want = min_ndim == max_ndim
                               ? std::to_string(min_ndim)
                               : std::to_string(min_ndim) + " or " + std::to_string(max_ndim);
        throw py::value_error(std::string(name) + " must have " + want + " dimensions, not shape " +
                              std::string(py::str(a.attr("shape"))));
    }
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) == 0 && i >= a.ndim() - 2)
            throw py::value_error(std::string(name) + " must not be empty, not shape " +
                                  std::string(py::str(a.attr("shape"))));
    // Before the conversion, which copies: a broadcast array may present billions of values.
    const int64_t image =
        a.ndim() == 1 ? a.shape(0) : int64_t(a.shape(a.ndim() - 2)) * a.shape(a.ndim() - 1);
    if (image > kMaxPixels || int64_t(a.size()) > kMaxStackValues)
        throw py::value_error(std::string(name) + " is too large, shape " +
                              std::string(py::str(a.attr("shape"))));
    FloatImage f = FloatImage::ensure(a);
    if (!f) throw py::error_already_set();
    return f;
}

std::optional<ravik_camera_param_t> intrinsics_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    double vals[5] = {0, 0, 0, 0, 1.0};
    static const char *names[5] = {"cx", "cy", "fx", "fy", "scale"};
    if (py::hasattr(v, "cx")) {
        for (int i = 0; i < 5; ++i)
            if (i < 4 || py::hasattr(v, names[i]))
                vals[i] = real_arg(v.attr(names[i]), names[i], -1e6, 1e6);
    } else {
        if (is_text(v) || !PySequence_Check(v.ptr()))
            wrong_type("intrinsics", "(cx, cy, fx, fy[, scale]) or None", v);
        py::sequence s = py::reinterpret_borrow<py::sequence>(v);
        if (s.size() != 4 && s.size() != 5)
            throw py::value_error("intrinsics must hold 4 or 5 numbers (cx, cy, fx, fy[, scale])");
        for (size_t i = 0; i < s.size(); ++i) vals[i] = real_arg(s[i], names[i], -1e6, 1e6);
    }
    if (!(vals[2] > 0) || !(vals[3] > 0))
        throw py::value_error("intrinsics: the focal lengths fx and fy must be positive");
    if (!(vals[4] > 0)) throw py::value_error("intrinsics: scale must be positive");
    return ravik_camera_param_t{float(vals[0]), float(vals[1]), float(vals[2]), float(vals[3]),
                                float(vals[4])};
}

void set_read_only(py::array &a) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

}  // namespace rkpy

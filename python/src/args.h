// Checks of Python arguments before anything reaches the library: the wrong type raises
// TypeError, a value out of range ValueError, each naming the argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ravik/ravik.h>

#include "raw_buffer.h"

namespace rkpy {

// An integer (int or numpy integer; not bool) within [lo, hi].
int64_t int_arg(pybind11::handle v, const char *name, int64_t lo, int64_t hi);
// A real number (int, float or numpy number; not bool), finite, within [lo, hi].
double real_arg(pybind11::handle v, const char *name, double lo, double hi);
// A path (str or os.PathLike).
std::string path_arg(pybind11::handle v, const char *name);
// A mkstemp pattern for a temporary file in the folder of `path`, renamed onto it when whole.
std::string temp_beside(const std::string &path);

// The largest image the module takes or makes, in pixels.
constexpr int64_t kMaxPixels = int64_t(1) << 26;
constexpr int64_t kMaxStackValues = kMaxPixels * 16;  // all images of an array together
// A bytes-like object (bytes, bytearray, memoryview, uint8 array).
std::vector<uint8_t> bytes_arg(pybind11::handle v, const char *name);

// A numeric array (any real dtype, not bool) as C-contiguous float32 with ndim in [min, max].
using FloatImage = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
FloatImage float_image_arg(pybind11::handle v, const char *name, int min_ndim, int max_ndim);

// Camera intrinsics: None, (cx, cy, fx, fy[, scale]) or an object with those attributes.
std::optional<ravik_camera_param_t> intrinsics_arg(pybind11::handle v);

// An array that takes over memory from malloc.
template <class T>
pybind11::array_t<T> adopt(T *data, std::vector<pybind11::ssize_t> shape) {
    pybind11::capsule owner(data, [](void *p) { std::free(p); });
    return pybind11::array_t<T>(shape, data, owner);
}

// An array over a buffer it takes over (the buffer returns to its pool with the array).
template <class T>
pybind11::array_t<T> adopt(RawBuffer buf, std::vector<pybind11::ssize_t> shape) {
    auto *owned = new RawBuffer(std::move(buf));
    pybind11::capsule owner(owned, [](void *p) { delete static_cast<RawBuffer *>(p); });
    return pybind11::array_t<T>(shape, reinterpret_cast<T *>(owned->data()), owner);
}

void set_read_only(pybind11::array &a);

}  // namespace rkpy

// Frame files ("RK_DIST" distance and "RK_GRAY" gray images) from and to numpy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace rkpy {

void save_frames(bool distance, pybind11::handle path, pybind11::handle array, pybind11::handle fmt,
                 bool append);
pybind11::array load_frames(bool distance, pybind11::handle path);

}  // namespace rkpy

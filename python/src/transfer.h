// Data blocks to and from the camera's flash, and firmware upgrades, with an optional Python
// progress callable progress(stage, done, total) -> bool | None (False cancels).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace rkpy {

class CameraCore;

void transfer_download(CameraCore &c, pybind11::handle type, pybind11::handle path,
                       pybind11::handle version, pybind11::handle progress, bool firmware);
std::string transfer_upload(CameraCore &c, pybind11::handle type, pybind11::handle path,
                            pybind11::handle progress);

}  // namespace rkpy

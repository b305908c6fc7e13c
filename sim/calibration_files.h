// The files an EPC camera's calibration package unpacks into, written straight from the
// camera's stored package: what the library's open makes of the package when it fetches it.
// For tests and benchmarks that want a calibrated camera without the fetch at open.
#pragma once

#include <string>

#include "camera.h"

namespace ravik::sim {

// Writes the camera's parameter file (epc_param_file()) and distance-image file
// (epc_image_file()) into folder, and the 24 MHz set's files where the package holds them. False
// when the camera stores no package, the package holds no readable "calib_and_param.bin" (stored
// or deflated) or a file cannot be written.
bool write_epc_calibration_files(const Camera &cam, const std::string &folder = ".");

}  // namespace ravik::sim

// The settings of an EPC camera's depth pipeline that users tune, through the pipeline's
// facade (ravik/ravik_epc_api.h), aimed at the camera they are called on.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace rkpy {

class CameraCore;

void epc_set_integration_time(CameraCore &c, pybind11::handle us);
std::vector<int> epc_modulation_frequencies(CameraCore &c);
void epc_set_modulation_frequency(CameraCore &c, pybind11::handle khz);
void epc_set_min_amplitude(CameraCore &c, pybind11::handle amplitude);
int epc_min_amplitude(CameraCore &c);
void epc_set_roi(CameraCore &c, pybind11::handle left, pybind11::handle right, pybind11::handle top,
                 pybind11::handle bottom);

}  // namespace rkpy

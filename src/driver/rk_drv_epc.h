// EPC660/EPC635 chip driver: private state and lens of the camera, for the driver's tests.
#pragma once

#include <cstdint>
#include <memory>

#include "imgproc/rk_calib_lens.h"
#include "rk_drv.h"

// Filter ids of the EPC driver (ravik_filter_enable / ravik_filter_disable).
enum : uint32_t {
    RK_EPC_FILTER_LENS = 0,         // lens undistortion of decoded images; argument not read
    RK_EPC_FILTER_PIXEL_CALIB = 1,  // one option byte; option 2 reloads the calibration
    RK_EPC_FILTER_MIN_AMP = 4,      // unsigned 32-bit minimum amplitude
};

namespace epc {
struct Pipeline;
}

// Per device, from init to uninit. The map comes first: the record's address is the map's.
struct epc_priv_t {
    rk_calib_len_map_t len_map;
    std::shared_ptr<epc::Pipeline> pipeline;  // the camera's own depth pipeline
    uint8_t pixel_calib_opt;
    uint32_t min_amp;
    bool pixel_calib_on;
    bool len_calib_on;
    bool min_amp_on;
    // The decoded image before its undistortion: kept from decode to decode (decodes of one
    // camera take its pipeline's lock), since a fresh one cost its pages every frame.
    std::unique_ptr<float[]> undistort_scratch;
    int64_t undistort_scratch_pixels = 0;
};

// Lens of the camera, valid at 640 x 480 pixels.
extern const ravik_lens_param_t len_param_hx_20250;

// Makes the device's pipeline the one the api* facade acts on; false when the driver record is
// not an attached EPC camera's.
bool epc_select(ravik_drv_t *drv);

// Unambiguous range of the bound pipeline's modulation frequency, in metres (12.49 m at 12 MHz).
double epc_range_metres();
// Metres of one distance code of the pipeline (0 ... 29999 per modulation period); marker codes
// (65300 and up) become code / 1000.
double epc_code_to_metres(uint16_t code);

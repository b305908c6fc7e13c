#include "epc.h"

#include <ravik/ravik.h>
#include <ravik/ravik_epc_api.h>

#include <climits>
#include <mutex>
#include <string>

#include "args.h"
#include "camera.h"
#include "errors.h"
#include "library.h"

namespace py = pybind11;

namespace rkpy {

namespace {

constexpr int kChipAddress = 32;             // the chip's bus address, the facade's deviceAddress
constexpr int kModFrequencies = 6;           // entries of the facade's modulation frequency table
constexpr uint32_t kMinAmplitudeFilter = 4;  // the EPC driver's minimum-amplitude filter
constexpr int kMaxMinAmplitude = 4095;       // the 12-bit amplitude of the chip's samples
constexpr int kMaxIntegrationUs = 0xFFFF;    // the camera's parameter holds 16 bits

void require_epc(const CameraCore &c, const char *what) {
    if (!c.is_epc())
        throw LibError(std::string(what) + " is a setting of the EPC pipeline; this camera has " +
                           c.info().chip.value_or("no known") + " chip",
                       -1);
}

// Runs f on this camera's pipeline with the camera's gate held (the facade programs the chip
// through the camera's registers): the camera is selected for the facade first, under the lock
// that keeps another camera's selection from coming between.
template <class F>
int on_pipeline(CameraCore &c, F f) {
    int result = 0;
    bool selected;
    {
        py::gil_scoped_release nogil;
        CameraCore::Call call(c, CameraGate::Use::command);
        std::lock_guard<std::mutex> p(facade_mutex());
        selected = ravik_epc_select(call.dev()) == 0;
        if (selected) result = f();
    }
    if (!selected)
        throw LibError("the camera's depth pipeline is not attached", -1, "ravik_epc_select");
    return result;
}

void check(int result, const std::string &what, const char *function) {
    if (result < 0) throw LibError(what + " was refused by the EPC pipeline", result, function);
}

}  // namespace

void epc_set_integration_time(CameraCore &c, py::handle us_arg) {
    const int us = int(int_arg(us_arg, "us", 0, kMaxIntegrationUs));
    require_epc(c, "the integration time");
    const std::string what = "an integration time of " + std::to_string(us) + " us";
    // The pipeline keeps the time for its corrections; the camera takes it as its parameter.
    check(on_pipeline(c,
                      [&] {
                          const int r = apiSetIntegrationTime3D(us, kChipAddress);
                          return r != 0 ? r : apiSetIntegrationTime2D(us);
                      }),
          what, "apiSetIntegrationTime3D");
    ravik_param_item_t item{};
    item.param_id = RAVIK_PARAM_INTG_TIME;
    item.param_val_len = 2;
    item.param_val[0] = uint8_t(us & 0xFF);
    item.param_val[1] = uint8_t(us >> 8);
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = c.set_params(&item, 1);
    }
    if (!ok) throw LibError(what + " was refused by the camera", -1, "ravik_param_batch_set");
}

std::vector<int> epc_modulation_frequencies(CameraCore &c) {
    require_epc(c, "the modulation frequency");
    std::vector<int> out(kModFrequencies);
    on_pipeline(c, [&] {
        const int16_t *f = apiGetModulationFrequencies();
        for (int i = 0; i < kModFrequencies; ++i) out[size_t(i)] = f ? f[i] : 0;
        return 0;
    });
    return out;
}

void epc_set_modulation_frequency(CameraCore &c, py::handle khz_arg) {
    const int khz = int(int_arg(khz_arg, "khz", 0, INT_MAX));
    const std::vector<int> table = epc_modulation_frequencies(c);
    int index = -1;
    std::string offered;
    for (int i = 0; i < int(table.size()); ++i) {
        if (table[size_t(i)] == khz && index < 0) index = i;
        if (i) offered += ", ";  // appended apart: GCC 12 warns falsely on the chained form
        offered += std::to_string(table[size_t(i)]);
    }
    if (index < 0)
        throw py::value_error("the chip offers the modulation frequencies " + offered +
                              " kHz, not " + std::to_string(khz));
    check(on_pipeline(c, [&] { return apiSetModulationFrequency(index, kChipAddress); }),
          "the modulation frequency " + std::to_string(khz) + " kHz", "apiSetModulationFrequency");
}

void epc_set_min_amplitude(CameraCore &c, py::handle amplitude_arg) {
    uint32_t amp = uint32_t(int_arg(amplitude_arg, "amplitude", 0, kMaxMinAmplitude));
    require_epc(c, "the minimum amplitude");
    // The driver applies its filter's value at every decode; setting the pipeline alone would
    // last only until the next frame.
    int r;
    {
        py::gil_scoped_release nogil;
        r = c.filter_enable(kMinAmplitudeFilter, &amp, sizeof amp);
    }
    if (r != 1)
        throw LibError("the minimum amplitude " + std::to_string(amp) + " was refused", r,
                       "ravik_filter_enable");
    on_pipeline(c, [&] { return apiSetMinAmplitude(int(amp)); });  // seen before the next decode
}

int epc_min_amplitude(CameraCore &c) {
    require_epc(c, "the minimum amplitude");
    return on_pipeline(c, [] { return apiGetMinAmplitude(); });
}

void epc_set_roi(CameraCore &c, py::handle l, py::handle r, py::handle t, py::handle b) {
    const int left = int(int_arg(l, "left", 0, INT_MAX)),
              right = int(int_arg(r, "right", 0, INT_MAX));
    const int top = int(int_arg(t, "top", 0, INT_MAX)),
              bottom = int(int_arg(b, "bottom", 0, INT_MAX));
    require_epc(c, "the region of interest");
    check(on_pipeline(c, [&] { return apiSetROI(left, right, top, bottom, kChipAddress); }),
          "the region of interest " + std::to_string(left) + ".." + std::to_string(right) + " x " +
              std::to_string(top) + ".." + std::to_string(bottom),
          "apiSetROI");
}

}  // namespace rkpy

// The element's properties: what they hold, their GObject declarations, and reading and
// writing them. The values are applied to the camera elsewhere (camera.h).
#pragma once

#include <glib-object.h>

#include <string>

namespace ravik::gst {

enum class Output { depth = 0, amplitude = 1, raw = 2 };

// What the properties say; kept = leave the camera's own value.
struct Settings {
    std::string camera;  // serial number or "BUS:PORT"; empty: the first camera
    Output output = Output::depth;
    unsigned modulation_khz = 0;  // 0: kept
    unsigned integration_us = 0;  // 0: kept
    int min_amplitude = -1;       // -1: kept
    bool lens_undistortion = false;
    int spatial_filter = 0;  // 0 off, 1 four neighbours, 2 eight neighbours
    int temporal_average = 1;
    int kalman = 0;  // 0 off, 1 simple, 2 full, 3 adaptive gain
    double kalman_gain = 0.1;
    std::string calib_dir;        // empty: a folder of each camera's own in the user's cache
    unsigned silence_ms = 30000;  // a camera silent this long ends the capture; 0: never

    // The settings that only an EPC camera has differ from their start values.
    bool asks_epc_only() const;
};

enum Property {
    PROP_0,
    PROP_CAMERA,
    PROP_OUTPUT,
    PROP_MODULATION_FREQUENCY,
    PROP_INTEGRATION_TIME,
    PROP_MIN_AMPLITUDE,
    PROP_LENS_UNDISTORTION,
    PROP_SPATIAL_FILTER,
    PROP_TEMPORAL_AVERAGE,
    PROP_KALMAN,
    PROP_KALMAN_GAIN,
    PROP_CALIB_DIR,
    PROP_SILENCE_TIMEOUT,
};

// Installs the properties above on the element's class.
void install_properties(GObjectClass *klass);
// Copies a property's value in or out; false for an id that is not one of ours.
bool set_setting(Settings &s, guint id, const GValue *value);
bool get_setting(const Settings &s, guint id, GValue *value);
// Whether a change of this property reaches a running camera (else it waits for the next
// start).
bool applies_while_running(guint id);

}  // namespace ravik::gst

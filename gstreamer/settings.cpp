#include "settings.h"

#include <gst/gst.h>

namespace ravik::gst {

namespace {

constexpr GParamFlags kReadWrite = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
constexpr GParamFlags kLive = GParamFlags(kReadWrite | GST_PARAM_MUTABLE_PLAYING);
constexpr GParamFlags kAtStart = GParamFlags(kReadWrite | GST_PARAM_MUTABLE_READY);

GType output_type() {
    static const GEnumValue values[] = {
        {int(Output::depth), "z-depth in millimetres (GRAY16_LE, 0 = no distance)", "depth"},
        {int(Output::amplitude), "amplitude counts (GRAY16_LE)", "amplitude"},
        {int(Output::raw), "raw frames behind their information record", "raw"},
        {0, nullptr, nullptr}};
    static const GType type = g_enum_register_static("GstRavikDepthSrcOutput", values);
    return type;
}

GType spatial_filter_type() {
    static const GEnumValue values[] = {{0, "off", "off"},
                                        {1, "4 neighbours", "4-neighbours"},
                                        {2, "8 neighbours", "8-neighbours"},
                                        {0, nullptr, nullptr}};
    static const GType type = g_enum_register_static("GstRavikDepthSrcSpatialFilter", values);
    return type;
}

GType kalman_type() {
    static const GEnumValue values[] = {{0, "off", "off"},
                                        {1, "simple", "simple"},
                                        {2, "full", "full"},
                                        {3, "adaptive gain", "adaptive-gain"},
                                        {0, nullptr, nullptr}};
    static const GType type = g_enum_register_static("GstRavikDepthSrcKalman", values);
    return type;
}

void install(GObjectClass *k, Property id, GParamSpec *pspec) {
    g_object_class_install_property(k, id, pspec);
}

void install_camera_properties(GObjectClass *k) {
    install(k, PROP_CAMERA,
            g_param_spec_string("camera", "Camera",
                                "Serial number or USB location BUS:PORT of the camera; empty "
                                "takes the first camera that opens",
                                "", kAtStart));
    install(k, PROP_OUTPUT,
            g_param_spec_enum("output", "Output", "What each buffer holds", output_type(),
                              int(Output::depth), kAtStart));
    install(k, PROP_SILENCE_TIMEOUT,
            g_param_spec_uint("silence-timeout", "Silence time-out",
                              "Milliseconds the camera may send nothing before the capture ends "
                              "with RAVIK_ERR_CAP_TIMEOUT; 0: never (a triggered camera)",
                              0, G_MAXUINT, 30000, kLive));
    install(k, PROP_CALIB_DIR,
            g_param_spec_string("calib-dir", "Calibration folder",
                                "Folder for the EPC camera's calibration files; empty: a "
                                "folder of each camera's own in the user's cache "
                                "($XDG_CACHE_HOME/ravik or ~/.cache/ravik)",
                                "", kAtStart));
}

void install_sensor_properties(GObjectClass *k) {
    install(k, PROP_MODULATION_FREQUENCY,
            g_param_spec_uint("modulation-frequency", "Modulation frequency",
                              "EPC: modulation frequency in kHz, one of the camera's table "
                              "(24000, 12000, 6000, 3000, 1500, 750 with its usual clock); 0 "
                              "keeps the camera's",
                              0, 1000000, 0, kLive));
    install(k, PROP_INTEGRATION_TIME,
            g_param_spec_uint("integration-time", "Integration time",
                              "Integration time in microseconds; 0 keeps the camera's", 0, 4000, 0,
                              kLive));
    install(k, PROP_MIN_AMPLITUDE,
            g_param_spec_int("min-amplitude", "Minimum amplitude",
                             "EPC: pixels darker than this many amplitude counts have no "
                             "distance; -1 keeps the camera's",
                             -1, 65535, -1, kLive));
}

void install_filter_properties(GObjectClass *k) {
    install(
        k, PROP_LENS_UNDISTORTION,
        g_param_spec_boolean("lens-undistortion", "Lens undistortion",
                             "EPC: undistort 320 x 240 images (an ideal pinhole)", FALSE, kLive));
    install(k, PROP_SPATIAL_FILTER,
            g_param_spec_enum("spatial-filter", "Spatial filter", "EPC: spatial median filter",
                              spatial_filter_type(), 0, kLive));
    install(k, PROP_TEMPORAL_AVERAGE,
            g_param_spec_int("temporal-average", "Temporal average",
                             "EPC: frames averaged per pixel (1: none)", 1, 50, 1, kLive));
    install(k, PROP_KALMAN,
            g_param_spec_enum("kalman", "Kalman filter", "EPC: temporal Kalman filter",
                              kalman_type(), 0, kLive));
    install(k, PROP_KALMAN_GAIN,
            g_param_spec_double("kalman-gain", "Kalman gain", "EPC: gain of the Kalman filter",
                                0.01, 1.0, 0.1, kLive));
}

void set_string(std::string &to, const GValue *v) {
    const char *s = g_value_get_string(v);
    to = s ? s : "";
}

}  // namespace

bool Settings::asks_epc_only() const {
    return modulation_khz != 0 || min_amplitude >= 0 || lens_undistortion || spatial_filter != 0 ||
           temporal_average != 1 || kalman != 0;
}

void install_properties(GObjectClass *klass) {
    install_camera_properties(klass);
    install_sensor_properties(klass);
    install_filter_properties(klass);
}

bool set_setting(Settings &s, guint id, const GValue *v) {
    switch (id) {
        case PROP_CAMERA:
            set_string(s.camera, v);
            return true;
        case PROP_OUTPUT:
            s.output = Output(g_value_get_enum(v));
            return true;
        case PROP_CALIB_DIR:
            set_string(s.calib_dir, v);
            return true;
        case PROP_SILENCE_TIMEOUT:
            s.silence_ms = g_value_get_uint(v);
            return true;
        case PROP_MODULATION_FREQUENCY:
            s.modulation_khz = g_value_get_uint(v);
            return true;
        case PROP_INTEGRATION_TIME:
            s.integration_us = g_value_get_uint(v);
            return true;
        case PROP_MIN_AMPLITUDE:
            s.min_amplitude = g_value_get_int(v);
            return true;
        case PROP_LENS_UNDISTORTION:
            s.lens_undistortion = g_value_get_boolean(v);
            return true;
        case PROP_SPATIAL_FILTER:
            s.spatial_filter = g_value_get_enum(v);
            return true;
        case PROP_TEMPORAL_AVERAGE:
            s.temporal_average = g_value_get_int(v);
            return true;
        case PROP_KALMAN:
            s.kalman = g_value_get_enum(v);
            return true;
        case PROP_KALMAN_GAIN:
            s.kalman_gain = g_value_get_double(v);
            return true;
        default:
            return false;
    }
}

bool get_setting(const Settings &s, guint id, GValue *v) {
    switch (id) {
        case PROP_CAMERA:
            g_value_set_string(v, s.camera.c_str());
            return true;
        case PROP_OUTPUT:
            g_value_set_enum(v, int(s.output));
            return true;
        case PROP_CALIB_DIR:
            g_value_set_string(v, s.calib_dir.c_str());
            return true;
        case PROP_SILENCE_TIMEOUT:
            g_value_set_uint(v, s.silence_ms);
            return true;
        case PROP_MODULATION_FREQUENCY:
            g_value_set_uint(v, s.modulation_khz);
            return true;
        case PROP_INTEGRATION_TIME:
            g_value_set_uint(v, s.integration_us);
            return true;
        case PROP_MIN_AMPLITUDE:
            g_value_set_int(v, s.min_amplitude);
            return true;
        case PROP_LENS_UNDISTORTION:
            g_value_set_boolean(v, s.lens_undistortion);
            return true;
        case PROP_SPATIAL_FILTER:
            g_value_set_enum(v, s.spatial_filter);
            return true;
        case PROP_TEMPORAL_AVERAGE:
            g_value_set_int(v, s.temporal_average);
            return true;
        case PROP_KALMAN:
            g_value_set_enum(v, s.kalman);
            return true;
        case PROP_KALMAN_GAIN:
            g_value_set_double(v, s.kalman_gain);
            return true;
        default:
            return false;
    }
}

bool applies_while_running(guint id) {
    return id != PROP_CAMERA && id != PROP_OUTPUT && id != PROP_CALIB_DIR;
}

}  // namespace ravik::gst

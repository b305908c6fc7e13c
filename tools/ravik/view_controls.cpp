#include "view_controls.h"

#include <cmath>
#include <vector>

#include "camera_info.h"
#include "ravik/ravik_epc_api.h"

namespace ravik::tool {

namespace {

constexpr int kChipAddress = 32;  // the EPC chip's bus address, as the library attaches it
constexpr uint32_t kFilterLens = 0;
constexpr uint32_t kFilterMinAmplitude = 4;
constexpr size_t kMaxNameInMessage = 40;

}  // namespace

// Types of the table's entries; ControlSetting is named in the header, so they are not local.
enum class Kind { toggle, integer, number };

using Apply = nlohmann::json (*)(ViewCamera &, const nlohmann::json &);
using Read = nlohmann::json (*)(ViewCamera &);

struct ControlSetting {
    const char *name;
    Kind kind;
    double min, max;
    bool epc_only;
    Apply apply;
    Read read;               // null: the value last applied stands (the library has no getter)
    nlohmann::json initial;  // in force before the first change, when there is no getter
    std::vector<const char *> choices;  // labels of the values min ... max, when they have names
};

namespace {

[[noreturn]] void refused(const std::string &what) {
    throw ControlError(502, "the camera refused " + what);
}

// ---- capture ---------------------------------------------------------------------------

nlohmann::json apply_capture(ViewCamera &cam, const nlohmann::json &v) {
    const bool on = v.get<bool>();
    if (cam.set_capturing(on) != on) refused(on ? "to start capturing" : "to stop capturing");
    return on;
}

nlohmann::json read_capture(ViewCamera &cam) {
    return cam.capturing();
}

// ---- integration time --------------------------------------------------------------------

nlohmann::json read_integration(ViewCamera &cam) {
    const auto p = read_param(cam.device(), RAVIK_PARAM_INTG_TIME);
    if (!p || p->param_val_len < 2) return nullptr;
    return p->param_val[0] | (p->param_val[1] << 8);
}

nlohmann::json apply_integration(ViewCamera &cam, const nlohmann::json &v) {
    const int us = v.get<int>();
    if (cam.is_epc()) {
        // The pipeline sends the time of the chip's imaging mode to the camera (gray mode 0
        // after open, distance mode 1) and keeps the distance time for its own thresholds.
        if (apiSetIntegrationTime3D(us, kChipAddress) != 0 || apiSetIntegrationTime2D(us) != 0)
            refused("integration time " + std::to_string(us) + " us");
    } else {
        ravik_param_item_t it{};
        it.param_id = RAVIK_PARAM_INTG_TIME;
        it.param_val_len = 2;
        it.param_val[0] = uint8_t(us & 0xFF);
        it.param_val[1] = uint8_t(us >> 8);
        if (!ravik_param_batch_set(cam.device(), &it, 1))
            refused("integration time " + std::to_string(us) + " us");
    }
    return read_integration(cam);
}

// ---- modulation frequency ----------------------------------------------------------------

std::vector<int> modulation_table() {
    const int16_t *f = apiGetModulationFrequencies();
    std::vector<int> khz;
    for (int i = 0; f && i < 6; ++i) khz.push_back(f[i]);
    return khz;
}

nlohmann::json read_modulation(ViewCamera &cam) {
    const auto t = read_epc_timing(cam.device());
    if (!t) return nullptr;
    const std::vector<int> table = modulation_table();
    cam.remember_setting("modulation_khz", t->modulation_khz);
    cam.remember_setting("modulation_table_khz", table);
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] == t->modulation_khz) return i;
    return nullptr;
}

nlohmann::json apply_modulation(ViewCamera &cam, const nlohmann::json &v) {
    const int index = v.get<int>();
    if (apiSetModulationFrequency(index, kChipAddress) != 0)
        refused("modulation frequency " + std::to_string(index));
    return read_modulation(cam);
}

// ---- driver filters ----------------------------------------------------------------------

nlohmann::json apply_min_amplitude(ViewCamera &cam, const nlohmann::json &v) {
    uint32_t a = v.get<uint32_t>();
    if (ravik_filter_enable(cam.device(), kFilterMinAmplitude, &a, sizeof a) != 1)
        refused("minimum amplitude " + std::to_string(a));
    return a;  // the pipeline applies it at the next decode (status shows it then)
}

nlohmann::json apply_lens(ViewCamera &cam, const nlohmann::json &v) {
    const bool on = v.get<bool>();
    const int r = on ? ravik_filter_enable(cam.device(), kFilterLens, nullptr, 0)
                     : ravik_filter_disable(cam.device(), kFilterLens);
    if (r != 1) refused("lens undistortion");
    return on;
}

// ---- pipeline filters --------------------------------------------------------------------

nlohmann::json apply_spatial(ViewCamera &, const nlohmann::json &v) {
    return apiSetImageProcessing(v.get<int>());
}

nlohmann::json apply_average(ViewCamera &, const nlohmann::json &v) {
    return apiSetImageAveraging(v.get<int>());
}

nlohmann::json apply_kalman(ViewCamera &, const nlohmann::json &v) {
    return apiEnableKalman(v.get<int>());
}

nlohmann::json apply_kalman_gain(ViewCamera &, const nlohmann::json &v) {
    const double k = v.get<double>();
    if (apiSetKalmanK(k) != 0) refused("Kalman gain");
    return k;
}

const std::vector<ControlSetting> &controls() {
    static const std::vector<ControlSetting> table = {
        {"capture", Kind::toggle, 0, 1, false, apply_capture, read_capture, nullptr, {}},
        {"integration_time_us",
         Kind::integer,
         1,
         4000,
         false,
         apply_integration,
         read_integration,
         nullptr,
         {}},
        {"modulation_index",
         Kind::integer,
         0,
         5,
         true,
         apply_modulation,
         read_modulation,
         nullptr,
         {}},
        {"min_amplitude", Kind::integer, 0, 4095, true, apply_min_amplitude, nullptr, 0, {}},
        {"lens_undistortion", Kind::toggle, 0, 1, true, apply_lens, nullptr, false, {}},
        {"spatial_filter",
         Kind::integer,
         0,
         2,
         true,
         apply_spatial,
         nullptr,
         0,
         {"off", "4 neighbours", "8 neighbours"}},
        {"temporal_average", Kind::integer, 1, 50, true, apply_average, nullptr, 1, {}},
        {"kalman",
         Kind::integer,
         0,
         3,
         true,
         apply_kalman,
         nullptr,
         0,
         {"off", "simple", "full", "adaptive gain"}},
        {"kalman_gain", Kind::number, 0.01, 1, true, apply_kalman_gain, nullptr, 0.1, {}},
    };
    return table;
}

std::string printable(const std::string &s) {
    std::string out;
    for (char c : s.substr(0, kMaxNameInMessage))
        out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? c : '?';
    if (s.size() > kMaxNameInMessage) out += "...";
    return out;
}

std::string bounds_text(const ControlSetting &s) {
    char b[96];
    if (s.kind == Kind::integer)
        std::snprintf(b, sizeof b, "an integer from %.0f to %.0f", s.min, s.max);
    else
        std::snprintf(b, sizeof b, "a number from %g to %g", s.min, s.max);
    return b;
}

void check_value(const ControlSetting &s, const nlohmann::json &v) {
    const std::string name = s.name;
    if (s.kind == Kind::toggle) {
        if (!v.is_boolean()) throw ControlError(400, name + " must be true or false");
        return;
    }
    const bool whole = v.is_number_integer() || v.is_number_unsigned();
    if (s.kind == Kind::integer ? !whole : !v.is_number())
        throw ControlError(400, name + " must be " + bounds_text(s));
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < s.min || d > s.max)
        throw ControlError(400, name + " must be " + bounds_text(s));
}

bool available(const ControlSetting &s, bool epc) {
    return epc || !s.epc_only;
}

}  // namespace

ControlRequest parse_control(const std::string &body) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw ControlError(400, "the body must be a JSON object {\"name\": ..., \"value\": ...}");
    for (const auto &item : j.items())
        if (item.key() != "name" && item.key() != "value")
            throw ControlError(400, "unknown field \"" + printable(item.key()) + "\"");
    if (!j.contains("name") || !j["name"].is_string())
        throw ControlError(400, "\"name\" must name a setting");
    if (!j.contains("value")) throw ControlError(400, "\"value\" is missing");
    const std::string name = j["name"].get<std::string>();
    for (const auto &s : controls()) {
        if (name != s.name) continue;
        check_value(s, j["value"]);
        return {&s, j["value"]};
    }
    throw ControlError(400, "no setting named \"" + printable(name) + "\"");
}

nlohmann::json apply_control(ViewCamera &cam, const ControlRequest &req) {
    const ControlSetting &s = *req.setting;
    if (!available(s, cam.is_epc()))
        throw ControlError(409, std::string(s.name) + " is not available on this camera");
    const nlohmann::json accepted = s.apply(cam, req.value);
    cam.remember_setting(s.name, accepted);
    return {{"name", s.name}, {"accepted", accepted}};
}

void refresh_controls(ViewCamera &cam) {
    for (const auto &s : controls()) {
        if (!available(s, cam.is_epc())) continue;
        if (s.read)
            cam.remember_setting(s.name, s.read(cam));
        else if (cam.setting(s.name).is_null())
            cam.remember_setting(s.name, s.initial);
    }
}

nlohmann::json describe_controls(bool epc) {
    nlohmann::json out = nlohmann::json::array();
    static const char *const kinds[] = {"toggle", "integer", "number"};
    for (const auto &s : controls()) {
        nlohmann::json d = {{"name", s.name},
                            {"kind", kinds[int(s.kind)]},
                            {"min", s.min},
                            {"max", s.max},
                            {"available", available(s, epc)}};
        if (!s.choices.empty()) d["choices"] = s.choices;
        out.push_back(d);
    }
    return out;
}

}  // namespace ravik::tool

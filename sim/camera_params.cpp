// Camera parameters: 20-byte items (id, length, 18 value bytes).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

// Keeps the parameter values by id and serves the set and get commands. A set checks the whole
// payload before it changes anything, while a get takes two transfers: a write names the ids and
// the following read uses that request up. The device mode and the calibration info are answered
// from live state instead of the stored map. Values longer than an item can hold are cut when the
// map is filled.
std::vector<uint8_t> text_value(const std::string &s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    if (v.size() > kParamValueMax) v.resize(kParamValueMax);
    return v;
}

constexpr size_t kMaxItemsPerRead = 3;

}  // namespace

std::vector<uint8_t> serial_number(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "SN%05d", n);
    return std::vector<uint8_t>(b, b + std::strlen(b));
}

void Camera::State::init_params() {
    params[kParamDevMode] = {kDevModeNormal};
    params[kParamVendor] = text_value(cfg.vendor);
    params[kParamProduct] = text_value(cfg.product);
    std::vector<uint8_t> serial = cfg.serial;
    if (serial.empty()) serial = serial_number(1);
    if (serial.size() > kParamValueMax) serial.resize(kParamValueMax);
    params[kParamSerial] = serial;

    ChipInfo ci;
    if (cfg.chip_info) {
        ci = *cfg.chip_info;
    } else if (chip == ChipKind::epc660) {
        ci = {3, 101, 7};
    } else if (chip == ChipKind::epc635) {
        ci = {5, 102, 8};
    }
    std::vector<uint8_t> info(6);
    put16(&info[0], ci.part_version);
    put16(&info[2], ci.chip_id);
    put16(&info[4], ci.wafer_id);
    params[kParamChipInfo] = info;

    if (chip != ChipKind::opt8241) {
        params[kParamFrameMode] = {0};
        std::vector<uint8_t> it(2);
        put16(&it[0], 500);
        params[kParamIntgTime] = it;
    }
    // Four temperature readings, degrees Celsius in hundredths.
    std::vector<uint8_t> t(8);
    for (int i = 0; i < 4; ++i) put16(&t[2 * i], uint16_t(int16_t(3000 + 10 * i)));
    params[kParamTemperature] = t;
}

std::vector<uint8_t> Camera::State::param_value(uint8_t id) const {
    if (id == kParamDevMode) return {mode};
    if (id == kParamCalibInfo) {
        std::vector<uint8_t> v(17, 0);
        const auto &pkg = package();
        if (pkg.size() >= 17) {
            std::copy(pkg.begin(), pkg.begin() + 17, v.begin());
            v[0] = (pkg[0] != 0 && !faults.calib_invalid.load()) ? 1 : 0;
            v[2] = 0;
        }
        if (int64_t size = faults.calib_size_override.load(); size >= 0)
            put32(&v[7], uint32_t(size));
        return v;
    }
    auto it = params.find(id);
    if (it == params.end()) return {};
    return it->second;
}

CmdResult Camera::State::param_set(const uint8_t *p, size_t n) {
    if (n == 0 || n % kParamItemLen != 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "parameter set: %u bytes, not whole items", unsigned(n));
        return cmd_fail(buf);
    }
    const size_t items = n / kParamItemLen;
    // First pass, checks only: a bad third item must not leave the first two applied.
    for (size_t i = 0; i < items; ++i) {
        const uint8_t *it = p + i * kParamItemLen;
        char buf[80];
        if (it[1] > kParamValueMax) {
            std::snprintf(buf, sizeof buf, "parameter %u: value length %u above 18", it[0], it[1]);
            return cmd_fail(buf);
        }
        if (it[0] == kParamDevMode) {
            if (it[1] < 1) return cmd_fail("device mode: no value");
            if (it[2] == kDevModeDataUp && faults.refuse_data_mode.load())
                return cmd_fail("data upload mode not available");
            if (it[2] == kDevModeNormal && faults.refuse_normal_mode.load())
                return cmd_fail("normal mode not available");
        }
    }
    for (size_t i = 0; i < items; ++i) {
        const uint8_t *it = p + i * kParamItemLen;
        if (it[0] == kParamDevMode) {
            // Setting the current mode again keeps a running capture; a real change stops it.
            if (mode != it[2] && capturing) stop_capture();
            mode = it[2];
        }
        if (it[0] == kParamCalibInfo) continue;  // derived from the stored package
        params[it[0]].assign(it + 2, it + 2 + it[1]);
    }
    return {};
}

// The old request is dropped first, so a rejected one cannot be followed by a read of earlier ids.
// Just the id byte of each item is used.
CmdResult Camera::State::param_request_ids(const uint8_t *p, size_t n) {
    param_request_valid = false;
    if (n == 0 || n % kParamItemLen != 0) return cmd_fail("parameter get: not whole items");
    const size_t items = n / kParamItemLen;
    if (items > kMaxItemsPerRead) return cmd_fail("parameter get: at most 3 items");
    param_request.clear();
    for (size_t i = 0; i < items; ++i) param_request.push_back(p[i * kParamItemLen]);
    param_request_valid = true;
    return {};
}

// The length is ignored because control() pads or cuts the reply to it.
CmdResult Camera::State::param_read(uint16_t wlen) {
    (void)wlen;
    if (!param_request_valid) return cmd_fail("parameter get: no request");
    CmdResult r;
    r.data.assign(param_request.size() * kParamItemLen, 0);
    for (size_t i = 0; i < param_request.size(); ++i) {
        uint8_t *it = &r.data[i * kParamItemLen];
        const auto v = param_value(param_request[i]);
        it[0] = param_request[i];
        it[1] = uint8_t(std::min(v.size(), kParamValueMax));
        std::copy(v.begin(), v.begin() + it[1], it + 2);
        // Counts items, not reads: a value of 2 marks the first two items of a three-item read.
        // The value bytes are already copied, so the length byte alone goes wrong.
        if (faults.param_len_over_18.load() > 0) {
            faults.param_len_over_18.fetch_sub(1);
            it[1] = kParamValueMax + 1;
        }
    }
    param_request_valid = false;
    return r;
}

}  // namespace ravik::sim

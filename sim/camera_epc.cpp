// EPC660 / EPC635 sensor model: four DCS planes in the chip's readout order, the sensor's
// phase response (delay, per-pixel offsets, temperature drift) and the calibration package
// that undoes it.
//
// Phase units: 30000 per modulation period; at 12 MHz the period spans 12.5 m. A pixel at
// distance d has the phase code C = d / 12.5 m x 30000. The sensor adds its delay, the pixel's
// offset and the drift; the DCS samples then carry the angle theta = (raw - 15000) / 30000 x
// 2 pi (the calculation turns the arctangent by half a period):
//   DCS0 = b - a cos theta, DCS2 = b + a cos theta, DCS1 = b - a sin theta, DCS3 = b + a sin theta
// so that DCS2 - DCS0 and DCS3 - DCS1 give the angle and half their norm is the amplitude a.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeriod = 30000.0;
constexpr double kEpcRangeM = 12.5;
constexpr double kHalfC = 149896229.0;  // m/s
constexpr double kModKHz = 12000.0;

// The library's integer ranges at 12 MHz.
double range_mm() {
    return std::trunc(kHalfC / kModKHz);
}
double range_cm() {
    return std::trunc(kHalfC / (10.0 * kModKHz));
}

}  // namespace

int Camera::State::epc_w() const {
    if (cfg.epc.width > 0) return cfg.epc.width;
    return chip == ChipKind::epc635 ? 160 : 320;
}

int Camera::State::epc_h() const {
    if (cfg.epc.height > 0) return cfg.epc.height;
    return chip == ChipKind::epc635 ? 60 : 240;
}

double Camera::State::epc_drift_per_unit() const {
    double coef = cfg.epc.temp_coef_mm;
    if (coef == 0) coef = chip == ChipKind::epc635 ? 1.56131 : 1.7;
    return coef * kPeriod / range_mm();
}

void Camera::State::init_epc() {
    if (chip == ChipKind::opt8241) return;
    const int w = epc_w(), h = epc_h();
    pixel_offsets.assign(size_t(w) * size_t(h), 0.0f);
    // Keep the calibrated span clear of the phase wrap.
    const double spread = std::clamp(cfg.epc.pixel_offset_spread, 0.0, 1500.0);
    if (spread > 0) {
        std::mt19937 g(cfg.epc.pixel_seed);
        std::uniform_real_distribution<double> u(-spread, spread);
        for (auto &o : pixel_offsets) o = float(u(g));
    }
    std::vector<uint8_t> t(8);
    for (int i = 0; i < 4; ++i) put16(&t[2 * i], uint16_t(cfg.epc.temperature));
    params[kParamTemperature] = t;
    calib_lazy = calib_pkg.empty() && cfg.epc.calibration;
}

const std::vector<uint8_t> &Camera::State::package() const {
    if (calib_lazy) {
        calib_lazy = false;
        calib_pkg = epc_calibration_package();
    }
    return calib_pkg;
}

std::string Camera::State::epc_file(const char *kind) const {
    const auto ci = param_value(kParamChipInfo);
    const unsigned chip_id = ci.size() >= 4 ? get16(&ci[2]) : 0;
    const unsigned wafer_id = ci.size() >= 6 ? get16(&ci[4]) : 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s_%s_W%03u_C%03u_10.bin",
                  chip == ChipKind::epc635 ? "epc635" : "epc660", kind, wafer_id, chip_id);
    return buf;
}

// Distance images k = 0 .. n-1 at the codes S x k + trunc(B) that the library's DRNU
// correction maps them to, as the sensor reports them at the calibration temperature.
std::vector<uint8_t> Camera::State::epc_calibration_package() const {
    const int w = epc_w(), h = epc_h();
    const int n = std::clamp(cfg.epc.calib_images, 2, 50);
    const double step = cfg.epc.calib_step_mm;
    const double S = step * kPeriod / range_mm();
    const double B = std::trunc(885000.0 / range_cm());
    const size_t px = size_t(w) * size_t(h);
    std::vector<uint8_t> file(16 + px * size_t(n) * 2);
    uint64_t sum0 = 0;
    for (int k = 0; k < n; ++k) {
        for (size_t c = 0; c < px; ++c) {
            double raw = S * k + B + cfg.epc.sensor_delay + pixel_offsets[c];
            raw = std::fmod(raw, kPeriod);
            if (raw < 0) raw += kPeriod;
            const uint16_t v = uint16_t(std::lround(raw));
            put16(&file[16 + (size_t(k) * px + c) * 2], v);
            if (k == 0) sum0 += v;
        }
    }
    put32(&file[0], uint32_t(int32_t(sum0 / px)));
    put32(&file[4], uint32_t(int32_t(cfg.epc.calib_temperature)));
    std::memcpy(&file[8], &step, sizeof step);
    const std::string note = "virtual camera calibration\n";
    return make_calibration_package(
        make_zip({{"calib_and_param.bin", std::move(file)},
                  {"info.txt", std::vector<uint8_t>(note.begin(), note.end())}}),
        1);
}

void Camera::State::render_epc(std::vector<uint8_t> &out, bool noisy) {
    const int w = epc_w(), h = epc_h();
    const size_t plane = size_t(w) * size_t(h);
    const bool two_halves = chip == ChipKind::epc660;
    const bool gray_only = default_format() == 0;
    const bool shifted = chip == ChipKind::epc635;  // 16-bit samples, 12 bits on top
    const int hdr_temp =
        (stream.sensor_words == std::array<uint16_t, 4>{0, 0, 0, 0})
            ? cfg.epc.temperature
            : (chip == ChipKind::epc660
                   ? (int16_t(stream.sensor_words[0]) + int16_t(stream.sensor_words[1]) +
                      int16_t(stream.sensor_words[2]) + int16_t(stream.sensor_words[3])) /
                         4
                   : int16_t(stream.sensor_words[0]));
    const double drift = epc_drift_per_unit() * double(hdr_temp - cfg.epc.calib_temperature);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double base = 2048.0 + std::clamp(scene.ambient, 0.0, 1.0) * 1024.0;

    auto put_sample = [&](size_t idx, double v) {
        long s = std::lround(v);
        s = std::clamp<long>(s, 0, 4095);
        if (shifted) s <<= 4;
        put16(&out[idx * 2], uint16_t(s));
    };
    // Readout order: line y holds image row h/2-1-y then row h/2+y (two halves), or row h-1-y.
    const int lines = two_halves ? h / 2 : h;
    size_t src = 0;
    for (int y = 0; y < lines; ++y) {
        for (int half = 0; half < (two_halves ? 2 : 1); ++half) {
            const int row = two_halves ? (half == 0 ? h / 2 - 1 - y : h / 2 + y) : h - 1 - y;
            for (int x = 0; x < w; ++x, ++src) {
                double d = scene.distance ? scene.distance(x, row, w, h) : 1.5;
                double a = scene.reflectivity ? scene.reflectivity(x, row, w, h) : 0.5;
                if (noisy && scene.distance_noise_m > 0) d += scene.distance_noise_m * gauss(rng);
                if (noisy && scene.amplitude_noise > 0) a += scene.amplitude_noise * gauss(rng);
                const double amp = std::clamp(a, 0.0, 1.0) * cfg.epc.amplitude_full;
                const double raw = d / kEpcRangeM * kPeriod + cfg.epc.sensor_delay +
                                   pixel_offsets[size_t(row) * size_t(w) + size_t(x)] + drift;
                const double theta = (raw - 15000.0) / kPeriod * 2.0 * kPi;
                if (gray_only) {
                    // Two samples against mid-scale carry the amplitude.
                    put_sample(src, 2048.0 - amp * std::cos(theta));
                    put_sample(plane + src, 2048.0 - amp * std::sin(theta));
                    put_sample(2 * plane + src, 2048.0);
                    put_sample(3 * plane + src, 2048.0);
                } else {
                    put_sample(src, base - amp * std::cos(theta));
                    put_sample(plane + src, base - amp * std::sin(theta));
                    put_sample(2 * plane + src, base + amp * std::cos(theta));
                    put_sample(3 * plane + src, base + amp * std::sin(theta));
                }
            }
        }
    }
}

}  // namespace ravik::sim

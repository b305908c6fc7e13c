// EPC660 / EPC635 sensor model: the DCS samples of each pixel in the chip's readout order, from
// the sensor's phase response (camera.h, EpcModel), and the factory calibration that measures it.
//
// DCS sample k (k = 0 ... 3, the four phase steps of a quarter period) of a pixel with phase
// angle phi, amplitude a and background b is b + a cos(phi - k pi / 2). Gray-only frames carry
// the first two samples against mid-scale.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeriod = 30000.0;   // phase units per modulation period
constexpr double kC = 299792458.0;    // m/s
constexpr double kSysClockHz = 96e6;  // the chip's system clock (PLL registers 129/130)
constexpr double kCalFrequencyHz = 12e6;
constexpr double kCal24FrequencyHz = 24e6;  // the second calibrated frequency
constexpr double kCalBoxM = 0.295;          // wall of the calibration box
constexpr double kMidScale = 2048.0;
constexpr double kAdcMax = 4095.0;

// Unambiguous range of a modulation frequency, in metres.
double range_m(double f_hz) {
    return kC / (2.0 * f_hz);
}

// A delay given in phase units at 12 MHz, as phase units at f.
double delay_at(double phase_at_12mhz, double f_hz) {
    return phase_at_12mhz * f_hz / kCalFrequencyHz;
}

double wrap_phase(double p) {
    p = std::fmod(p, kPeriod);
    return p < 0 ? p + kPeriod : p;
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

double Camera::State::epc_modulation_hz() const {
    // Modulation clock: the system clock over 4 x (divider register 133 + 1).
    return kSysClockHz / (4.0 * (double(chip_regs[133] & 0xFF) + 1.0));
}

double Camera::State::epc_range_m() const {
    return range_m(epc_modulation_hz());
}

double Camera::State::epc_drift_mm() const {
    if (cfg.epc.temp_coef_mm != 0) return cfg.epc.temp_coef_mm;
    return chip == ChipKind::epc635 ? 1.56131 : 1.7;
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
    // Built now rather than on the first calibration query: under a sanitizer the archive takes
    // longer to build than the host waits for a command's reply.
    if (calib_pkg.empty() && cfg.epc.calibration) {
        calib_pkg = epc_calibration_package();
        calib_auto = true;
    }
}

const std::vector<uint8_t> &Camera::State::package() const {
    return calib_pkg;
}

// The library's names: "_10" for the 12 MHz set (1), "_20" for the 24 MHz set (0).
std::string Camera::State::epc_file(const char *kind, int set) const {
    const auto ci = param_value(kParamChipInfo);
    const unsigned chip_id = ci.size() >= 4 ? get16(&ci[2]) : 0;
    const unsigned wafer_id = ci.size() >= 6 ? get16(&ci[4]) : 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s_%s_W%03u_C%03u_%s.bin",
                  chip == ChipKind::epc635 ? "epc635" : "epc660", kind, wafer_id, chip_id,
                  set != 0 ? "10" : "20");
    return buf;
}

EpcPhaseModel Camera::State::epc_phase_model(double temperature, double f_hz) const {
    EpcPhaseModel m;
    const double range = range_m(f_hz);
    const double drift_m = epc_drift_mm() / 1000.0 * (temperature - cfg.epc.calib_temperature);
    m.per_metre = kPeriod / range;
    m.delay = delay_at(cfg.epc.sensor_delay, f_hz) + drift_m / range * kPeriod;
    m.per_offset = f_hz / kCalFrequencyHz;
    return m;
}

std::vector<uint8_t> Camera::State::epc_calibration_package() const {
    return make_calibration_package(make_zip(epc_calibration_entries()), 1);
}

// One set of the factory's calibration at modulation frequency f: the 16-byte parameter record
// (mean of image 0, calibration temperature, step) followed by the distance images, the sensor's
// own phase at the calibration box plus k delay steps, at the calibration temperature, averaged
// free of noise.
std::vector<uint8_t> Camera::State::epc_calibration_set(double f_hz, double step_mm) const {
    const int w = epc_w(), h = epc_h();
    const int n = std::clamp(cfg.epc.calib_images, 2, 50);
    const size_t px = size_t(w) * size_t(h);
    std::vector<uint8_t> file(16 + px * size_t(n) * 2);
    uint64_t sum0 = 0;
    const EpcPhaseModel model = epc_phase_model(cfg.epc.calib_temperature, f_hz);
    for (int k = 0; k < n; ++k) {
        const double d = kCalBoxM + k * step_mm / 1000.0;
        for (size_t c = 0; c < px; ++c) {
            const double raw = wrap_phase(model.phase(d, pixel_offsets[c]));
            const uint16_t v = uint16_t(std::lround(raw) % 30000);
            put16(&file[16 + (size_t(k) * px + c) * 2], v);
            if (k == 0) sum0 += v;
        }
    }
    put32(&file[0], uint32_t(int32_t(sum0 / px)));
    put32(&file[4], uint32_t(int32_t(cfg.epc.calib_temperature)));
    std::memcpy(&file[8], &step_mm, sizeof step_mm);
    return file;
}

// The 12 MHz set as "calib_and_param.bin" and, with calib_24mhz, the 24 MHz set as the files
// the library reads for it: the archive is unpacked whole into the calibration folder.
std::vector<ZipEntry> Camera::State::epc_calibration_entries() const {
    const std::string note = "virtual camera calibration\n";
    // Deflated as a factory archive would be: the package crosses the bus in a fraction of
    // its 4.6 MB per set.
    std::vector<ZipEntry> entries = {
        {"calib_and_param.bin", epc_calibration_set(kCalFrequencyHz, cfg.epc.calib_step_mm), true},
        {"info.txt", std::vector<uint8_t>(note.begin(), note.end())}};
    if (!cfg.epc.calib_24mhz) return entries;
    std::vector<uint8_t> set0 = epc_calibration_set(kCal24FrequencyHz, cfg.epc.calib_step_24mhz_mm);
    entries.push_back({epc_file("drnu_param", 0), {set0.begin(), set0.begin() + 16}});
    entries.push_back({epc_file("images_drnu", 0), {set0.begin() + 16, set0.end()}, true});
    return entries;
}

void Camera::State::render_epc(std::vector<uint8_t> &out, bool noisy) {
    const int w = epc_w(), h = epc_h();
    const size_t plane = size_t(w) * size_t(h);
    const bool two_halves = chip == ChipKind::epc660;
    const int planes = epc_planes();
    const bool gray_only = planes == 2;
    const bool shifted = chip == ChipKind::epc635;  // 16-bit samples, 12 bits on top
    const EpcPhaseModel model = epc_phase_model(cfg.epc.temperature, epc_modulation_hz());
    std::normal_distribution<double> gauss(0.0, 1.0);
    // Background light lifts every sample alike (gray-only frames are taken against mid-scale).
    const double base =
        kMidScale + (gray_only ? 0.0 : std::clamp(scene.ambient, 0.0, 1.0) * 1024.0);

    auto put_sample = [&](size_t idx, double v) {
        long s = std::lround(std::clamp(v, 0.0, kAdcMax));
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
                const double amp = std::max(a, 0.0) * cfg.epc.amplitude_full;
                const size_t pixel = size_t(row) * size_t(w) + size_t(x);
                const double phi = model.phase(d, pixel_offsets[pixel]) / kPeriod * 2.0 * kPi;
                // cos(phi - k pi / 2) for k = 0 ... 3: cos, sin, -cos, -sin.
                const double c = amp * std::cos(phi), s = amp * std::sin(phi);
                const double v[4] = {base + c, base + s, base - c, base - s};
                for (int k = 0; k < planes; ++k) put_sample(size_t(k) * plane + src, v[k]);
            }
        }
    }
}

}  // namespace ravik::sim

// EPC sensor model: frames decoded with an independent implementation of the host's
// calculation (readout order, 4-DCS sine phase, default offset, distance-image DRNU with
// temperature compensation) give back the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <zlib.h>

#include "sim_host.h"

using namespace simtest;

namespace {

// Half the speed of light in metres per second, since light covers the distance twice.
constexpr double kHalfC = 149896229.0;

struct Decoder {
    uint16_t lut[4096];
    Decoder() {
        // 4774.648 is 30000 / (2 * pi), so a full circle is 30000 codes; the last entry is 45
        // degrees, or 3750.
        for (int i = 0; i < 4096; ++i)
            lut[i] = uint16_t(std::lround(std::atan2(i, 4095) * 4774.648292756860428));
    }
    // Folds the vector by half, quarter and eighth turns until 0 <= a < b, adding the turns to o,
    // which keeps the table index below 4096. For y = 3, x = 1: a >= b gives o = 3750, a = 2, b =
    // 4, index 2048 and entry 2214, so 5964 codes, about 71.6 degrees.
    int atan2_lut(int y, int x) const {
        if (y == 0) return x < 0 ? 15000 : 0;
        int a = y, b = x, o = 0;
        if (y < 0) {
            a = -a;
            b = -b;
            o = 15000;
            if (b <= 0) {
                const int t = a;
                a = -b;
                b = t;
                o = 22500;
            }
        } else if (x <= 0) {
            a = -x;
            b = y;
            o = 7500;
        }
        if (a >= b) {
            o += 3750;
            const int na = a - b, nb = a + b;
            a = na;
            b = nb;
        }
        return o + lut[a * 4096 / b];
    }
    // Raw distance code and amplitude of image pixel (x, row) of a 4-DCS frame.
    void pixel(const std::vector<uint8_t> &f, int w, int h, bool two_halves, bool epc635, int x,
               int row, int *code, int *amp) const {
        int line, off;
        // In the two-halves layout the readout starts at the middle and works outwards, with an
        // upper row and its mirror row sharing one line of 2 * w samples. Otherwise the bottom row
        // comes first.
        if (two_halves) {
            if (row < h / 2) {
                line = h / 2 - 1 - row;
                off = 0;
            } else {
                line = row - h / 2;
                off = w;
            }
        } else {
            line = h - 1 - row;
            off = 0;
        }
        const size_t src = size_t(line) * size_t(two_halves ? 2 * w : w) + size_t(off + x);
        const size_t plane = size_t(w) * size_t(h);
        int d[4];
        for (int k = 0; k < 4; ++k) {
            const size_t i = (k * plane + src) * 2;
            d[k] = f[i] | f[i + 1] << 8;
            if (!epc635) d[k] &= 0xFFF;
        }
        // The differences cancel the level common to the samples. The amplitude is half the vector
        // length, and adding 315000 = 10 * 30000 + 15000 turns the angle by half a circle.
        int arg1 = d[3] - d[1], arg2 = d[2] - d[0];
        if (epc635) {
            arg1 >>= 4;
            arg2 >>= 4;
        }
        *amp = int(std::sqrt(double(arg1) * arg1 + double(arg2) * arg2) / 2);
        *code = (atan2_lut(arg1, arg2) + 315000) % 30000;
    }
};

// The modulation period spans c / 2f: 12.49 m at 12 MHz.
double to_m(int code) {
    return code * (kHalfC / 12e6) / 30000.0;
}
int wrap(int v) {
    return ((v % 30000) + 30000) % 30000;
}

TEST(CameraEpc, FrameLayoutAndUncalibratedDistance) {
    Camera cam({.product = "RVK-E1-0001"});
    cam.set_scene(Scene::ramp(0.6, 9.0, 0.5));
    auto f = cam.render_frame(0);
    // 320 * 240 pixels, four planes, two bytes a sample.
    ASSERT_EQ(f.size(), 614400u);
    Decoder dec;
    double worst = 0;
    for (int row : {0, 60, 119, 120, 200, 239})
        for (int x : {0, 77, 160, 319}) {
            int code, amp;
            dec.pixel(f, 320, 240, true, false, x, row, &code, &amp);
            const double d = to_m(wrap(code - 6600));
            worst = std::max(worst, std::fabs(d - cam.expected_distance(x, row)));
            EXPECT_NEAR(amp, 1000, 2);
        }
    EXPECT_LT(worst, 0.004);
    // Sample 0 of plane 0 is image row 119, sample 320 row 120, sample 640 row 118.
    Camera probe({.product = "RVK-E1-0001"});
    Scene s;
    s.distance = [](int, int, int, int) { return 1.0; };
    s.reflectivity = [](int, int y, int, int) { return y == 119 ? 0.9 : (y == 120 ? 0.6 : 0.3); };
    probe.set_scene(s);
    f = probe.render_frame(0);
    // Reads samples by stream position, bypassing the row mapping in Decoder, so a matching
    // mistake in both cannot hide. The amplitude comes out as 2000 times the reflectivity.
    auto amp_at = [&](size_t sample) {
        const size_t p = 76800;
        const int d0 = f[2 * sample] | f[2 * sample + 1] << 8;
        const int d2 = f[2 * (2 * p + sample)] | f[2 * (2 * p + sample) + 1] << 8;
        const int d1 = f[2 * (p + sample)] | f[2 * (p + sample) + 1] << 8;
        const int d3 = f[2 * (3 * p + sample)] | f[2 * (3 * p + sample) + 1] << 8;
        return std::sqrt(double(d2 - d0) * (d2 - d0) + double(d3 - d1) * (d3 - d1)) / 2;
    };
    EXPECT_NEAR(amp_at(0), 1800, 2);
    EXPECT_NEAR(amp_at(320), 1200, 2);
    EXPECT_NEAR(amp_at(640), 600, 2);
}

TEST(CameraEpc, Epc635SamplesCarryTwelveBitsOnTop) {
    Camera cam({.product = "RVK-E1-0001", .chip = ChipKind::epc635});
    cam.set_scene(Scene::plane(2.0, 0.5));
    auto f = cam.render_frame(0);
    ASSERT_EQ(f.size(), 76800u);
    for (size_t i = 0; i < f.size(); i += 2) ASSERT_EQ(f[i] & 0x0F, 0) << i;
    Decoder dec;
    int code, amp;
    dec.pixel(f, 160, 60, false, true, 10, 59, &code, &amp);
    EXPECT_NEAR(to_m(wrap(code - 6600)), 2.0, 0.005);
}

TEST(CameraEpc, WarmChipReadsFartherByItsDrift) {
    CameraConfig cfg;
    cfg.product = "RVK-E1-0001";
    cfg.epc.temperature = 371;  // 10 units above the calibration's 361: 17 mm farther
    Camera cam(cfg);
    cam.set_scene(Scene::plane(2.0, 0.9));
    const auto f = cam.render_frame(0);
    Decoder dec;
    for (int x : {0, 100, 319}) {
        int code, amp;
        dec.pixel(f, 320, 240, true, false, x, 17, &code, &amp);
        EXPECT_NEAR(to_m(wrap(code - 6600)), 2.017, 0.001) << x;
    }
}

TEST(CameraEpc, PhaseFollowsTheModulationClock) {
    Camera cam({.product = "RVK-E1-0001"});
    cam.set_scene(Scene::plane(2.0, 0.9));
    cam.set_reg(1, 133, 3);  // divider 4: 6 MHz, a period of 24.98 m; the delay halves in phase
    const auto f = cam.render_frame(0);
    Decoder dec;
    int code, amp;
    dec.pixel(f, 320, 240, true, false, 160, 120, &code, &amp);
    EXPECT_NEAR(wrap(code - 3300) * (kHalfC / 6e6) / 30000.0, 2.0, 0.002);
    EXPECT_NEAR(cam.expected_distance(0, 0), 2.0, 1e-12);
    cam.set_scene(Scene::plane(20.0));
    EXPECT_NEAR(cam.expected_distance(0, 0), 20.0, 1e-12);  // inside the longer range
}

struct Calibration {
    int32_t offset = 0, temp = 0;
    double step = 0;
    std::vector<uint16_t> images;  // n x h x w
};

// Entry data of a local header at p: stored, or deflated (raw deflate of ZIP method 8).
std::vector<uint8_t> entry_data(const std::vector<uint8_t> &pkg, size_t p, size_t data) {
    auto le32 = [&](size_t at) {
        return pkg[at] | pkg[at + 1] << 8 | pkg[at + 2] << 16 | uint32_t(pkg[at + 3]) << 24;
    };
    const uint16_t method = uint16_t(pkg[p + 8] | pkg[p + 9] << 8);
    const uint32_t packed = le32(p + 18), size = le32(p + 22);
    if (method == 0) return {pkg.begin() + long(data), pkg.begin() + long(data + packed)};
    std::vector<uint8_t> out(size);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef *>(&pkg[data]);
    zs.avail_in = packed;
    zs.next_out = out.data();
    zs.avail_out = size;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Pulls calib_and_param.bin out of the archive behind the 17-byte package header.
Calibration unpack(const std::vector<uint8_t> &pkg) {
    Calibration c;
    EXPECT_EQ(pkg[2], 1);
    const size_t zip = 17;
    size_t p = zip;
    while (p + 30 <= pkg.size() && pkg[p] == 0x50 && pkg[p + 1] == 0x4B && pkg[p + 2] == 3) {
        const uint32_t n =
            pkg[p + 18] | pkg[p + 19] << 8 | pkg[p + 20] << 16 | uint32_t(pkg[p + 21]) << 24;
        const uint16_t nl = uint16_t(pkg[p + 26] | pkg[p + 27] << 8);
        const uint16_t xl = uint16_t(pkg[p + 28] | pkg[p + 29] << 8);
        const std::string name(pkg.begin() + long(p + 30), pkg.begin() + long(p + 30 + nl));
        const size_t data = p + 30 + nl + xl;
        if (name == "calib_and_param.bin") {
            const std::vector<uint8_t> file = entry_data(pkg, p, data);
            std::memcpy(&c.offset, &file[0], 4);
            std::memcpy(&c.temp, &file[4], 4);
            std::memcpy(&c.step, &file[8], 8);
            c.images.resize((file.size() - 16) / 2);
            std::memcpy(c.images.data(), &file[16], file.size() - 16);
        }
        p = data + n;
    }
    return c;
}

// DRNU mode 2 with temperature compensation and the box offset, as the host applies them.
int correct(const Calibration &cal, int n, size_t px, size_t c, int v_raw, int temp, double coef) {
    const double r_mm = std::trunc(kHalfC / 12000.0), r_cm = std::trunc(kHalfC / 120000.0);
    // Both are converted from millimetres to codes: with r_mm = 12491, a step of 298.2 mm is about
    // 716.2 codes and 1.7 mm per unit about 4.08. Forty units of warming therefore subtract about
    // 163 codes.
    const double S = cal.step * 30000 / r_mm, K = coef * 30000 / r_mm;
    double v = v_raw - (temp - cal.temp) * K;
    int lo = 65535, hi = 0;
    for (int k = 0; k < n; ++k) {
        lo = std::min<int>(lo, cal.images[k * px + c]);
        hi = std::max<int>(hi, cal.images[k * px + c]);
    }
    // The pixel's own lowest and highest values across the images bound what can be looked up.
    // Outside them the result lies above the 30000 range, so it cannot be mistaken for a distance.
    if (v <= lo) return 65300;
    if (v >= hi) return 65500;
    // The first guess assumes evenly spaced images; the loop then walks one image at a time
    // towards the pair that encloses v.
    int k = int((v - lo) * n / (hi - lo));
    const int k0 = k;
    for (;;) {
        // k + 1 is read below, so k must stop at n - 2. Leaving that range or straying more than
        // 29 steps returns the code without the table correction.
        if (k < 0 || k > n - 2 || k < k0 - 29 || k > k0 + 29) return int(std::lround(v));
        const double m0 = cal.images[k * px + c], m1 = cal.images[(k + 1) * px + c];
        if (m0 <= v && v < m1) {
            const double r = m0 == m1 ? S * k : S * k + S * (v - m0) / (m1 - m0);
            // The box offset 885000 / 1249 truncates to 708 codes; wrap folds the sum back below
            // 30000.
            return wrap(int(std::lround(r)) + int(std::trunc(885000.0 / r_cm)));
        }
        k += v < m0 ? -1 : 1;
    }
}

TEST(CameraEpc, CalibrationUndoesPixelOffsetsAndDrift) {
    CameraConfig cfg;
    cfg.product = "RVK-E1-0001";
    cfg.epc.pixel_offset_spread = 300;  // 12 cm of non-uniformity
    cfg.epc.temperature = 401;          // 40 units warmer than at calibration
    Camera cam(cfg);
    cam.set_scene(Scene::ramp(0.5, 8.0, 0.6));
    auto pkg = cam.param(kParamCalibInfo);
    ASSERT_TRUE(pkg && (*pkg)[0] == 1);
    Host h{cam};
    ASSERT_TRUE(h.param_set(kParamDevMode, {kDevModeDataUp}));
    ASSERT_TRUE(h.cap_start());
    auto stream = h.pull(12000000);  // both frequency sets
    auto parsed = parse(stream);
    std::vector<uint8_t> package;
    for (auto &p : parsed.payloads) package.insert(package.end(), p.data.begin(), p.data.end());
    ASSERT_EQ(package.size(), parsed.payloads.at(0).h.frame_size);
    const Calibration cal = unpack(package);
    ASSERT_EQ(cal.images.size(), 30u * 76800);
    EXPECT_EQ(cal.temp, 361);
    EXPECT_DOUBLE_EQ(cal.step, 298.2);
    EXPECT_EQ(cam.epc_image_file(), "epc660_images_drnu_W007_C101_10.bin");
    EXPECT_EQ(cam.epc_param_file(), "epc660_drnu_param_W007_C101_10.bin");

    ASSERT_TRUE(h.param_set(kParamDevMode, {0}));
    auto f = cam.render_frame(0);
    Decoder dec;
    double worst_raw = 0, worst = 0;
    for (int row : {3, 100, 119, 120, 180, 236})
        for (int x : {1, 50, 170, 318}) {
            int code, amp;
            dec.pixel(f, 320, 240, true, false, x, row, &code, &amp);
            const double truth = cam.expected_distance(x, row);
            worst_raw = std::max(worst_raw, std::fabs(to_m(wrap(code - 6600)) - truth));
            const int c = correct(cal, 30, 76800, size_t(row) * 320 + size_t(x), code, 401, 1.7);
            ASSERT_LT(c, 30000);
            worst = std::max(worst, std::fabs(to_m(c) - truth));
        }
    EXPECT_GT(worst_raw, 0.05);  // uncorrected: offsets and drift show
    EXPECT_LT(worst, 0.004);     // corrected: back to the scene
}

TEST(CameraEpc, HeaderTemperaturesAndGrayFormat) {
    Camera cam({.product = "RVK-E1-0001"});
    StreamConfig sc;
    sc.fps = 0;
    sc.frame_format = 0;
    cam.set_stream(sc);
    Host h{cam};
    ASSERT_TRUE(h.cap_start());
    auto p = parse(h.pull(307236));
    ASSERT_EQ(p.payloads.size(), 1u);
    EXPECT_EQ(p.payloads[0].h.frame_format, 0);
    EXPECT_EQ(p.payloads[0].h.sensor, (std::array<uint16_t, 4>{361, 361, 361, 361}));
    // Format 0: two samples against mid-scale give the amplitude.
    const auto &f = p.payloads[0].data;
    const int c0 = (f[0] | f[1] << 8) & 0xFFF, c1 = (f[153600] | f[153601] << 8) & 0xFFF;
    EXPECT_NEAR(std::sqrt(double(2048 - c0) * (2048 - c0) + double(2048 - c1) * (2048 - c1)), 1000,
                2);
    std::vector<uint8_t> t;
    ASSERT_TRUE(h.param_get(kParamTemperature, &t));
    EXPECT_EQ(t, (std::vector<uint8_t>{105, 1, 105, 1, 105, 1, 105, 1}));
}

}  // namespace

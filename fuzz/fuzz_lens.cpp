// Lens undistortion with hostile lens parameters (any double, NaN and infinities included) and
// sizes, then the map applied to images of hostile sizes and destination lengths.
//
// Checks: a map is built exactly when its size is usable and then holds width x height
// entries; applying it either refuses without writing or writes exactly w x h values, each a
// source value or the fill value, and nothing past them. Buffers are exactly the size given
// (ASan sees any access beyond), the destination pre-filled with a value no call writes.
//
// fuzz-sources: src/imgproc/rk_calib_lens.cpp src/imgproc/rk_mat3.cpp src/rk_log.cpp
// src/rk_time.cpp
#include <cmath>
#include <cstring>
#include <vector>

#include "harness/fuzz_input.h"
#include "imgproc/rk_calib_lens.h"
#include "rk_log.h"

namespace {

using fuzz::Input;

constexpr uint32_t kCanaryBits = 0x7FA5A5A5u;  // a signalling NaN: no arithmetic result
constexpr int kMaxSide = 8192;                 // largest map side the library builds
// Maps are built for every size up to the bound, but a large one costs seconds per input under
// the sanitizers: the area of accepted maps stays below this.
constexpr int64_t kMaxArea = 640 * 480;  // the camera lens map is the largest one in use

bool isCanary(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b == kCanaryBits;
}

double lensValue(Input &in, double scale) {
    return in.number(scale);
}

// A side: mostly a small one, sometimes one of the edges of the accepted range or far outside.
int pickSide(Input &in) {
    static const int kEdges[] = {
        0,         1,         2,     3,    -1, -640, kMaxSide - 1, kMaxSide, kMaxSide + 1,
        INT32_MAX, INT32_MIN, 65536, 46341};
    const uint8_t s = in.u8();
    if (s < 0xB0) return 2 + s % 64;
    if (s < 0xE0) return 2 + in.u16() % 1024;
    return kEdges[s % (sizeof kEdges / sizeof kEdges[0])];
}

bool usableSize(int w, int h) {
    return w >= 2 && h >= 2 && w <= kMaxSide && h <= kMaxSide;
}

void applyMap(Input &in, const rk_calib_len_map_t &map) {
    // An image size the map divides, or any other.
    int w, h;
    if (map.inited && in.u8() < 0xC0) {
        w = map.width / (1 + static_cast<int>(in.below(4)));
        h = map.height / (1 + static_cast<int>(in.below(4)));
        if (w <= 0) w = 1;
        if (h <= 0) h = 1;
    } else {
        w = in.flag() ? pickSide(in) : static_cast<int>(in.u8()) - 8;
        h = in.flag() ? pickSide(in) : static_cast<int>(in.u8()) - 8;
    }
    const int64_t pixels = int64_t{w} * h;
    if (pixels > kMaxArea) return;  // no source buffer of that size
    const size_t n = pixels > 0 ? static_cast<size_t>(pixels) : 0;
    std::vector<float> src(n);
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i) + 0.25f;

    int dstLen;
    switch (in.u8() % 4) {
        case 0:
            dstLen = static_cast<int>(n);
            break;
        case 1:
            dstLen = std::max(0, static_cast<int>(n) - 1 - static_cast<int>(in.u8()));
            break;
        case 2:
            dstLen = static_cast<int>(n) + in.u8();
            break;
        default:
            dstLen = -static_cast<int>(in.u8());
            break;
    }
    std::vector<float> dst(static_cast<size_t>(std::max(0, dstLen)));
    float canary;
    memcpy(&canary, &kCanaryBits, sizeof canary);
    std::fill(dst.begin(), dst.end(), canary);
    float fill = in.f32();
    if (isCanary(fill)) fill = 30.0f;

    const int r = rk_calib_len_undistort(&map, dst.empty() ? nullptr : dst.data(), dstLen,
                                         src.empty() ? nullptr : src.data(), w, h, fill);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 0) {
        for (float v : dst) FUZZ_CHECK(isCanary(v));
        return;
    }
    FUZZ_CHECK(map.inited && w > 0 && h > 0 && pixels <= dstLen);
    FUZZ_CHECK(map.width % w == 0 && map.height % h == 0);
    for (size_t i = 0; i < dst.size(); ++i) {
        if (i >= n) {
            FUZZ_CHECK(isCanary(dst[i]));
            continue;
        }
        const float v = dst[i];
        uint32_t vb, fb;
        memcpy(&vb, &v, 4);
        memcpy(&fb, &fill, 4);
        // A source value (index + 0.25, exact in single precision below 2^22) or the fill.
        const float k = v - 0.25f;
        const bool fromSource = v == v && k >= 0 && k < static_cast<float>(n) && k == std::floor(k);
        FUZZ_CHECK(vb == fb || fromSource);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    ravik_lens_param_t lens{};
    lens.cx = lensValue(in, 4.0);
    lens.cy = lensValue(in, 4.0);
    lens.fx = lensValue(in, 8.0);
    lens.fy = lensValue(in, 8.0);
    lens.k1 = lensValue(in, 0.005);
    lens.k2 = lensValue(in, 0.005);
    lens.p1 = lensValue(in, 0.0002);
    lens.p2 = lensValue(in, 0.0002);
    lens.k3 = lensValue(in, 0.005);
    lens.width = pickSide(in);
    lens.height = pickSide(in);
    if (usableSize(lens.width, lens.height) && int64_t{lens.width} * lens.height > kMaxArea)
        lens.height = std::max(2, static_cast<int>(kMaxArea / lens.width));

    rk_calib_len_map_t map{};
    // Also a map built twice: the second build releases the first.
    const int builds = 1 + static_cast<int>(in.below(2));
    int r = 0;
    for (int b = 0; b < builds; ++b) {
        r = rk_calib_len_init_map(&map, &lens);
        FUZZ_CHECK(r >= 0);
        if (r > 0) {
            FUZZ_CHECK(usableSize(lens.width, lens.height));
            FUZZ_CHECK(r == lens.width * lens.height);
            FUZZ_CHECK(map.inited && map.map_x && map.map_y);
            FUZZ_CHECK(map.count == r && map.width == lens.width && map.height == lens.height);
        } else {
            FUZZ_CHECK(!map.inited);
        }
    }
    for (int k = 0; k < 3 && !in.empty(); ++k) applyMap(in, map);
    rk_calib_len_uninit_map(&map);
    FUZZ_CHECK(!map.inited);
    rk_calib_len_uninit_map(&map);
    return 0;
}

// Point clouds of a 320 x 240 distance image through the camera's distorting lens and through
// a pinhole, each timed in one loop beside memcpy of a raw frame (four DCS planes of 16-bit
// samples) and two floor kernels written from the rule (distance times the pixel's unit ray,
// rays computed beforehand, points packed without a branch): the exact vector floor of
// floor_pcl.cpp (AVX2) and a scalar one here. The library's points are checked against both
// floors' before timing. Prints the yardstick's processor line and medians of the interleaved
// rounds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "floor_pcl.h"
#include "imgproc/rk_lens_model.h"
#include "ravik/ravik_image.h"
#include "yardstick.h"

namespace {

constexpr int kW = 320, kH = 240;
constexpr int kRounds = 2000;

// The camera's lens at 320 x 240 (640 x 480 halved).
constexpr ravik_lens_param_t kLens = {162.00372, 110.054925, 319.331685, 319.25846,
                                      -0.27313,  0.14523,    -0.00099,   0.00032,
                                      0.0,       kW,         kH};

struct Rays {
    std::vector<double> x, y, z;
};

// The rule: the pinhole ray of the undistorted position, normalised.
Rays raysOf(const ravik_lens_param_t &l) {
    Rays r;
    const bool distorts = rk_lens_distorts(l);
    for (int v = 0; v < kH; ++v) {
        for (int u = 0; u < kW; ++u) {
            rk_lens_point_t p = {(u - l.cx) / l.fx, (v - l.cy) / l.fy};
            if (distorts) p = rk_lens_undistort(l, p);
            const double n = std::sqrt(p.x * p.x + p.y * p.y + 1.0);
            r.x.push_back(p.x / n);
            r.y.push_back(p.y / n);
            r.z.push_back(1.0 / n);
        }
    }
    return r;
}

// Writes every pixel's point and advances only over valid ones: out needs room for one more.
int floorKernel(const Rays &r, const float *dist, float *out) {
    int n = 0;
    for (int i = 0; i < kW * kH; ++i) {
        const float d = dist[i];
        const double D = d;
        float *p = out + 3 * n;
        p[0] = static_cast<float>(D * r.x[i]);
        p[1] = static_cast<float>(D * r.y[i]);
        p[2] = static_cast<float>(D * r.z[i]);
        n += (d > 0.0f) & (d < 60.0f);
    }
    return n;
}

// A wavy wall 1 to 4 m away with a tenth of the pixels without a distance.
std::vector<float> scene() {
    std::vector<float> d(kW * kH);
    for (int i = 0; i < kW * kH; ++i) {
        const int u = i % kW, v = i / kW;
        d[i] = (u * 7 + v * 13) % 10 == 0 ? 0.0f : 1.0f + 3.0f * ((u + 2 * v) % 97) / 97.0f;
    }
    return d;
}

// The call a case times: through a lens record, or (as the Python module and the tool do with a
// caller's camera) ravik_frame_get_pcl with a camera record and no device.
struct Call {
    const ravik_camera_param_t *cam;  // null: ravik_depth_to_pcl_lens
    int operator()(std::vector<float> &out, const std::vector<float> &dist,
                   const ravik_lens_param_t &lens) const {
        if (!cam) {
            return ravik_depth_to_pcl_lens(out.data(), static_cast<int>(out.size()), dist.data(),
                                           kH, kW, &lens);
        }
        ravik_dev_t none{};
        return ravik_frame_get_pcl(&none, out.data(), static_cast<int>(out.size()), dist.data(),
                                   static_cast<int>(dist.size()), kW, kH, cam);
    }
};

void runCase(const char *name, const ravik_lens_param_t &lens, Call call = {nullptr}) {
    const std::vector<float> dist = scene();
    const Rays rays = raysOf(lens);
    const floors::PclRays vecRays = floors::pclRays(lens, kW, kH);
    const std::vector<uint8_t> raw(kW * kH * 8);  // four DCS planes of 16-bit samples
    std::vector<float> lib(kW * kH * 3), floor(kW * kH * 3 + 3), vecFloor(floor.size());
    const int n = call(lib, dist, lens);
    const int nf = floorKernel(rays, dist.data(), floor.data());
    const int nv = floors::pclAvx2(vecRays, dist.data(), vecFloor.data());
    const auto same = [&](const std::vector<float> &f, int count) {
        return n == count && std::memcmp(lib.data(), f.data(), sizeof(float) * 3 * n) == 0;
    };
    if (!same(floor, nf) || (nv >= 0 && !same(vecFloor, nv))) {
        std::printf("%s: the library's points differ from a floor's\n", name);
        return;
    }
    yardstick::Interleaved run;
    run.add("library", [&] { call(lib, dist, lens); });
    run.add("memcpy raw frame", yardstick::frameCopy(raw.size()));
    run.add("scalar floor", [&] { floorKernel(rays, dist.data(), floor.data()); });
    if (nv >= 0)
        run.add("vector floor", [&] { floors::pclAvx2(vecRays, dist.data(), vecFloor.data()); });
    run.rounds(kRounds);
    const double lu = run.median(0), cu = run.median(1), fu = run.median(2);
    const double vu = nv >= 0 ? run.median(3) : 0.0;
    std::printf("| %s | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f | %.1f |\n", name, lu, vu,
                vu > 0 ? lu / vu : 0.0, fu, lu / fu, cu, lu / cu);
}

}  // namespace

int main() {
    yardstick::printProcessor();
    std::printf("%d x %d, %d interleaved rounds, medians (us)\n\n", kW, kH, kRounds);
    std::printf(
        "| case | library | vector floor (AVX2) | x vector floor | scalar floor | x scalar floor | "
        "memcpy raw frame | x memcpy |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    runCase("distorting lens", kLens);
    ravik_lens_param_t pinhole{};
    pinhole.cx = kLens.cx;
    pinhole.cy = kLens.cy;
    pinhole.fx = kLens.fx;
    pinhole.fy = kLens.fy;
    runCase("pinhole", pinhole);
    // The camera record holds floats: the pinhole of its values.
    const ravik_camera_param_t cam{static_cast<float>(kLens.cx), static_cast<float>(kLens.cy),
                                   static_cast<float>(kLens.fx), static_cast<float>(kLens.fy),
                                   1.0f};
    ravik_lens_param_t camLens{};
    camLens.cx = cam.cx;
    camLens.cy = cam.cy;
    camLens.fx = cam.fx;
    camLens.fy = cam.fy;
    runCase("ravik_frame_get_pcl, camera record", camLens, Call{&cam});
    return 0;
}

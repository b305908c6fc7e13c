#include "frames.h"

#include <algorithm>
#include <cmath>

#include "lens_file.h"
#include "numbers.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr float kMaxValidDistance = 60.0f;  // the library's marker codes lie above (65.3 m ...)

std::vector<uint8_t> false_colour(const DecodedFrame &f, const FrameOutputs &o) {
    const DistanceStats s = distance_stats(f.distance);
    float lo = o.range_min.value_or(s.valid ? float(s.min) : 0.0f);
    float hi = o.range_max.value_or(s.valid ? float(s.max) : 5.0f);
    if (hi <= lo) hi = lo + 0.001f;
    std::vector<uint8_t> rgb(f.distance.size() * 3, 0);
    ravik_cmap_float(rgb.data(), int(rgb.size()), f.distance.data(), int(f.distance.size()),
                     RAVIK_CMAP_FMT_RGB, lo, hi);
    return rgb;
}

std::vector<uint8_t> gray8(const std::vector<float> &g) {
    float top = 0;
    for (float v : g)
        if (std::isfinite(v)) top = std::max(top, v);
    std::vector<uint8_t> out(g.size(), 0);
    if (top <= 0) return out;
    for (size_t i = 0; i < g.size(); ++i) {
        const float v = std::isfinite(g[i]) ? std::clamp(g[i], 0.0f, top) : 0.0f;
        out[i] = uint8_t(std::lround(v * 255.0f / top));
    }
    return out;
}

// A pinhole of 70 degrees across, on the image centre: for cameras whose driver knows no lens.
ravik_lens_param_t nominal_lens(int w, int h) {
    ravik_lens_param_t l{};
    l.cx = (w - 1) / 2.0;
    l.cy = (h - 1) / 2.0;
    l.fx = l.fy = w / 1.4;
    l.width = w;
    l.height = h;
    return l;
}

}  // namespace

ravik_lens_param_t frame_lens(ravik_dev_t *dev, const DecodedFrame &f, const FrameOutputs &o) {
    if (o.lens) {
        if (o.lens->width != f.width || o.lens->height != f.height)
            usage_error("--lens is made for " + std::to_string(o.lens->width) + "x" +
                        std::to_string(o.lens->height) + " images, the frame is " +
                        std::to_string(f.width) + "x" + std::to_string(f.height));
        return *o.lens;
    }
    if (!dev)
        usage_error(
            "the frame holds no lens information: give the camera's intrinsics with "
            "--lens FILE (written by `ravik info --intrinsics FILE`)");
    ravik_lens_param_t l{};
    if (ravik_frame_get_intrinsics(dev, f.width, f.height, &l)) return l;
    static bool told = false;
    if (!told)
        note(
            "the camera's driver reports no lens: point clouds and depth16.png use a nominal "
            "70-degree pinhole; give the camera's own with --lens FILE");
    told = true;
    return nominal_lens(f.width, f.height);
}

void parse_lens_option(const std::string &path, FrameOutputs *o) {
    if (!path.empty()) o->lens = read_intrinsics(path);
}

void enable_undistortion(ravik_dev_t *dev) {
    constexpr uint32_t kFilterLens = 0;
    if (ravik_filter_enable(dev, kFilterLens, nullptr, 0) != 1)
        usage_error("--undistort: this camera's driver has no lens undistortion");
}

void add_geometry_options(CLI::App *sub, std::string *lens, bool *radial, bool *undistort) {
    if (undistort)
        sub->add_flag("--undistort", *undistort,
                      "Turn the driver's lens undistortion on: images of an ideal pinhole");
    sub->add_option("--lens", *lens,
                    "Camera intrinsics (OpenCV or ROS YAML of `ravik info --intrinsics`) for "
                    "point clouds and z-depth, instead of the camera driver's")
        ->type_name("FILE");
    sub->add_flag("--radial", *radial,
                  "depth16.png holds the radial distance (line-of-sight length) instead of z");
}

std::vector<CloudPoint> organized_cloud(const ravik_lens_param_t &lens, const DecodedFrame &f) {
    const float nan = std::nanf("");
    std::vector<float> xyz(f.distance.size() * 3 + 3);
    const int n = ravik_depth_to_pcl_lens(xyz.data(), int(xyz.size()), f.distance.data(), f.height,
                                          f.width, &lens);
    std::vector<CloudPoint> pts(f.distance.size());
    size_t k = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const float g = i < f.gray.size() ? f.gray[i] : 0.0f;
        if (valid_distance(f.distance[i]) && k < size_t(n)) {
            pts[i] = {xyz[3 * k], xyz[3 * k + 1], xyz[3 * k + 2], g};
            ++k;
        } else {
            pts[i] = {nan, nan, nan, g};
        }
    }
    return pts;
}

std::vector<uint16_t> z_millimetres(const std::vector<CloudPoint> &cloud) {
    std::vector<uint16_t> mm(cloud.size(), 0);
    for (size_t i = 0; i < cloud.size(); ++i)
        if (cloud[i].z > 0) mm[i] = uint16_t(std::min(65535L, std::lround(cloud[i].z * 1000.0f)));
    return mm;
}

std::vector<uint16_t> z_depth_millimetres(ravik_dev_t *dev, const DecodedFrame &f) {
    return z_millimetres(organized_cloud(frame_lens(dev, f, FrameOutputs{}), f));
}

bool valid_distance(float d) {
    return d > 0.0f && d < kMaxValidDistance;
}

DecodedFrame decode_frame(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info) {
    DecodedFrame f;
    f.info = info;
    f.width = int(info.width);
    f.height = int(info.height);
    const size_t px = size_t(info.width) * size_t(info.height);
    if (px == 0 || px > (1u << 24))
        fail("frame " + std::to_string(info.frame_idx) + " has no usable size (" +
             std::to_string(info.width) + "x" + std::to_string(info.height) + ")");
    f.distance.assign(px, 0.0f);
    const int n =
        ravik_frame_get_distance(dev, f.distance.data(), int(px), raw, int(info.frame_size), &info);
    if (n <= 0)
        fail("the camera's driver could not decode frame " + std::to_string(info.frame_idx) +
             " (format " + std::to_string(info.frame_format) + ")");
    f.gray.assign(px, 0.0f);
    if (ravik_frame_get_gray(dev, f.gray.data(), int(px), raw, int(info.frame_size), &info) <= 0)
        f.gray.clear();
    return f;
}

DistanceStats distance_stats(const std::vector<float> &d) {
    DistanceStats s;
    double sum = 0;
    for (float v : d) {
        if (!valid_distance(v)) continue;
        if (s.valid == 0) s.min = s.max = v;
        s.min = std::min<double>(s.min, v);
        s.max = std::max<double>(s.max, v);
        sum += v;
        ++s.valid;
    }
    if (s.valid) s.mean = sum / s.valid;
    double sq = 0;
    for (float v : d)
        if (valid_distance(v)) sq += (v - s.mean) * (v - s.mean);
    if (s.valid) s.spread = std::sqrt(sq / s.valid);
    return s;
}

std::vector<uint16_t> depth_millimetres(const std::vector<float> &d) {
    std::vector<uint16_t> mm(d.size(), 0);
    for (size_t i = 0; i < d.size(); ++i)
        if (valid_distance(d[i])) mm[i] = uint16_t(std::min(65535L, std::lround(d[i] * 1000.0f)));
    return mm;
}

std::vector<CloudPoint> point_cloud(ravik_dev_t *dev, const DecodedFrame &f) {
    const int w = f.width, h = f.height;
    std::vector<float> xyz(f.distance.size() * 3 + 3);
    int n = 0;
    if (dev && dev->lldev)
        n = ravik_frame_get_pcl(dev, xyz.data(), int(xyz.size()), f.distance.data(),
                                int(f.distance.size()), w, h, nullptr);
    if (n == 0) {
        // No lens from the driver: a nominal 70-degree lens centred on the image.
        ravik_dev_t none{};
        const ravik_camera_param_t cam = {w / 2.0f, h / 2.0f, w / 1.4f, w / 1.4f, 1.0f};
        n = ravik_frame_get_pcl(dev ? dev : &none, xyz.data(), int(xyz.size()), f.distance.data(),
                                int(f.distance.size()), w, h, &cam);
    }
    // The k-th point belongs to the k-th valid pixel in scan order.
    std::vector<CloudPoint> pts;
    pts.reserve(size_t(n));
    size_t k = 0;
    for (size_t i = 0; i < f.distance.size() && k < size_t(n); ++i) {
        if (!valid_distance(f.distance[i])) continue;
        const float g = i < f.gray.size() ? f.gray[i] : 0.0f;
        pts.push_back({xyz[3 * k], xyz[3 * k + 1], xyz[3 * k + 2], g});
        ++k;
    }
    return pts;
}

std::vector<std::string> frame_output_paths(const std::string &dir, const std::string &prefix,
                                            const FrameOutputs &o) {
    const std::pair<bool, const char *> files[] = {
        {o.color_png, "distance.png"}, {o.depth_png, "depth16.png"}, {o.gray_png, "gray.png"},
        {o.ply, "cloud.ply"},          {o.pcd, "cloud.pcd"},         {o.csv, "frame.csv"}};
    std::vector<std::string> paths;
    for (const auto &[on, name] : files)
        if (on) paths.push_back(dir + "/" + prefix + name);
    return paths;
}

std::vector<std::string> write_frame_outputs(const std::string &dir, const std::string &prefix,
                                             const DecodedFrame &f, const FrameOutputs &o,
                                             ravik_dev_t *dev) {
    std::vector<std::string> written;
    auto name = [&](const char *n) { return dir + "/" + prefix + n; };
    if (o.color_png) {
        write_png_rgb(name("distance.png"), false_colour(f, o), f.width, f.height);
        written.push_back(name("distance.png"));
    }
    std::vector<CloudPoint> cloud;
    if (o.need_lens()) cloud = organized_cloud(frame_lens(dev, f, o), f);
    if (o.depth_png) {
        write_png_gray16(name("depth16.png"),
                         o.radial_depth ? depth_millimetres(f.distance) : z_millimetres(cloud),
                         f.width, f.height);
        written.push_back(name("depth16.png"));
    }
    if (o.gray_png) {
        const std::vector<float> none(f.distance.size(), 0.0f);
        write_png_gray8(name("gray.png"), gray8(f.gray.empty() ? none : f.gray), f.width, f.height);
        written.push_back(name("gray.png"));
    }
    if (o.ply) {
        write_ply(name("cloud.ply"), cloud);
        written.push_back(name("cloud.ply"));
    }
    if (o.pcd) {
        write_pcd(name("cloud.pcd"), cloud, f.width, f.height);
        written.push_back(name("cloud.pcd"));
    }
    if (o.csv) {
        write_csv(name("frame.csv"), f.distance, f.gray, f.width, f.height);
        written.push_back(name("frame.csv"));
    }
    return written;
}

void parse_colour_range(const std::string &range, FrameOutputs *o) {
    if (range.empty()) return;
    const auto colon = range.find(':');
    if (colon == std::string::npos) usage_error("--range '" + range + "' is not MIN:MAX (metres)");
    o->range_min = float(parse_real(range.substr(0, colon), "--range minimum", 0.0, 60.0));
    o->range_max = float(parse_real(range.substr(colon + 1), "--range maximum", 0.0, 60.0));
    if (*o->range_max <= *o->range_min) usage_error("--range " + range + ": MAX must exceed MIN");
}

}  // namespace ravik::tool

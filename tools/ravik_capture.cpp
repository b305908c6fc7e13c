// ravik-capture: find a camera, capture frames, decode them and write the results.
//
//   ravik-capture [--simulate] [--frames N] [--out DIR]
//
// --simulate puts a virtual camera on an emulated USB bus first (the program re-runs itself
// under umockdev-wrapper for that); the library then finds and drives it through libusb like a
// real one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#ifdef RAVIK_WITH_SIM
#include "testbed.h"
#endif

namespace {

struct Options {
    bool simulate = false;
    int frames = 10;
    std::string out = "ravik-out";
};

// Returns false after printing the usage text for an unknown argument and also for --frames or
// --out as the last word, since the value they need is missing.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--simulate") {
            o->simulate = true;
        } else if (a == "--frames" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so "--frames abc" and "--frames -3" both
            // end up as 1.
            o->frames = std::max(1, atoi(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            o->out = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--simulate] [--frames N] [--out DIR]\n", argv[0]);
            return false;
        }
    }
    return true;
}

struct Stats {
    double mean = 0, min = 0, max = 0;
    int valid = 0;
};

// Pixels that are zero, negative, infinite or NaN carry no distance and are left out. For {0, 1,
// 3, NaN}, valid is 2, mean 2, min 1 and max 3. Without a valid pixel all fields are 0.
Stats distance_stats(const std::vector<float> &d) {
    Stats s;
    double sum = 0;
    // A start value above real distances, so the first valid pixel replaces it; if there is none
    // it is put back to 0.
    s.min = 1e9;
    for (float v : d) {
        if (!std::isfinite(v) || v <= 0) continue;
        sum += v;
        s.min = std::min<double>(s.min, v);
        s.max = std::max<double>(s.max, v);
        ++s.valid;
    }
    if (s.valid)
        s.mean = sum / s.valid;
    else
        s.min = 0;
    return s;
}

// Writes a 24-bit false-colour image of a distance image as a binary PPM.
void write_ppm(const std::string &name, const std::vector<float> &dist, int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // The colours span 0 to 3 metres. The result counts pixels, hence the factor of three when the
    // bytes are written.
    int n = ravik_cmap_float(rgb.data(), static_cast<int>(rgb.size()), dist.data(),
                             static_cast<int>(dist.size()), RAVIK_CMAP_FMT_RGB, 0.0f, 3.0f);
    FILE *f = fopen(name.c_str(), "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    fwrite(rgb.data(), 1, static_cast<size_t>(n) * 3, f);
    fclose(f);
}

// Returns the exit code: 2 when no camera is found, 3 when opening fails, 4 when capture does not
// start, 5 when fewer frames arrived than requested, and 0 otherwise.
int run(const Options &o) {
    ravik_init("ravik-capture.log");
    ravik_log_cfg(5, 1, 5);  // messages go to the log file only
    ravik_dev_t devs[8];
    int found = ravik_dev_list(devs, 8);
    printf("cameras found: %d\n", found);
    if (found < 1) return 2;
    for (int i = 0; i < found; ++i)
        printf("  [%d] bus %u port %u addr %u speed %u\n", i, devs[i].usb_bus, devs[i].usb_port,
               devs[i].usb_addr, devs[i].usb_speed);

    ravik_dev_t *dev = ravik_dev_open(&devs[0]);
    if (!dev) {
        fprintf(stderr, "open failed (see ravik-capture.log)\n");
        return 3;
    }
    printf("opened: vendor \"%s\" product \"%s\"\n", dev->vendor, dev->product);

    ravik_cap_set_frame_buffer(dev, nullptr, 20 * RAVIK_FRAME_BUF_UNIT);
    if (!ravik_cap_start(dev)) {
        ravik_dev_close(dev);
        return 4;
    }
    mkdir(o.out.c_str(), 0755);
    std::string dist_file = o.out + "/distance.rkd";
    // A failed open is tolerated: fd is then negative, saving is skipped and the frames are still
    // captured and printed.
    int fd = open(dist_file.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);

    // One buffer serves all frames, and its size goes along with each fetch.
    std::vector<uint8_t> raw(6220800);
    std::vector<float> dist, pcl;
    int w = 0, h = 0, got = 0;
    for (int i = 0; i < o.frames; ++i) {
        ravik_frame_info_t info{};
        int r = ravik_cap_get_frames(dev, 1, raw.data(), static_cast<uint32_t>(raw.size()), &info);
        // One frame was asked for, so any other result ends the loop. Frames fetched before it are
        // still used below.
        if (r != 1) {
            fprintf(stderr, "fetch returned %d (%s)\n", r, ravik_error_name(r));
            break;
        }
        w = static_cast<int>(info.width);
        h = static_cast<int>(info.height);
        // Clearing the image for each frame keeps pixels the decoder leaves out from showing the
        // previous frame's distances; as zeros they count as invalid.
        dist.assign(static_cast<size_t>(w) * h, 0.0f);
        int n = ravik_frame_get_distance(dev, dist.data(), static_cast<int>(dist.size()),
                                         raw.data(), static_cast<int>(info.frame_size), &info);
        Stats s = distance_stats(dist);
        printf("frame %5u: %dx%d, %d values, distance mean %.3f m (min %.3f, max %.3f)\n",
               info.frame_idx, w, h, n, s.mean, s.min, s.max);
        if (fd >= 0)
            ravik_frame_save_distance(fd, RAVIK_FRAME_SAVE_F32, dist.data(),
                                      static_cast<int>(dist.size()), w, h);
        ++got;
    }
    ravik_cap_stop(dev);

    if (got > 0) {
        // After the loop dist still holds the last good frame, since it is overwritten only after
        // a successful fetch. Each pixel needs room for three coordinates.
        pcl.assign(dist.size() * 3, 0.0f);
        int pts = ravik_frame_get_pcl(dev, pcl.data(), static_cast<int>(pcl.size()), dist.data(),
                                      static_cast<int>(dist.size()), w, h, nullptr);
        // A focal length of w / 1.4 gives an angle of 2 * atan(0.7), about 70 degrees across the
        // width. For w = 280 that is 200 pixels, with the centre at 140.
        if (pts == 0) {
            // Drivers without lens parameters: a nominal 70-degree lens centred on the image.
            ravik_camera_param_t cam = {w / 2.0f, h / 2.0f, w / 1.4f, w / 1.4f, 1.0f};
            pts = ravik_frame_get_pcl(dev, pcl.data(), static_cast<int>(pcl.size()), dist.data(),
                                      static_cast<int>(dist.size()), w, h, &cam);
        }
        printf("point cloud of the last frame: %d points\n", pts);
        write_ppm(o.out + "/distance.ppm", dist, w, h);
        printf("wrote %s and %s/distance.ppm\n", dist_file.c_str(), o.out.c_str());
    }
    if (fd >= 0) close(fd);
    ravik_dev_close(dev);
    ravik_uninit();
    return got == o.frames ? 0 : 5;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 1;
#ifdef RAVIK_WITH_SIM
    // Declared outside the if so that the virtual camera lives until run has returned; destroyed
    // earlier, it would leave the bus before the library could find it.
    std::unique_ptr<ravik::sim::Testbed> tb;
    if (o.simulate) {
        // The wrapper starts the program again from the beginning, so this comes before the test
        // bed and the library are set up. Only the wrapped process goes on from here.
        if (!ravik::sim::reexec_under_umockdev(argc, argv)) {
            fprintf(stderr, "--simulate needs umockdev-wrapper (package umockdev)\n");
            return 1;
        }
        tb = std::make_unique<ravik::sim::Testbed>();
        ravik::sim::CameraConfig cfg;
        // The ramp from 0.8 to 2.4 lies inside the 0 to 3 colour range of write_ppm, so no end of
        // it is clipped in the image.
        cfg.scene = ravik::sim::Scene::ramp(0.8, 2.4);
        tb->add_camera(cfg);
        printf("virtual camera: %s on bus 1\n", cfg.product.c_str());
    }
#else
    if (o.simulate) {
        fprintf(stderr, "built without the virtual camera\n");
        return 1;
    }
#endif
    return run(o);
}

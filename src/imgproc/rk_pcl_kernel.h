// Vector scans of a ray table: point = distance x ray, four pixels per step with AVX2 and eight
// with AVX-512, chosen at run time. Every point is the per-pixel rule's (a double-precision
// product rounded once to single precision); nothing is written past the last point.
#pragma once

#include <cstdint>

#include "imgproc/rk_ray_table.h"

struct rk_pcl_scan {
    float *pcl;
    int64_t room;  // whole points the buffer holds
    int stride;    // 3: x, y, z; 4: x, y, z, d (the scaled distance)
    double scale;  // distance unit to metres
};

// Where a scan stopped: the next pixel and the points written so far.
struct rk_pcl_progress {
    int64_t pixel;
    int64_t points;
};

// Scans pixels [0, pixels) of dist with their rays while a whole step has room; the caller goes
// on per pixel from the result. Returns {0, 0} where no vector kernel runs.
rk_pcl_progress rk_pcl_scan_vector(const rk_pcl_scan &s, const float *dist, const rk_ray *rays,
                                   int64_t pixels);

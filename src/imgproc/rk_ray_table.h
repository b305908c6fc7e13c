// Unit lines of sight of every pixel of an image through a lens, computed once per lens and
// image size and shared: a point cloud is then a distance times a ray, with no division,
// square root or undistortion per pixel.
#pragma once

#include <memory>

#include "ravik/ravik_types.h"

// Unit line of sight of pixel (x, y): the pinhole ray of its undistorted position (the pixel's
// own position when the lens does not distort). The table holds exactly these values.
struct rk_ray {
    double x, y, z;
};
rk_ray rk_line_of_sight(const ravik_lens_param_t &lens, bool distorts, int x, int y);

struct rk_ray_table {
    ravik_lens_param_t lens;
    int width, height;
    std::unique_ptr<rk_ray[]> rays;  // row by row, width x height
};

// The rays of a width x height image through lens, built at the first call for that lens record
// and size and kept for the next ones (a few at a time, the least recently used dropped); null
// when the image is too large to keep or memory is short (the caller computes rays per pixel).
// Safe to call from several threads.
std::shared_ptr<const rk_ray_table> rk_ray_table_get(const ravik_lens_param_t &lens, int width,
                                                     int height);
// Lets go of every kept table (a point cloud still using one keeps it until it ends); the next
// call builds again. For the last camera's close: the tables are megabytes each.
void rk_ray_table_release_all();
// Tables kept now.
int rk_ray_table_kept();

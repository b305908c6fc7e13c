// Brown-Conrady lens model on normalised image coordinates (x = (u - cx) / fx, y = (v - cy) / fy):
// the distortion of an ideal pinhole point and its inverse, the line of sight of a pixel.
#pragma once

#include "ravik/ravik_types.h"

struct rk_lens_point_t {
    double x, y;
};

// Where the lens puts the pinhole point p (normalised, distorted).
rk_lens_point_t rk_lens_distort(const ravik_lens_param_t &lens, rk_lens_point_t p);
// The pinhole point the lens shows at the distorted point d (Newton's method; exact to about
// 1e-12 inside the image of any lens whose distortion is monotonic there).
rk_lens_point_t rk_lens_undistort(const ravik_lens_param_t &lens, rk_lens_point_t d);
// True when the lens has distortion coefficients other than zero.
bool rk_lens_distorts(const ravik_lens_param_t &lens);

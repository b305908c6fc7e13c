// Lens undistortion by a per-pixel look-up map (Brown-Conrady model: k1, k2, k3 radial,
// p1, p2 tangential).
#pragma once

#include <cstdint>

#include "ravik/ravik_types.h"

struct rk_calib_len_map_t {
    float *map_x;   // per corrected pixel, row by row: column in the distorted image
    float *map_y;   // row in the distorted image
    int32_t count;  // width x height
    int32_t width;  // map size: the lens record's width and height
    int32_t height;
    int32_t roi[4];  // x, y, width, height of the corrected region where every pixel has a source
    uint8_t inited;  // the arrays are allocated
    // Camera matrix of the corrected image (an ideal pinhole), in pixels of the map's size.
    double fx, fy, cx, cy;
};

struct rk_rectf_t {
    float x, y, width, height;
};

// Inner and outer rectangles of the undistorted image of a W x H camera: K the camera matrix,
// dist (k1, k2, p1, p2, k3) or none, P a new camera matrix or none (normalised coordinates).
void get_undistort_rectangle(const double *K, const double *dist, const double *P, int W, int H,
                             rk_rectf_t *inner, rk_rectf_t *outer);

// Builds the map for the lens; returns width x height. Returns 0 and leaves the map not inited
// when the lens record is unusable (no focal length, a side below 2 or above 8192 pixels) or
// memory runs out. A map that was inited is released first.
int rk_calib_len_init_map(rk_calib_len_map_t *map, const ravik_lens_param_t *lens);
void rk_calib_len_uninit_map(rk_calib_len_map_t *map);
// Nearest-neighbour remap of a w x h image (the map's size must be a whole multiple of it);
// pixels without a source get fill. 1 on success; 0 without writing on a size error or a map
// that is not inited.
int rk_calib_len_undistort(const rk_calib_len_map_t *map, float *dst, int dst_len, const float *src,
                           int w, int h, float fill);

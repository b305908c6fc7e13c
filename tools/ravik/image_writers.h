// PNG (libpng), PLY, PCD and CSV writers for decoded frames. Each writes a complete file
// through OutputFile, so a failure leaves nothing under the final name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravik::tool {

// 8-bit RGB, 3 bytes per pixel, row-major.
void write_png_rgb(const std::string &path, const std::vector<uint8_t> &rgb, int w, int h);
// 16-bit gray, one value per pixel.
void write_png_gray16(const std::string &path, const std::vector<uint16_t> &v, int w, int h);
// 8-bit gray.
void write_png_gray8(const std::string &path, const std::vector<uint8_t> &v, int w, int h);

// One point of a cloud: metres and the gray value of its pixel.
struct CloudPoint {
    float x, y, z, intensity;
};
// Binary little-endian PLY: vertex with float x, y, z, intensity; points whose x, y or z is
// not finite are left out.
void write_ply(const std::string &path, const std::vector<CloudPoint> &pts);
// PCD v0.7, binary: FIELDS x y z intensity, float32, organized as w x h (one point per pixel,
// NaN coordinates for invalid pixels, as PCL's organized clouds have them).
void write_pcd(const std::string &path, const std::vector<CloudPoint> &pts, int w, int h);
// One line per pixel: x,y,distance_m,gray; the distance field is empty where the pixel has
// none (0, markers, NaN).
void write_csv(const std::string &path, const std::vector<float> &dist,
               const std::vector<float> &gray, int w, int h);

// The same PNG and PLY encodings into memory, for files that are served rather than written
// (ravik view). Throw Error (failure) when encoding fails.
std::vector<uint8_t> png_rgb_bytes(const std::vector<uint8_t> &rgb, int w, int h);
std::vector<uint8_t> png_gray16_bytes(const std::vector<uint16_t> &v, int w, int h);
std::vector<uint8_t> ply_bytes(const std::vector<CloudPoint> &pts);

}  // namespace ravik::tool

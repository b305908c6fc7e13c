// Decoded frames and the files made from them (false-colour, 16-bit and gray PNG, PLY, PCD,
// CSV), shared by capture, snapshot and convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "image_writers.h"
#include "ravik/ravik.h"

namespace ravik::tool {

struct DecodedFrame {
    ravik_frame_info_t info{};
    int width = 0;
    int height = 0;
    std::vector<float> distance;  // metres
    std::vector<float> gray;      // empty when the driver gives none
};

// Decodes a raw frame on an open device; throws Error (failure) when the driver refuses it.
DecodedFrame decode_frame(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info);

// A distance the tool counts as a measurement (markers and empty pixels are not).
bool valid_distance(float d);

struct DistanceStats {
    int valid = 0;
    double mean = 0, min = 0, max = 0;
    double spread = 0;  // standard deviation of the valid distances
};
DistanceStats distance_stats(const std::vector<float> &d);

// Which files to write for one frame, and how.
struct FrameOutputs {
    bool color_png = false;                     // distance.png: false colour
    bool depth_png = false;                     // depth16.png: z-depth in mm, 0 = invalid
    bool radial_depth = false;                  // depth16.png holds the radial distance
    bool gray_png = false;                      // gray.png: 8-bit, scaled to the brightest pixel
    bool ply = false;                           // cloud.ply
    bool pcd = false;                           // cloud.pcd
    bool csv = false;                           // frame.csv
    std::optional<float> range_min, range_max;  // colour range in metres; default: the frame's
    std::optional<ravik_lens_param_t> lens;     // --lens: instead of the camera driver's
    // The outputs that need the camera's lens: clouds and z-depth.
    bool need_lens() const { return ply || pcd || (depth_png && !radial_depth); }
};

// --lens FILE (an intrinsics YAML of `ravik info --intrinsics`) into the outputs.
void parse_lens_option(const std::string &path, FrameOutputs *o);
// The subcommand's --lens FILE and --radial options, and --undistort when undistort is given.
void add_geometry_options(CLI::App *sub, std::string *lens, bool *radial,
                          bool *undistort = nullptr);
// Turns the driver's lens undistortion on (--undistort); a usage error for a camera without.
void enable_undistortion(ravik_dev_t *dev);

// The files write_frame_outputs writes for o, in its order, so that a command can check every
// one of them (output_target) before its work starts.
std::vector<std::string> frame_output_paths(const std::string &dir, const std::string &prefix,
                                            const FrameOutputs &o);

// The lens of a frame's images: o.lens, else the driver's; a camera whose driver has none
// gets a nominal lens, with a notice. dev null (no camera) is a usage error without o.lens.
ravik_lens_param_t frame_lens(ravik_dev_t *dev, const DecodedFrame &f, const FrameOutputs &o);

// Writes the requested files as <dir>/<prefix><name> (for example "0003_depth16.png"). The
// lens is o.lens, else the driver's; a camera whose driver has none gets a nominal lens, with
// a notice. dev null (no camera) needs o.lens for the outputs that need a lens. Returns the
// paths written.
std::vector<std::string> write_frame_outputs(const std::string &dir, const std::string &prefix,
                                             const DecodedFrame &f, const FrameOutputs &o,
                                             ravik_dev_t *dev);

std::vector<CloudPoint> point_cloud(ravik_dev_t *dev, const DecodedFrame &f);
// Radial distance in millimetres, 0 = invalid.
std::vector<uint16_t> depth_millimetres(const std::vector<float> &d);
// One point per pixel, row by row, through the lens; x, y and z NaN for an invalid pixel.
std::vector<CloudPoint> organized_cloud(const ravik_lens_param_t &lens, const DecodedFrame &f);
// z of each point in millimetres, 0 = invalid.
std::vector<uint16_t> z_millimetres(const std::vector<CloudPoint> &cloud);
// The frame's z-depth in millimetres (0 = invalid) through the camera's lens, as depth16.png
// holds it.
std::vector<uint16_t> z_depth_millimetres(ravik_dev_t *dev, const DecodedFrame &f);

// --range MIN:MAX (metres) into the colour range of the outputs; usage error when malformed.
void parse_colour_range(const std::string &range, FrameOutputs *o);

}  // namespace ravik::tool

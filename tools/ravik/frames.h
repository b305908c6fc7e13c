// Decoded frames and the files made from them (false-colour, 16-bit and gray PNG, PLY, PCD,
// CSV), shared by capture, snapshot and convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    bool depth_png = false;                     // depth16.png: millimetres, 0 = invalid
    bool gray_png = false;                      // gray.png: 8-bit, scaled to the brightest pixel
    bool ply = false;                           // cloud.ply
    bool pcd = false;                           // cloud.pcd
    bool csv = false;                           // frame.csv
    std::optional<float> range_min, range_max;  // colour range in metres; default: the frame's
};

// Writes the requested files as <dir>/<prefix><name> (for example "0003_depth16.png");
// dev may be null (no driver lens: a nominal lens is used). Returns the paths written.
std::vector<std::string> write_frame_outputs(const std::string &dir, const std::string &prefix,
                                             const DecodedFrame &f, const FrameOutputs &o,
                                             ravik_dev_t *dev);

std::vector<CloudPoint> point_cloud(ravik_dev_t *dev, const DecodedFrame &f);
std::vector<uint16_t> depth_millimetres(const std::vector<float> &d);

// --range MIN:MAX (metres) into the colour range of the outputs; usage error when malformed.
void parse_colour_range(const std::string &range, FrameOutputs *o);

}  // namespace ravik::tool

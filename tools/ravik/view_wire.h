// What `ravik view` sends the page, in binary (little-endian, no JSON number arrays), and what
// the page tells the frame stream.
//
// Frame message (a binary message of the WebSocket /api/stream, or a download's source), a
// 64-byte header and three images of width x height values:
//   0  "RKVF"            4  u16 header bytes (64)   6  u16 version (1)
//   8  u32 seq           12 u32 camera frame index  16 u32 width   20 u32 height
//   24 f32 colour range minimum (m)   28 f32 colour range maximum (m)
//   32 f32 age (ms from the library handing the frame over to this message)
//   36 u32 flags (bit 0: a gray image)   40 u32 frame format
//   44 u32 frames published since the one the page had (1: none missed; 0 on the stream,
//          whose messages are shared by every watcher: there the gaps in seq tell)
//   48 ... 63 zero
//   64 f32 distance[w*h] (metres; the library's marker values above 60)
//      f32 gray[w*h]     (0 without a gray image)
//      u32 colour[w*h]   (the library's colour map: bytes red, green, blue, 0)
//      u32 bar[256]      (its colours of 256 distances evenly from the range's min to max)
//
// Ray message (GET /api/rays): the library's point of every pixel at 1 m, and how it moves per
// metre, so that the page turns distances into the library's point cloud:
//   0  "RKVR"  4 u16 header bytes (64)  6 u16 version (1)  8 u32 width  12 u32 height
//   16 ... 63 zero
//   64 f32 at_1m[w*h*3] (x, y, z)   f32 per_metre[w*h*3]
//
// Stream messages from the page (text, JSON): {"min": M, "max": M} colours the frames from now
// on in that range (metres), {} in each frame's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_writers.h"
#include "view_camera.h"

namespace ravik::tool {

struct ColourRange {
    bool automatic = true;  // the frame's own nearest and farthest distance
    float min = 0, max = 0;
};

// The query values "min" and "max" (metres, 0 ... 60, max above min), both empty for the
// automatic range; throws ControlError (400) otherwise.
ColourRange parse_colour_range(const std::string &min, const std::string &max);

// A stream message from the page; throws ControlError (400) naming what is wrong.
ColourRange parse_range_message(const std::string &text);

// The range a frame is coloured with.
ColourRange resolve_range(const LiveFrame &f, ColourRange r);

// 3 bytes per pixel, red, green, blue, through the library's colour map.
std::vector<uint8_t> colour_rgb(const LiveFrame &f, ColourRange r);

std::string frame_message(const LiveFrame &f, ColourRange r, uint32_t published_since,
                          float age_ms);

// at_1m and at_2m: the library's points of a distance image that is 1 m (2 m) everywhere.
std::string rays_message(int w, int h, const std::vector<CloudPoint> &at_1m,
                         const std::vector<CloudPoint> &at_2m);

}  // namespace ravik::tool

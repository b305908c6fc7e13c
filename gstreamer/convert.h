// Decoded images of one raw frame in the element's outputs: z-depth and amplitude as 16-bit
// values, and the raw frame behind its information record. Uses the library's public decode,
// lens and point-cloud calls, as the ravik tool's depth16.png does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::gst {

class FrameConverter {
  public:
    // z-depth in millimetres (the line of sight's length times its ray's z component through
    // the camera's lens), 0 where the pixel has no distance. out holds width x height values.
    // False when the driver cannot decode the frame. lens_known tells whether the camera's own
    // lens was used (else a nominal 70-degree pinhole, as the tool uses).
    bool z_depth_mm(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info,
                    uint16_t *out, bool *lens_known);
    // Amplitude (gray) counts, rounded and clamped to 0 ... 65535; false as above.
    bool amplitude(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info,
                   uint16_t *out);

  private:
    bool decode_distance(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info);

    std::vector<float> values_;  // distance (metres) or gray of the last frame
    std::vector<float> xyz_;     // points of the valid pixels, in scan order
};

// Pixels of a frame's image; 0 for a record that names no usable size.
size_t frame_pixels(const ravik_frame_info_t &info);

// Bytes of one buffer of the raw output: the information record, then the frame's bytes.
inline constexpr size_t kRawRecordBytes = sizeof(ravik_frame_info_t);
size_t raw_buffer_bytes(const ravik_frame_info_t &info);
// Writes the record (as the public header lays it out, little-endian) and the frame's bytes.
void pack_raw(const ravik_frame_info_t &info, const uint8_t *raw, uint8_t *out);

}  // namespace ravik::gst

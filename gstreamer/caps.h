// Caps of the element's outputs: GRAY16_LE video for z-depth and amplitude, and
// "application/x-ravik-frame" for raw frames, whose caps repeat the information record's fields
// that stay the same from frame to frame.
#pragma once

#include <gst/gst.h>

#include "ravik/ravik.h"
#include "settings.h"

namespace ravik::gst {

inline constexpr const char *kRawMediaType = "application/x-ravik-frame";

// Everything the element can produce (its pad template).
GstCaps *template_caps();
// What it produces for this output, before any frame is known.
GstCaps *output_caps(Output out);
// The fixed caps of a frame like info in this output.
GstCaps *frame_caps(Output out, const ravik_frame_info_t &info);
// Whether a frame like b needs caps other than a frame like a.
bool caps_differ(Output out, const ravik_frame_info_t &a, const ravik_frame_info_t &b);

}  // namespace ravik::gst

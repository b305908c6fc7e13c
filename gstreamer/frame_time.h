// Buffer times: a frame's running time on the element's clock, from when its bytes arrived.
#pragma once

#include <gst/gst.h>

#include "ravik/ravik.h"

namespace ravik::gst {

// Running time of a frame just fetched from dev (GST_CLOCK_TIME_NONE without a clock).
GstClockTime frame_running_time(GstElement *element, ravik_dev_t *dev,
                                const ravik_frame_info_t &info);

}  // namespace ravik::gst

// Buffer times: when a frame's last byte arrived, as the pipeline's running time on the
// element's clock and as wall-clock time, and whether frames were lost before it.
#pragma once

#include <gst/gst.h>

#include "ravik/ravik.h"

namespace ravik::gst {

struct FrameTimes {
    GstClockTime running = GST_CLOCK_TIME_NONE;  // none without a clock
    GstClockTime unix_ns = GST_CLOCK_TIME_NONE;  // CLOCK_REALTIME; none when the library lost it
    bool lost_before = false;  // frames dropped on the link or discarded since the previous one
};

// The times of a frame just fetched from dev.
FrameTimes frame_times(GstElement *element, ravik_dev_t *dev, const ravik_frame_info_t &info);

}  // namespace ravik::gst

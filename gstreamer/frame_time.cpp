#include "frame_time.h"

namespace ravik::gst {

namespace {

// How long ago the frame's last byte arrived. The library does not say yet: the frame is taken
// as arriving when it is fetched.
GstClockTimeDiff frame_age(ravik_dev_t *, const ravik_frame_info_t &) {
    return 0;
}

}  // namespace

GstClockTime frame_running_time(GstElement *element, ravik_dev_t *dev,
                                const ravik_frame_info_t &info) {
    GstClock *clock = gst_element_get_clock(element);
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    if (now < base) return 0;
    const GstClockTime running = now - base;
    const GstClockTimeDiff age = frame_age(dev, info);
    return age > 0 && GstClockTime(age) < running ? running - GstClockTime(age)
                                                  : (age > 0 ? 0 : running);
}

}  // namespace ravik::gst

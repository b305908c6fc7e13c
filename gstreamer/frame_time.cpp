#include "frame_time.h"

#include <time.h>

namespace ravik::gst {

namespace {

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The running time now on the element's clock; none without a clock.
GstClockTime running_now(GstElement *element) {
    GstClock *clock = gst_element_get_clock(element);
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    return now > base ? now - base : 0;
}

}  // namespace

FrameTimes frame_times(GstElement *element, ravik_dev_t *dev, const ravik_frame_info_t &info) {
    FrameTimes t;
    // The library's arrival time is on CLOCK_MONOTONIC: the frame's age now is taken off the
    // element clock's present, whatever clock the pipeline runs on.
    ravik_frame_meta_t meta{};
    meta.struct_size = sizeof meta;
    const bool known = ravik_frame_get_meta(dev, &info, &meta) && meta.last_byte_mono_ns > 0;
    const int64_t age = known ? monotonic_ns() - meta.last_byte_mono_ns : 0;
    t.running = running_now(element);
    if (GST_CLOCK_TIME_IS_VALID(t.running) && age > 0)
        t.running = GstClockTime(age) < t.running ? t.running - GstClockTime(age) : 0;
    if (known && meta.last_byte_wall_ns > 0) t.unix_ns = GstClockTime(meta.last_byte_wall_ns);
    t.lost_before = known && (meta.dropped_before > 0 || meta.discarded_before > 0);
    return t;
}

}  // namespace ravik::gst

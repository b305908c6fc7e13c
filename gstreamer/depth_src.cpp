#include "depth_src.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <vector>

#include "buffers.h"
#include "camera.h"
#include "caps.h"
#include "convert.h"
#include "frame_time.h"
#include "settings.h"

GST_DEBUG_CATEGORY_STATIC(ravik_depth_src_debug);
#define GST_CAT_DEFAULT ravik_depth_src_debug

namespace ravik::gst {

static_assert(std::endian::native == std::endian::little, "GRAY16_LE is written as it is held");

namespace {

constexpr size_t kMaxFrameBytes = 6220800;  // the largest frame the library delivers
// Frame period assumed for the latency until frames have been timed.
constexpr GstClockTime kDefaultPeriod = GST_SECOND / 30;
// Frames the library keeps for a slow pipeline: how late a frame can be handed on at most.
constexpr GstClockTime kFramesKept = 20;

// Everything the element keeps; the GObject instance holds a pointer to it.
struct DepthSource {
    std::mutex mu;  // guards settings, changed and the caps (caps queries come from any thread)
    Settings settings;
    bool changed = false;
    Output output = Output::depth;  // in force since the start
    bool started = false;
    ravik_frame_info_t caps_info{};
    bool geometry_known = false;  // caps_info holds the frames' size

    // The streaming thread's (and start/stop's, which never run beside it).
    Camera camera;
    std::vector<uint8_t> raw = std::vector<uint8_t>(kMaxFrameBytes);
    FrameConverter convert;
    FrameBuffers buffers;
    bool told_no_lens = false;
    bool dropped_stale = false;  // frames from a pause were dropped before the next one
    uint64_t frames = 0;
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;

    std::atomic<bool> flushing{false};
    std::atomic<GstClockTime> period{kDefaultPeriod};
    std::atomic<GstClockTime> reported_period{kDefaultPeriod};  // in the last latency answer
};

}  // namespace
}  // namespace ravik::gst

struct _GstRavikDepthSrc {
    GstPushSrc parent;
    ravik::gst::DepthSource *impl;
};

G_DEFINE_TYPE(GstRavikDepthSrc, gst_ravik_depth_src, GST_TYPE_PUSH_SRC)

namespace ravik::gst {

namespace {

DepthSource &self_of(gpointer object) {
    return *GST_RAVIK_DEPTH_SRC(object)->impl;
}

struct ErrorKind {
    const char *name;
    GstResourceError code;
};

// The resource error a failure's name falls under; capture errors are read errors.
GstResourceError resource_code(const std::string &name) {
    static const ErrorKind kinds[] = {{"no camera", GST_RESOURCE_ERROR_NOT_FOUND},
                                      {"cannot open camera", GST_RESOURCE_ERROR_BUSY},
                                      {"setting refused", GST_RESOURCE_ERROR_SETTINGS},
                                      {"bad calibration folder", GST_RESOURCE_ERROR_SETTINGS},
                                      {"camera unplugged", GST_RESOURCE_ERROR_NOT_FOUND}};
    for (const ErrorKind &k : kinds)
        if (name == k.name) return k.code;
    return GST_RESOURCE_ERROR_READ;
}

// Posts the failure on the bus: its name is the error's message.
void post_error(GstRavikDepthSrc *src, const Failure &f) {
    GST_WARNING_OBJECT(src, "%s: %s", f.name.c_str(), f.detail.c_str());
    GstStructure *details =
        gst_structure_new("details", "ravik-error", G_TYPE_STRING, f.name.c_str(), nullptr);
    gst_element_message_full_with_details(GST_ELEMENT(src), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                                          resource_code(f.name), g_strdup(f.name.c_str()),
                                          g_strdup(f.detail.c_str()), __FILE__, GST_FUNCTION,
                                          __LINE__, details);
}

// The library's console follows the element's debug level one step down (it writes to
// standard output, which a pipeline may be writing to, so it stays off unless asked for):
// info shows the library's warnings, debug its information, log and beyond its debug lines.
int library_console_level() {
    const GstDebugLevel l = gst_debug_category_get_threshold(GST_CAT_DEFAULT);
    if (l >= GST_LEVEL_LOG) return 1;
    if (l >= GST_LEVEL_DEBUG) return 2;
    if (l >= GST_LEVEL_INFO) return 3;
    return 5;
}

Settings settings_snapshot(DepthSource &d, bool *changed) {
    std::lock_guard<std::mutex> hold(d.mu);
    *changed = d.changed;
    d.changed = false;
    return d.settings;
}

gboolean start(GstBaseSrc *base) {
    auto *src = GST_RAVIK_DEPTH_SRC(base);
    DepthSource &d = self_of(base);
    bool changed = false;
    const Settings s = settings_snapshot(d, &changed);
    library_acquire(library_console_level());
    Failure f = d.camera.open(s);
    if (!f.failed()) f = d.camera.apply(s);
    if (f.failed()) {
        post_error(src, f);
        d.camera.close();
        library_release();
        return FALSE;
    }
    GST_INFO_OBJECT(src, "camera %s at %s (serial %s)", d.camera.device()->product,
                    d.camera.location().c_str(), d.camera.serial().c_str());
    {
        std::lock_guard<std::mutex> hold(d.mu);
        d.output = s.output;
        d.started = true;
        d.geometry_known = false;
    }
    d.told_no_lens = false;
    d.dropped_stale = false;
    d.frames = 0;
    d.last_pts = GST_CLOCK_TIME_NONE;
    d.period = kDefaultPeriod;
    d.reported_period = kDefaultPeriod;
    return TRUE;
}

gboolean stop(GstBaseSrc *base) {
    DepthSource &d = self_of(base);
    d.camera.close();
    library_release();
    d.buffers.release();
    std::lock_guard<std::mutex> hold(d.mu);
    d.started = false;
    d.geometry_known = false;
    return TRUE;
}

// Wakes a fetch waiting for the camera: stopping the capture ends it at once.
gboolean unlock(GstBaseSrc *base) {
    DepthSource &d = self_of(base);
    d.flushing = true;
    if (ravik_dev_t *dev = d.camera.device()) ravik_cap_stop(dev);
    return TRUE;
}

gboolean unlock_stop(GstBaseSrc *base) {
    self_of(base).flushing = false;
    return TRUE;
}

GstCaps *get_caps(GstBaseSrc *base, GstCaps *filter) {
    DepthSource &d = self_of(base);
    GstCaps *caps = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.mu);
        if (d.geometry_known)
            caps = frame_caps(d.output, d.caps_info);
        else  // before the start, the output the property names
            caps = output_caps(d.started ? d.output : d.settings.output);
    }
    if (!filter) return caps;
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

// The image size comes with the first frame: until then there is nothing to negotiate.
gboolean negotiate(GstBaseSrc *base) {
    DepthSource &d = self_of(base);
    {
        std::lock_guard<std::mutex> hold(d.mu);
        if (!d.geometry_known) return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_ravik_depth_src_parent_class)->negotiate(base);
}

// A live source: frames reach downstream up to a frame period after their time stamp, and the
// library holds at most kFramesKept of them for a pipeline that falls behind.
gboolean query(GstBaseSrc *base, GstQuery *q) {
    if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY)
        return GST_BASE_SRC_CLASS(gst_ravik_depth_src_parent_class)->query(base, q);
    DepthSource &d = self_of(base);
    const GstClockTime period = d.period;
    d.reported_period = period;
    gst_query_set_latency(q, TRUE, period, period * kFramesKept);
    return TRUE;
}

// Settings changed while running reach the camera before the next frame.
bool apply_changes(GstRavikDepthSrc *src, DepthSource &d) {
    bool changed = false;
    const Settings s = settings_snapshot(d, &changed);
    if (!changed) return true;
    const Failure f = d.camera.apply(s);
    if (!f.failed()) return true;
    post_error(src, f);
    return false;
}

GstFlowReturn fetch(GstRavikDepthSrc *src, DepthSource &d, ravik_frame_info_t *info) {
    for (;;) {
        if (d.flushing) return GST_FLOW_FLUSHING;
        if (Failure f = d.camera.ensure_capturing(); f.failed()) {
            if (d.flushing) return GST_FLOW_FLUSHING;
            post_error(src, f);
            return GST_FLOW_ERROR;
        }
        if (d.flushing) return GST_FLOW_FLUSHING;  // an unlock while the capture started
        const int n =
            ravik_cap_get_frames(d.camera.device(), 1, d.raw.data(), uint32_t(d.raw.size()), info);
        if (d.flushing) return GST_FLOW_FLUSHING;
        // 0: no frame within the library's wait (a slow or triggered camera): wait on. -2: our
        // own stop (an unlock for a pause or a flush) ended the capture; the next frame asked
        // for starts it again.
        if (n == 0) continue;
        if (n == -2) return GST_FLOW_FLUSHING;
        if (n < 0) {
            post_error(src, d.camera.capture_failure(n));
            return GST_FLOW_ERROR;
        }
        if (info->frame_size <= d.raw.size() && frame_pixels(*info) > 0) return GST_FLOW_OK;
        GST_WARNING_OBJECT(src, "frame %u has no usable size (%ux%u, %u bytes): skipped",
                           info->frame_idx, info->width, info->height, info->frame_size);
    }
}

// The next frame that arrived after the last one handed on. The camera goes on while the
// pipeline pauses, and the running time stands still meanwhile: frames that came during a pause
// are no longer live and are dropped, not stamped before the frame that came before them.
GstFlowReturn next_frame(GstRavikDepthSrc *src, DepthSource &d, ravik_frame_info_t *info,
                         FrameTimes *times) {
    for (;;) {
        if (GstFlowReturn r = fetch(src, d, info); r != GST_FLOW_OK) return r;
        *times = frame_times(GST_ELEMENT(src), d.camera.device(), *info);
        const bool stale = GST_CLOCK_TIME_IS_VALID(times->running) &&
                           GST_CLOCK_TIME_IS_VALID(d.last_pts) && times->running <= d.last_pts;
        if (!stale) {
            times->lost_before = times->lost_before || d.dropped_stale;
            d.dropped_stale = false;
            return GST_FLOW_OK;
        }
        GST_DEBUG_OBJECT(src, "frame %u came during a pause: dropped", info->frame_idx);
        d.dropped_stale = true;
    }
}

// Caps follow the frames: the first frame, and any whose size (or raw format) changes.
GstFlowReturn follow_caps(GstRavikDepthSrc *src, DepthSource &d, const ravik_frame_info_t &info) {
    {
        std::lock_guard<std::mutex> hold(d.mu);
        if (d.geometry_known && !caps_differ(d.output, d.caps_info, info)) return GST_FLOW_OK;
        d.caps_info = info;
        d.geometry_known = true;
    }
    if (gst_base_src_negotiate(GST_BASE_SRC(src))) return GST_FLOW_OK;
    return GST_PAD_IS_FLUSHING(GST_BASE_SRC_PAD(src)) ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
}

bool fill(GstRavikDepthSrc *src, DepthSource &d, const ravik_frame_info_t &info, uint8_t *out) {
    ravik_dev_t *dev = d.camera.device();
    auto *px = reinterpret_cast<uint16_t *>(out);
    switch (d.output) {
        case Output::raw:
            pack_raw(info, d.raw.data(), out);
            return true;
        case Output::amplitude:
            return d.convert.amplitude(dev, d.raw.data(), info, px);
        case Output::depth:
            break;
    }
    bool lens_known = true;
    if (!d.convert.z_depth_mm(dev, d.raw.data(), info, px, &lens_known)) return false;
    if (!lens_known && !d.told_no_lens)
        GST_ELEMENT_WARNING(src, STREAM, FORMAT, ("no lens"),
                            ("the camera's driver reports no lens: z-depth uses a nominal "
                             "70-degree pinhole"));
    d.told_no_lens = d.told_no_lens || !lens_known;
    return true;
}

size_t buffer_bytes(Output out, const ravik_frame_info_t &info) {
    return out == Output::raw ? raw_buffer_bytes(info) : frame_pixels(info) * 2;
}

// Whether two frame periods differ by more than a quarter.
bool far_apart(GstClockTime a, GstClockTime b) {
    return a > b + b / 4 || a + a / 4 < b;
}

// Keeps the frame period (for durations and the latency) from the frames' times; tells the
// pipeline when the camera's rate turns out far from the latency it was told.
void follow_period(GstRavikDepthSrc *src, DepthSource &d, GstClockTime pts) {
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(d.last_pts) || pts <= d.last_pts)
        return;
    const GstClockTime dt = pts - d.last_pts;
    const GstClockTime period = d.frames < 3 ? dt : (d.period * 7 + dt) / 8;
    d.period = period;
    if (d.frames >= 8 && far_apart(period, d.reported_period)) {
        d.reported_period = period;
        gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
    }
}

// Time stamps (the running time of the frame's arrival), the capture's wall-clock time as a
// reference time stamp "timestamp/x-unix", and a discontinuity after lost frames.
void time_buffer(GstRavikDepthSrc *src, DepthSource &d, GstBuffer *buf, const FrameTimes &t) {
    static GstStaticCaps unix_time = GST_STATIC_CAPS("timestamp/x-unix");
    follow_period(src, d, t.running);
    GST_BUFFER_PTS(buf) = t.running;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buf) = d.period;
    GST_BUFFER_OFFSET(buf) = d.frames;
    GST_BUFFER_OFFSET_END(buf) = d.frames + 1;
    if (GST_CLOCK_TIME_IS_VALID(t.unix_ns))
        gst_buffer_add_reference_timestamp_meta(buf, gst_static_caps_get(&unix_time), t.unix_ns,
                                                GST_CLOCK_TIME_NONE);
    if (t.lost_before || d.frames == 0) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    if (GST_CLOCK_TIME_IS_VALID(t.running)) d.last_pts = t.running;
    ++d.frames;
}

GstFlowReturn create(GstPushSrc *push, GstBuffer **out) {
    auto *src = GST_RAVIK_DEPTH_SRC(push);
    DepthSource &d = self_of(push);
    if (!apply_changes(src, d)) return GST_FLOW_ERROR;
    ravik_frame_info_t info{};
    FrameTimes times;
    if (GstFlowReturn r = next_frame(src, d, &info, &times); r != GST_FLOW_OK) return r;
    if (GstFlowReturn r = follow_caps(src, d, info); r != GST_FLOW_OK) return r;
    GstBuffer *buf = d.buffers.take(buffer_bytes(d.output, info));
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
        if (buf) gst_buffer_unref(buf);
        GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT, ("out of memory"), (nullptr));
        return GST_FLOW_ERROR;
    }
    const bool ok = fill(src, d, info, map.data);
    gst_buffer_unmap(buf, &map);
    if (!ok) {
        gst_buffer_unref(buf);
        post_error(src, {"decode failed", "the camera's driver could not decode frame " +
                                              std::to_string(info.frame_idx) + " (format " +
                                              std::to_string(info.frame_format) + ")"});
        return GST_FLOW_ERROR;
    }
    time_buffer(src, d, buf, times);
    *out = buf;
    return GST_FLOW_OK;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    DepthSource &d = self_of(object);
    std::lock_guard<std::mutex> hold(d.mu);
    if (!set_setting(d.settings, id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    d.changed = d.changed || applies_while_running(id);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    DepthSource &d = self_of(object);
    std::lock_guard<std::mutex> hold(d.mu);
    if (!get_setting(d.settings, id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void finalize(GObject *object) {
    delete GST_RAVIK_DEPTH_SRC(object)->impl;
    G_OBJECT_CLASS(gst_ravik_depth_src_parent_class)->finalize(object);
}

}  // namespace
}  // namespace ravik::gst

static void gst_ravik_depth_src_class_init(GstRavikDepthSrcClass *klass) {
    using namespace ravik::gst;
    GST_DEBUG_CATEGORY_INIT(ravik_depth_src_debug, "ravikdepthsrc", 0, "ravik depth source");
    auto *object = G_OBJECT_CLASS(klass);
    object->set_property = set_property;
    object->get_property = get_property;
    object->finalize = finalize;
    install_properties(object);

    auto *element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "ravik depth camera source", "Source/Video",
        "Z-depth (millimetres), amplitude or raw frames of a ravik time-of-flight camera",
        "libravik");
    GstCaps *caps = template_caps();
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    auto *base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->stop = stop;
    base->unlock = unlock;
    base->unlock_stop = unlock_stop;
    base->get_caps = get_caps;
    base->negotiate = negotiate;
    base->query = query;
    GST_PUSH_SRC_CLASS(klass)->create = create;
}

static void gst_ravik_depth_src_init(GstRavikDepthSrc *src) {
    src->impl = new ravik::gst::DepthSource();
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(src), FALSE);
}

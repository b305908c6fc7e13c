#include "caps.h"

namespace ravik::gst {

namespace {

// A camera's frame rate is its own and may change (triggered cameras): variable, 0/1.
constexpr const char *kDepthCaps =
    "video/x-raw, format=(string)GRAY16_LE, width=(int)[1,65535], height=(int)[1,65535], "
    "framerate=(fraction)[0/1,1000/1]";
constexpr const char *kRawCaps =
    "application/x-ravik-frame, width=(int)[1,65535], height=(int)[1,65535], "
    "frame-format=(int)[0,65535], pixel-bytes=(int)[0,255], framerate=(fraction)[0/1,1000/1]";

}  // namespace

GstCaps *template_caps() {
    GstCaps *caps = gst_caps_from_string(kDepthCaps);
    gst_caps_append(caps, gst_caps_from_string(kRawCaps));
    return caps;
}

GstCaps *output_caps(Output out) {
    return gst_caps_from_string(out == Output::raw ? kRawCaps : kDepthCaps);
}

GstCaps *frame_caps(Output out, const ravik_frame_info_t &info) {
    const int w = int(info.width), h = int(info.height);
    if (out == Output::raw)
        return gst_caps_new_simple(kRawMediaType, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
                                   "frame-format", G_TYPE_INT, int(info.frame_format),
                                   "pixel-bytes", G_TYPE_INT, int(info.pixel_bytes), "framerate",
                                   GST_TYPE_FRACTION, 0, 1, nullptr);
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY16_LE", "width",
                               G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                               GST_TYPE_FRACTION, 0, 1, nullptr);
}

bool caps_differ(Output out, const ravik_frame_info_t &a, const ravik_frame_info_t &b) {
    if (a.width != b.width || a.height != b.height) return true;
    return out == Output::raw &&
           (a.frame_format != b.frame_format || a.pixel_bytes != b.pixel_bytes);
}

}  // namespace ravik::gst

// ravikdepthsrc: a live GStreamer source of a ravik time-of-flight camera's z-depth (GRAY16_LE
// in millimetres), amplitude (GRAY16_LE) or raw frames with their information record.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_RAVIK_DEPTH_SRC (gst_ravik_depth_src_get_type())
G_DECLARE_FINAL_TYPE(GstRavikDepthSrc, gst_ravik_depth_src, GST, RAVIK_DEPTH_SRC, GstPushSrc)

G_END_DECLS

// The plugin "ravik": registers its element with GStreamer.
#include <gst/gst.h>

#include "depth_src.h"

namespace {

gboolean plugin_init(GstPlugin *plugin) {
    return gst_element_register(plugin, "ravikdepthsrc", GST_RANK_NONE, GST_TYPE_RAVIK_DEPTH_SRC);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ravik,
                  "Depth, amplitude and raw frames of ravik time-of-flight cameras", plugin_init,
                  RAVIK_GST_VERSION, GST_LICENSE_UNKNOWN, "libravik", "libravik")

#include "buffers.h"

namespace ravik::gst {

namespace {

// Frames under way at once: in the element, in queues, in a sink. More are made when needed.
constexpr guint kKeptBuffers = 4;

GstBufferPool *new_pool(size_t size) {
    GstBufferPool *pool = gst_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, nullptr, guint(size), kKeptBuffers, 0);
    if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
        gst_object_unref(pool);
        return nullptr;
    }
    return pool;
}

}  // namespace

FrameBuffers::~FrameBuffers() {
    release();
}

void FrameBuffers::release() {
    if (!pool_) return;
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
    pool_ = nullptr;
    size_ = 0;
}

GstBuffer *FrameBuffers::take(size_t size) {
    if (size != size_) {
        release();
        pool_ = new_pool(size);
        if (!pool_) return nullptr;
        size_ = size;
    }
    GstBuffer *buf = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buf, nullptr) != GST_FLOW_OK) return nullptr;
    return buf;
}

}  // namespace ravik::gst

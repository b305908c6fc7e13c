// Buffers for the element's frames from a pool of one size, so that a frame's memory is used
// again once downstream lets it go instead of being allocated and faulted in anew each frame.
#pragma once

#include <gst/gst.h>

#include <cstddef>

namespace ravik::gst {

class FrameBuffers {
  public:
    FrameBuffers() = default;
    ~FrameBuffers();  // buffers still downstream keep their pool alive until they come back
    FrameBuffers(const FrameBuffers &) = delete;
    FrameBuffers &operator=(const FrameBuffers &) = delete;

    // A buffer of size bytes (a new pool when the size changes); null when memory is short.
    GstBuffer *take(size_t size);
    void release();

  private:
    GstBufferPool *pool_ = nullptr;
    size_t size_ = 0;
};

}  // namespace ravik::gst

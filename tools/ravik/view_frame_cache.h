// The frame stream's messages, made once per frame and colouring for every watcher: a watcher
// gets a shared read-only WebSocket frame (a binary frame around view_wire.h's frame message),
// never a copy of its own. Watchers that leave the colour range to the frame share one message;
// each fixed range in use has its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "view_camera.h"
#include "view_wire.h"

namespace ravik::tool {

using SharedMessage = std::shared_ptr<const std::string>;

struct FrameMessage {
    SharedMessage bytes;
    uint64_t seq = 0;  // the frame's
};

class FrameMessages {
  public:
    // The message of frame f, or of a newer frame asked for already, in range r: made at the
    // first request for that frame and range and kept while the frame is the newest asked
    // for. Any thread.
    FrameMessage get(const std::shared_ptr<const LiveFrame> &f, const ColourRange &r);

  private:
    std::mutex mu_;
    std::shared_ptr<const LiveFrame> frame_;                   // the messages are of this one
    std::vector<std::pair<ColourRange, SharedMessage>> made_;  // one per colouring in use
};

// The WebSocket binary frame of a frame message (published_since 0: the page counts the gaps
// in seq itself, for a message is shared by watchers that had different frames before).
std::string stream_message(const LiveFrame &f, const ColourRange &r);

}  // namespace ravik::tool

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

class FrameMessages {
  public:
    // Frame f's message in range r: made at the first request for f and r and kept while f is
    // the newest frame asked for. Any thread.
    SharedMessage get(const std::shared_ptr<const LiveFrame> &f, const ColourRange &r);

  private:
    std::mutex mu_;
    uint64_t seq_ = 0;                                         // the frame the messages are of
    std::vector<std::pair<ColourRange, SharedMessage>> made_;  // one per colouring in use
};

// The WebSocket binary frame of a frame message (published_since 0: the page counts the gaps
// in seq itself, for a message is shared by watchers that had different frames before).
std::string stream_message(const LiveFrame &f, const ColourRange &r);

}  // namespace ravik::tool

// The frame stream of `ravik view`: every published frame is pushed to the WebSocket watchers
// (view_push_client.h) by a few event loops, each serving its share of them with epoll; no
// watcher has a thread or a queue. A watcher thread wakes the loops when the camera publishes.
// Each frame is coloured and framed once per colour range in use (view_frame_cache.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view_camera.h"
#include "view_frame_cache.h"
#include "view_push_client.h"

namespace ravik::tool {

class PushLoop;

class FramePush {
  public:
    FramePush(ViewCamera &cam, const PushLimits &limits = {});
    ~FramePush();  // stop()
    FramePush(const FramePush &) = delete;
    FramePush &operator=(const FramePush &) = delete;

    // A place for one more watcher, held until adopt() or release(); false when all are taken.
    bool reserve();
    void release();
    // Takes over a connection whose handshake was accepted, with a place reserve() gave:
    // reply (the handshake's answer) is sent first; early holds bytes the client sent after
    // its handshake. Closed at once when the stream has stopped.
    void adopt(int fd, std::string reply, std::string early);
    // Says goodbye to every watcher, closes their connections and ends the threads.
    void stop();

  private:
    void watch();

    ViewCamera &cam_;
    const PushLimits limits_;
    FrameMessages messages_;
    std::atomic<size_t> places_{0};  // reserved and connected watchers
    std::atomic<size_t> next_loop_{0};
    std::mutex adopt_mu_;  // adoptions against the loops' end
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<PushLoop>> loops_;
    std::thread watcher_;
};

}  // namespace ravik::tool

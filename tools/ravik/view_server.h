// The HTTP side of `ravik view` (cpp-httplib): the page's fixed files, the frame stream, the
// status, the settings and the downloads, behind the request guard. Limits keep it alive
// against malformed requests, huge headers and bodies and slow clients: bodies of 64 KiB at
// most and the per-request limits of view_http_limits.h.
//
// API (every /api/ request carries the header X-Ravik-Token with the run's token):
//   GET  /api/status                       JSON: capture, counters, errors, settings, controls
//   GET  /api/frame?after=SEQ[&min=M&max=M] the first frame after SEQ (binary, view_wire.h);
//                                          204 when none came within a second (the
//                                          request waits without holding a thread)
//   GET  /api/rays                         the lens rays of the current frame size (binary)
//   GET  /api/download?kind=K[&min&max]    the current frame: colour.png, depth16.png, cloud.ply
//   POST /api/control {"name", "value"}    changes a setting; JSON with the accepted value
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "view_assets.h"
#include "view_camera.h"
#include "view_guard.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ravik::tool {

class LimitedServer;

class ViewServer {
  public:
    ViewServer(ViewCamera &cam, const ViewAssets &assets);
    ~ViewServer();  // stops serving
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Binds the address and returns the port (the chosen one for port 0); throws Error when
    // the address cannot be used.
    int bind(const ListenAddress &addr);
    void start();  // serves on a thread of its own
    void stop();
    const std::string &token() const { return token_; }

  private:
    void install_routes();
    bool frame_ready(const std::string &request_line) const;
    void watch_frames();
    // Routes; a ControlError they throw becomes its status and message.
    bool admit(const httplib::Request &req, httplib::Response &res) const;
    bool ranges_ok(const httplib::Request &req, httplib::Response &res) const;
    void frame(const httplib::Request &req, httplib::Response &res);
    void rays(httplib::Response &res);
    void download(const httplib::Request &req, httplib::Response &res);
    void control(const httplib::Request &req, httplib::Response &res);
    void page_file(const httplib::Request &req, httplib::Response &res) const;

    ViewCamera &cam_;
    const ViewAssets &assets_;
    std::string token_;
    std::unique_ptr<RequestGuard> guard_;
    std::unique_ptr<LimitedServer> http_;
    std::thread thread_;
    std::atomic<bool> watching_{true};
    std::thread watcher_;
};

}  // namespace ravik::tool

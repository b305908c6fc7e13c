// The HTTP side of `ravik view` (cpp-httplib): the page's fixed files, the status, the settings
// and the downloads, behind the request guard, and the WebSocket frame stream (view_push.h).
// Limits keep it alive against malformed requests, huge headers and bodies and slow clients:
// bodies of 64 KiB at most and the per-request limits of view_http_limits.h.
//
// API (every /api/ request carries the header X-Ravik-Token with the run's token, the stream
// its query value token, for a browser gives a WebSocket no headers of its own):
//   GET  /api/stream?token=T               WebSocket: each new frame as a binary message
//                                          (view_wire.h); text messages set the colour range
//   GET  /api/status                       JSON: capture, counters, errors, settings, controls
//   GET  /api/rays                         the lens rays of the current frame size (binary)
//   GET  /api/download?kind=K[&min&max]    the current frame: colour.png, depth16.png, cloud.ply
//   POST /api/control {"name", "value"}    changes a setting; JSON with the accepted value
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "view_assets.h"
#include "view_camera.h"
#include "view_guard.h"
#include "view_push.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ravik::tool {

class LimitedServer;
struct RoomConnection;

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
    // The stream's WebSocket handshake, before cpp-httplib: true when c was such a request.
    bool take_stream(RoomConnection &c);
    // Routes; a ControlError they throw becomes its status and message.
    bool admit(const httplib::Request &req, httplib::Response &res) const;
    bool ranges_ok(const httplib::Request &req, httplib::Response &res) const;
    void rays(httplib::Response &res);
    void download(const httplib::Request &req, httplib::Response &res);
    void control(const httplib::Request &req, httplib::Response &res);
    void page_file(const httplib::Request &req, httplib::Response &res) const;

    ViewCamera &cam_;
    const ViewAssets &assets_;
    std::string token_;
    std::unique_ptr<RequestGuard> guard_;
    std::unique_ptr<FramePush> push_;  // outlives http_, whose workers hand it connections
    std::unique_ptr<LimitedServer> http_;
    std::thread thread_;
};

}  // namespace ravik::tool

// Connections of the viewer's HTTP server with hard limits. cpp-httplib 0.11 bounds each header
// line and the body, but gives every connection a thread for as long as it is open: idle,
// slow or half-sent connections would take them all. Here the connections wait in a
// WaitingRoom (view_waiting_room.h) without a thread, a request reaches a worker once it has
// arrived whole (at most request_bytes within request_seconds), and its answer must be taken
// within answer_seconds. Pipelined requests are answered in turn. A whole request may be
// taken over before cpp-httplib sees it (the WebSocket upgrade of the frame stream).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "view_waiting_room.h"

namespace ravik::tool {

struct HttpLimits {
    RoomLimits room;
    int answer_seconds = 20;  // from the request's start to the last byte answered
    int io_seconds = 3;       // any single write
    size_t keep_alive_requests = 10000;
};

class LimitedServer : public httplib::Server {
  public:
    // Answers a whole request itself, or not (false: cpp-httplib answers it); when it does, the
    // connection closes afterwards unless it set c.fd to -1, taking the connection over.
    using TakeOver = std::function<bool(RoomConnection &c)>;

    LimitedServer(const HttpLimits &limits, TakeOver take_over);
    ~LimitedServer() override;  // closes every connection

  private:
    // Replaces cpp-httplib's own connection loop (a virtual of httplib::Server): the accepted
    // connection joins the room.
    bool process_and_close_socket(socket_t sock) override;
    bool answer(RoomConnection &c);

    HttpLimits limits_;
    TakeOver take_over_;
    std::unique_ptr<WaitingRoom> room_;
};

}  // namespace ravik::tool

// Connections of the viewer's HTTP server with hard limits. cpp-httplib 0.11 bounds each header
// line and the body, but gives every connection a thread for as long as it is open: idle,
// slow or half-sent connections and long-polling watchers would take them all. Here the
// connections wait in a WaitingRoom (view_waiting_room.h) without a thread, a request reaches
// a worker once it has arrived whole (at most kRequestBytes within kRequestSeconds), and its
// answer must be taken within kAnswerSeconds. Pipelined requests are answered in turn.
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
    // Requests whose request line starts with "GET " + park_prefix wait in the room, without
    // a thread, until ready(request_line) holds or the room's park_ms have passed.
    LimitedServer(const HttpLimits &limits, std::string park_prefix,
                  std::function<bool(const std::string &)> ready);
    ~LimitedServer() override;  // closes every connection

    void wake();  // what parked requests wait for may have happened

  private:
    // Replaces cpp-httplib's own connection loop (a virtual of httplib::Server): the accepted
    // connection joins the room.
    bool process_and_close_socket(socket_t sock) override;
    bool answer(RoomConnection &c);
    bool may_answer(const std::string &request_line) const;

    HttpLimits limits_;
    std::string park_prefix_;
    std::function<bool(const std::string &)> park_ready_;
    std::unique_ptr<WaitingRoom> room_;
};

}  // namespace ravik::tool

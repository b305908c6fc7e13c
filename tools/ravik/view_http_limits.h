// Connections of the viewer's HTTP server with hard limits. cpp-httplib 0.11 bounds each header
// line and the body, but not the number of header lines, nor the time a client may take to send
// a request one byte at a time: a client could fill the memory or hold a connection thread for
// hours. Here every request may read at most kRequestBytes within kRequestSeconds, and its answer
// must be taken within kAnswerSeconds; connection threads are a fixed pool with a bounded queue.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace ravik::tool {

struct HttpLimits {
    size_t request_bytes = 192 * 1024;  // request line, headers and body together
    int request_seconds = 10;           // to send the whole request
    int answer_seconds = 20;            // from the request's start to the last byte answered
    int idle_seconds = 3;               // an open connection between requests
    int io_seconds = 3;                 // any single read or write
    size_t keep_alive_requests = 10000;
    size_t threads = 32;
    size_t queued_connections = 1024;  // beyond: the accepting thread serves (and so slows down)
};

class LimitedServer : public httplib::Server {
  public:
    explicit LimitedServer(const HttpLimits &limits);

  private:
    // Replaces cpp-httplib's own connection loop (a virtual of httplib::Server).
    bool process_and_close_socket(socket_t sock) override;

    HttpLimits limits_;
};

}  // namespace ravik::tool

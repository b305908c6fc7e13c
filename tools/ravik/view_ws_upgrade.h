// The opening handshake of the viewer's frame stream, GET /api/stream?token=TOKEN with the
// WebSocket upgrade headers (RFC 6455, section 4.2). It is held to the API's rules (the server's
// own Host, no Origin but the server's own, which keeps other sites from opening the camera's
// stream in a visitor's browser, and the run's token: browsers cannot add headers to a
// WebSocket, so it travels in the query) and then to the handshake's own.
#pragma once

#include <string>
#include <string_view>

#include "view_guard.h"

namespace ravik::tool {

constexpr std::string_view kStreamPath = "/api/stream";

// True when the request line of head names the stream's path (any method, any query).
bool is_stream_request(std::string_view head);

struct UpgradeAnswer {
    int status = 0;     // 101: the connection is a WebSocket from the next byte on
    std::string reply;  // the whole HTTP answer; a refusal is JSON {"error"} and closes
};

// head: the request line and headers as they arrived, through the blank line; a request with a
// body is refused. room: whether the stream takes one more client.
UpgradeAnswer answer_upgrade(std::string_view head, const RequestGuard &guard, bool room);

}  // namespace ravik::tool

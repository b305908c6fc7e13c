// WebSocket framing (RFC 6455, section 5) for the viewer's frame stream: the server's own frames
// (final, unmasked, length in its shortest form) and a reader of the client's frames that holds
// them to the protocol and to a size limit before anything acts on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::tool {

enum class WsOpcode : uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

// Close codes (section 7.4.1).
constexpr uint16_t kWsNormal = 1000;
constexpr uint16_t kWsGoingAway = 1001;
constexpr uint16_t kWsProtocolError = 1002;
constexpr uint16_t kWsUnsupportedData = 1003;
constexpr uint16_t kWsInvalidData = 1007;
constexpr uint16_t kWsPolicy = 1008;
constexpr uint16_t kWsTooBig = 1009;

// The header of a server frame with n payload bytes: 2, 4 or 10 bytes.
std::string ws_header(WsOpcode op, uint64_t n);
std::string ws_frame(WsOpcode op, std::string_view payload);
std::string ws_close_frame(uint16_t code, std::string_view reason);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool utf8_ok(std::string_view s);

struct WsMessage {
    WsOpcode kind = WsOpcode::kText;  // kText, kBinary, kClose, kPing or kPong
    std::string payload;              // unmasked; a close frame's code and reason as sent
};

class WsReader {
  public:
    // max_message: the most bytes a data message (all its fragments) may carry.
    explicit WsReader(size_t max_message) : max_message_(max_message) {}

    // Takes the next bytes from the client and appends the messages they complete to out.
    // False once the client broke the protocol or the limit: fault_code() and fault_reason()
    // say why (for the close frame), and no more bytes are taken. Never holds more than one
    // frame's header and max_message bytes.
    bool feed(const char *data, size_t n, std::vector<WsMessage> &out);
    uint16_t fault_code() const { return fault_; }
    const std::string &fault_reason() const { return reason_; }

  private:
    struct FrameHead {
        bool fin = false;
        uint8_t op = 0;
        uint64_t len = 0;
        size_t bytes = 0;  // of the header, with the mask
        uint8_t mask[4] = {};
    };
    // Each: 1 done, 0 more bytes needed, -1 fault.
    int read_head(FrameHead *f);
    int check_head(const FrameHead &f);
    int take_frame(std::vector<WsMessage> &out);  // one whole frame from pending_
    bool take_control(WsOpcode op, std::string payload, std::vector<WsMessage> &out);
    int fault(uint16_t code, std::string reason);

    size_t max_message_;
    std::string pending_;
    bool in_message_ = false;  // a fragmented data message has begun
    WsOpcode message_kind_ = WsOpcode::kText;
    std::string message_;
    uint16_t fault_ = 0;
    std::string reason_;
};

}  // namespace ravik::tool

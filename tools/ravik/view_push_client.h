// One watcher of the frame stream, a WebSocket client, as an event loop serves it (never on a
// thread of its own). It is sent the newest frame whenever it has taken the one before: while a
// frame is still being written it is never queued another, so a slow client gets fewer frames,
// not older ones, and holds at most the one message it is being written (shared with every
// other watcher). The client's own frames are held to the protocol (view_ws_frames.h) and to
// small limits, and a client that stops taking what it is sent is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "view_frame_cache.h"
#include "view_wire.h"
#include "view_ws_frames.h"

namespace ravik::tool {

struct PushLimits {
    size_t max_clients = 256;
    size_t message_bytes = 4096;         // a message from the client (its colour range)
    size_t reply_bytes = 8192;           // replies (pongs, errors) waiting behind a frame
    int stall_seconds = 10;              // a frame or reply not taken in this time: cut off
    int send_buffer_bytes = 512 * 1024;  // the kernel's send buffer per client
    int ping_seconds = 15;               // a silent client is pinged after this
    int silence_seconds = 45;            // and is taken for gone after this
    int close_ms = 2000;                 // waiting for the client's end after our close
    int recolour_ms = 100;               // a new colour range is shown this soon at most
    size_t loops = 4;                    // event loops sharing the clients
};

class PushClient {
  public:
    using Clock = std::chrono::steady_clock;

    // fd: the accepted connection after its handshake (taken over: closed with this object);
    // reply: the handshake's answer, sent first; early: bytes the client sent after its
    // handshake.
    PushClient(int fd, std::string reply, const std::string &early, const PushLimits &limits,
               Clock::time_point now);
    ~PushClient();
    PushClient(const PushClient &) = delete;
    PushClient &operator=(const PushClient &) = delete;

    int fd() const { return fd_; }
    // Takes what the socket holds (a bounded amount per call).
    void on_readable(Clock::time_point now);
    // True when the client should be sent frame seq now: it is open, takes no frame at the
    // moment, and has an older frame or has asked for another colouring since.
    bool ready_for(uint64_t seq, Clock::time_point now) const;
    const ColourRange &range() const { return range_; }
    void send_frame(SharedMessage m, uint64_t seq, Clock::time_point now);
    // Writes what waits, as far as the socket takes it; true while bytes are left for later.
    bool pump(Clock::time_point now);
    // Pings, silence, stalls and the end of a close.
    void tick(Clock::time_point now);
    // Says goodbye (status 1001) if the socket takes it at once; the server stops.
    void going_away();
    bool done() const { return state_ == State::kDone; }

  private:
    enum class State { kOpen, kClosing, kDone };
    void take(const char *data, size_t n, Clock::time_point now);
    void act_on(const WsMessage &m);
    void reply(std::string frame);
    void close_with(uint16_t code, const std::string &reason);
    bool write_some(const std::string &bytes, size_t *sent);
    void finish();

    int fd_;
    const PushLimits &limits_;
    WsReader reader_;
    State state_ = State::kOpen;
    bool write_shut_ = false;
    Clock::time_point close_by_{};
    ColourRange range_;
    bool recolour_ = false;  // a new range since the last frame
    uint64_t seq_ = 0;       // the last frame sent (or being sent)
    Clock::time_point sent_at_{};
    SharedMessage frame_;  // the frame being written, and how far
    size_t frame_sent_ = 0;
    std::string replies_;  // whole control and text frames, written between frames
    size_t replies_sent_ = 0;
    Clock::time_point waiting_since_{};  // the oldest output not yet taken
    Clock::time_point heard_;            // the client's last bytes
    bool pinged_ = false;
};

}  // namespace ravik::tool

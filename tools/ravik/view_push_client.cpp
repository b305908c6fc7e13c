#include "view_push_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "view_controls.h"

namespace ravik::tool {

namespace {

constexpr size_t kClientReadChunk = 16 * 1024;
// Taken per readiness at most, so that a flooding client cannot hold its loop.
constexpr size_t kReadPerCall = 64 * 1024;

}  // namespace

PushClient::PushClient(int fd, std::string reply, const std::string &early,
                       const PushLimits &limits, Clock::time_point now)
    : fd_(fd),
      limits_(limits),
      reader_(limits.message_bytes),
      replies_(std::move(reply)),
      waiting_since_(now),
      heard_(now) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes,
               sizeof limits_.send_buffer_bytes);
    if (!early.empty()) take(early.data(), early.size(), now);
}

PushClient::~PushClient() {
    if (fd_ >= 0) close(fd_);
}

void PushClient::finish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    state_ = State::kDone;
    frame_.reset();
    replies_.clear();
    replies_sent_ = 0;
}

void PushClient::on_readable(Clock::time_point now) {
    char buf[kClientReadChunk];
    for (size_t total = 0; state_ != State::kDone && total < kReadPerCall;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += size_t(n);
            take(buf, size_t(n), now);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) finish();  // gone
            return;
        }
    }
}

void PushClient::take(const char *data, size_t n, Clock::time_point now) {
    heard_ = now;
    pinged_ = false;
    if (state_ != State::kOpen) return;  // after our close only the client's end matters
    std::vector<WsMessage> messages;
    const bool ok = reader_.feed(data, n, messages);
    for (const WsMessage &m : messages) {
        act_on(m);
        if (state_ != State::kOpen) return;
    }
    if (!ok) close_with(reader_.fault_code(), reader_.fault_reason());
}

void PushClient::act_on(const WsMessage &m) {
    switch (m.kind) {
        case WsOpcode::kText:
            try {
                range_ = parse_range_message(m.payload);
                recolour_ = true;
            } catch (const ControlError &e) {
                reply(ws_frame(WsOpcode::kText, nlohmann::json{{"error", e.what()}}.dump()));
            }
            break;
        case WsOpcode::kPing:
            reply(ws_frame(WsOpcode::kPong, m.payload));
            break;
        case WsOpcode::kClose:
            // The answer echoes the client's status code (none for none).
            reply(ws_frame(WsOpcode::kClose, m.payload.substr(0, 2)));
            close_with(0, "");
            break;
        case WsOpcode::kBinary:
            close_with(kWsUnsupportedData, "the stream takes text messages only");
            break;
        default:
            break;  // a pong
    }
}

// Replies wait behind a frame being written; a client that lets them pile up is cut off.
void PushClient::reply(std::string frame) {
    if (state_ != State::kOpen) return;
    if (replies_.size() + frame.size() > limits_.reply_bytes) {
        finish();
        return;
    }
    if (!frame_ && replies_.empty()) waiting_since_ = Clock::now();
    replies_ += frame;
}

// Code 0: the close frame is queued already (the answer to the client's close).
void PushClient::close_with(uint16_t code, const std::string &reason) {
    if (state_ != State::kOpen) return;
    if (code != 0) reply(ws_close_frame(code, reason));
    if (state_ == State::kDone) return;
    state_ = State::kClosing;
    close_by_ = Clock::now() + std::chrono::milliseconds(limits_.close_ms);
    if (frame_ && frame_sent_ == 0) frame_.reset();  // not begun: not sent at all
}

bool PushClient::ready_for(uint64_t seq, Clock::time_point now) const {
    if (state_ != State::kOpen || frame_) return false;
    return seq > seq_ ||
           (recolour_ && now - sent_at_ >= std::chrono::milliseconds(limits_.recolour_ms));
}

void PushClient::send_frame(SharedMessage m, uint64_t seq, Clock::time_point now) {
    if (replies_.empty()) waiting_since_ = now;
    frame_ = std::move(m);
    frame_sent_ = 0;
    seq_ = seq;
    sent_at_ = now;
    recolour_ = false;
}

bool PushClient::write_some(const std::string &bytes, size_t *sent) {
    while (*sent < bytes.size()) {
        const ssize_t n =
            send(fd_, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) finish();
            return false;
        }
    }
    return true;
}

// A frame once begun is written to its end; replies go before a frame not yet begun.
bool PushClient::pump(Clock::time_point now) {
    while (state_ != State::kDone) {
        if (frame_ && (frame_sent_ > 0 || replies_.empty())) {
            if (!write_some(*frame_, &frame_sent_)) break;
            frame_.reset();
            frame_sent_ = 0;
            waiting_since_ = now;
        } else if (!replies_.empty()) {
            if (!write_some(replies_, &replies_sent_)) break;
            replies_.clear();
            replies_sent_ = 0;
            waiting_since_ = now;
        } else {
            if (state_ == State::kClosing && !write_shut_) {
                shutdown(fd_, SHUT_WR);
                write_shut_ = true;
            }
            return false;
        }
    }
    return state_ != State::kDone;
}

void PushClient::tick(Clock::time_point now) {
    using std::chrono::seconds;
    if (state_ == State::kDone) return;
    const bool waiting = frame_ || !replies_.empty();
    if ((state_ == State::kClosing && now > close_by_) ||
        (waiting && now - waiting_since_ > seconds(limits_.stall_seconds)) ||
        now - heard_ > seconds(limits_.silence_seconds)) {
        finish();
        return;
    }
    if (state_ == State::kOpen && !pinged_ && now - heard_ > seconds(limits_.ping_seconds)) {
        reply(ws_frame(WsOpcode::kPing, ""));
        pinged_ = true;
    }
}

void PushClient::going_away() {
    if (state_ == State::kOpen && !(frame_ && frame_sent_ > 0) && replies_sent_ == 0) {
        const std::string bye = ws_close_frame(kWsGoingAway, "the viewer stops");
        [[maybe_unused]] const ssize_t n =
            send(fd_, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    finish();
}

}  // namespace ravik::tool

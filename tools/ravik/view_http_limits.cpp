#include "view_http_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ravik::tool {

namespace {

using Clock = std::chrono::steady_clock;

// cpp-httplib's accepting thread hands each connection over at once (process_and_close_socket
// only admits it to the room), so no queue of its own is needed.
class Inline : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

int ms_until(Clock::time_point deadline, int cap_ms) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, cap_ms));
}

// True when the socket is ready for events within ms; false on time-out or error.
bool ready(int sock, short events, int ms) {
    pollfd p{sock, events, 0};
    for (;;) {
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
}

void address_of(int sock, bool peer, std::string &ip, int &port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int r = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(&a), &len)
                       : getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
    char buf[INET6_ADDRSTRLEN] = {};
    ip.clear();
    port = 0;
    if (r != 0) return;
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        port = ntohs(v6->sin6_port);
    }
    ip = buf;
}

// One request, as it arrived in the room, and its answer: writes stop at the answer's deadline.
class AnswerStream : public httplib::Stream {
  public:
    AnswerStream(const RoomConnection &c, const HttpLimits &l)
        : c_(c),
          io_ms_(l.io_seconds * 1000),
          write_deadline_(Clock::now() + std::chrono::seconds(l.answer_seconds)) {}

    bool is_readable() const override { return off_ < c_.request; }
    bool is_writable() const override {
        return ready(c_.fd, POLLOUT, ms_until(write_deadline_, io_ms_));
    }

    ssize_t read(char *ptr, size_t size) override {
        if (off_ >= c_.request) return -1;  // the request as it stands: nothing more comes
        const size_t n = std::min(size, c_.request - off_);
        std::memcpy(ptr, c_.buf.data() + off_, n);
        off_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        const ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return n < 0 ? -1 : n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address_of(c_.fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address_of(c_.fd, false, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

  private:
    const RoomConnection &c_;
    int io_ms_;
    Clock::time_point write_deadline_;
    size_t off_ = 0;
};

}  // namespace

LimitedServer::LimitedServer(const HttpLimits &limits, TakeOver take_over)
    : limits_(limits), take_over_(std::move(take_over)) {
    new_task_queue = [] { return new Inline; };
    room_ = std::make_unique<WaitingRoom>(limits_.room,
                                          [this](RoomConnection &c) { return answer(c); });
}

LimitedServer::~LimitedServer() = default;

bool LimitedServer::process_and_close_socket(socket_t sock) {
    room_->admit(sock);
    return true;
}

bool LimitedServer::answer(RoomConnection &c) {
    if (c.whole && take_over_ && take_over_(c)) return false;
    AnswerStream strm(c, limits_);
    bool closed = false;
    const bool last = c.answered + 1 >= limits_.keep_alive_requests;
    return process_request(strm, last || !c.whole, closed, nullptr) && !closed && !last;
}

}  // namespace ravik::tool

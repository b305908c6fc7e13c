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

constexpr size_t kReadBuffer = 4096;
constexpr int kStopCheckMs = 100;  // how often an idle connection looks whether the server stops

// A fixed set of connection threads. Once queued_max connections wait, the accepting thread
// serves the next one itself: accepting slows down (the kernel's backlog then holds or refuses
// connections) instead of the queue growing without bound.
class BoundedPool : public httplib::TaskQueue {
  public:
    BoundedPool(size_t threads, size_t queued_max) : queued_max_(queued_max) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (jobs_.size() < queued_max_) {
                jobs_.push_back(std::move(fn));
                cv_.notify_one();
                return;
            }
        }
        fn();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            down_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_) t.join();
        threads_.clear();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return down_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    const size_t queued_max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool down_ = false;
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

// One request and its answer on a connection: reads stop at the byte budget and the request's
// deadline, writes at the answer's deadline.
class LimitedStream : public httplib::Stream {
  public:
    LimitedStream(int sock, const HttpLimits &l)
        : sock_(sock),
          io_ms_(l.io_seconds * 1000),
          budget_(l.request_bytes),
          read_deadline_(Clock::now() + std::chrono::seconds(l.request_seconds)),
          write_deadline_(Clock::now() + std::chrono::seconds(l.answer_seconds)) {}

    bool is_readable() const override {
        return ready(sock_, POLLIN, ms_until(read_deadline_, io_ms_));
    }
    bool is_writable() const override {
        return ready(sock_, POLLOUT, ms_until(write_deadline_, io_ms_));
    }

    ssize_t read(char *ptr, size_t size) override {
        if (off_ == len_) {
            if (budget_ == 0 || !is_readable()) return -1;
            const ssize_t n = recv(sock_, buf_, std::min(sizeof buf_, budget_), 0);
            if (n <= 0) return n;
            budget_ -= size_t(n);
            off_ = 0;
            len_ = size_t(n);
        }
        const size_t n = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        const ssize_t n = send(sock_, ptr, size, MSG_NOSIGNAL);
        return n < 0 ? -1 : n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    int sock_;
    int io_ms_;
    size_t budget_;
    Clock::time_point read_deadline_, write_deadline_;
    char buf_[kReadBuffer];
    size_t off_ = 0, len_ = 0;
};

}  // namespace

LimitedServer::LimitedServer(const HttpLimits &limits) : limits_(limits) {
    new_task_queue = [l = limits_] { return new BoundedPool(l.threads, l.queued_connections); };
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    for (size_t left = limits_.keep_alive_requests; left > 0; --left) {
        // Wait for the next request in slices, so that a stopping server is noticed.
        bool request = false;
        for (int waited = 0; !request && waited < limits_.idle_seconds * 1000;
             waited += kStopCheckMs) {
            if (svr_sock_ == INVALID_SOCKET) break;
            request = ready(sock, POLLIN, kStopCheckMs);
        }
        if (!request) break;
        LimitedStream strm(sock, limits_);
        bool closed = false;
        ok = process_request(strm, left == 1, closed, nullptr);
        if (!ok || closed) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}

}  // namespace ravik::tool

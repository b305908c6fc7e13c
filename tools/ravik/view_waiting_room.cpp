#include "view_waiting_room.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace ravik::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollCapMs = 100;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kNoEnd = std::string::npos;

std::string head_lowercase(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The value of a header in a lower-cased header block ("" when absent).
std::string header_value(const std::string &head, const std::string &name) {
    const auto at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 3;
    return head.substr(from, head.find("\r\n", from) - from);
}

// Where a chunked body from `at` ends, or kNoEnd while incomplete; a chunk beyond the budget
// or a malformed size ends the request where it stands, for the answer to refuse it.
size_t chunked_end(const std::string &buf, size_t at, size_t budget) {
    for (;;) {
        const auto eol = buf.find("\r\n", at);
        if (eol == std::string::npos) return buf.size() - at > 32 ? buf.size() : kNoEnd;
        size_t n = 0, digits = 0;
        for (size_t i = at; i < eol && isxdigit(uint8_t(buf[i])); ++i, ++digits)
            n = n * 16 +
                size_t(isdigit(uint8_t(buf[i])) ? buf[i] - '0' : (buf[i] | 0x20) - 'a' + 10);
        if (digits == 0 || digits > 8 || n > budget) return buf.size();
        if (n == 0) return buf.size() - eol >= 4 ? eol + 4 : kNoEnd;  // no trailers
        at = eol + 2 + n + 2;
        if (at > buf.size()) return kNoEnd;
    }
}

// Where the first request in buf ends, or kNoEnd while it is incomplete. Bodies too large for
// the budget end at the headers: the answer refuses them without reading them.
size_t request_end(const std::string &buf, size_t budget) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) return kNoEnd;
    const size_t body = head_end + 4;
    const std::string head = head_lowercase(buf.substr(0, body));
    if (header_value(head, "transfer-encoding").find("chunked") != std::string::npos)
        return chunked_end(buf, body, budget);
    const std::string len = header_value(head, "content-length");
    if (len.empty()) return body;
    size_t n = 0;
    for (char c : len) {
        if (c == ' ' || c == '\t') continue;
        if (c < '0' || c > '9' || n > budget) return body;  // the answer refuses it
        n = n * 10 + size_t(c - '0');
    }
    if (n > budget - std::min(budget, body)) return body;
    return buf.size() - body >= n ? body + n : kNoEnd;
}

}  // namespace

WaitingRoom::WaitingRoom(const RoomLimits &limits, Answer answer)
    : limits_(limits), answer_(std::move(answer)) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("cannot create the server's wake-up event");
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
    room_ = std::thread([this] { run(); });
}

WaitingRoom::~WaitingRoom() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    wake();
    room_.join();
    for (auto &t : workers_) t.join();
    for (auto &c : waiting_) close_connection(c);
    for (auto &c : arrivals_) close_connection(c);
    for (auto &c : answers_) close_connection(c);
    close(wake_fd_);
}

void WaitingRoom::admit(int fd) {
    auto c = std::make_unique<RoomConnection>();
    c->fd = fd;
    c->since = Clock::now();
    {
        std::lock_guard<std::mutex> lk(mu_);
        arrivals_.push_back(std::move(c));
    }
    wake();
}

void WaitingRoom::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

void WaitingRoom::close_connection(Conn &c) {
    if (!c || c->fd < 0) return;
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    c->fd = -1;
}

void WaitingRoom::run() {
    for (;;) {
        take_arrivals();
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) return;
        }
        std::vector<pollfd> fds(1 + waiting_.size());
        fds[0] = {wake_fd_, POLLIN, 0};
        for (size_t i = 0; i < waiting_.size(); ++i) fds[i + 1] = {waiting_[i]->fd, POLLIN, 0};
        if (poll(fds.data(), fds.size(), kPollCapMs) < 0 && errno != EINTR) continue;
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = read(wake_fd_, &drained, sizeof drained);
        const auto now = Clock::now();
        std::vector<Conn> staying;
        for (size_t i = 0; i < waiting_.size(); ++i) {
            Conn &c = waiting_[i];
            switch (examine(*c, fds[i + 1].revents, now)) {
                case Fate::kStays:
                    staying.push_back(std::move(c));
                    break;
                case Fate::kAnswer:
                    to_workers(std::move(c));
                    break;
                case Fate::kClose:
                    close_connection(c);
                    break;
            }
        }
        waiting_ = std::move(staying);
    }
}

// New connections and answered ones join the room; answered ones may hold the next request
// already (pipelined), so they are examined at once.
void WaitingRoom::take_arrivals() {
    std::vector<Conn> in;
    {
        std::lock_guard<std::mutex> lk(mu_);
        in.swap(arrivals_);
    }
    evict_for(in.size());
    const auto now = Clock::now();
    for (auto &c : in) {
        if (!c->buf.empty() && after_bytes(*c, now) == Fate::kAnswer)
            to_workers(std::move(c));
        else
            waiting_.push_back(std::move(c));
    }
}

// Keeps the connections within the limit: the one waiting longest makes room for a new one.
void WaitingRoom::evict_for(size_t arriving) {
    size_t busy = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        busy = busy_ + answers_.size();
    }
    while (!waiting_.empty() && waiting_.size() + busy + arriving > limits_.max_connections) {
        auto oldest =
            std::min_element(waiting_.begin(), waiting_.end(),
                             [](const Conn &a, const Conn &b) { return a->since < b->since; });
        close_connection(*oldest);
        waiting_.erase(oldest);
    }
}

WaitingRoom::Fate WaitingRoom::examine(RoomConnection &c, short revents, Clock::time_point now) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        const bool was_idle = c.buf.empty();
        const size_t room = limits_.request_bytes - std::min(limits_.request_bytes, c.buf.size());
        if (room == 0) return after_bytes(c, now);
        const size_t old = c.buf.size();
        c.buf.resize(old + std::min(room, kReadChunk));
        const ssize_t got = recv(c.fd, c.buf.data() + old, c.buf.size() - old, MSG_DONTWAIT);
        c.buf.resize(old + size_t(std::max<ssize_t>(got, 0)));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return Fate::kClose;
        if (was_idle && got > 0) c.since = now;
        return after_bytes(c, now);
    }
    if (c.buf.empty())
        return now - c.since > std::chrono::seconds(limits_.idle_seconds) ? Fate::kClose
                                                                          : Fate::kStays;
    return after_bytes(c, now);
}

// A request that has arrived goes to a worker; one that is cut short by the budget or the
// deadline goes too, as it stands, so that the answer says why.
WaitingRoom::Fate WaitingRoom::after_bytes(RoomConnection &c, Clock::time_point now) {
    const size_t end = request_end(c.buf, limits_.request_bytes);
    if (end != kNoEnd) {
        c.request = end;
        c.whole = true;
        return Fate::kAnswer;
    }
    if (c.buf.size() >= limits_.request_bytes ||
        now - c.since > std::chrono::seconds(limits_.request_seconds)) {
        c.request = c.buf.size();
        c.whole = false;
        return Fate::kAnswer;
    }
    return Fate::kStays;
}

void WaitingRoom::to_workers(Conn c) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        answers_.push_back(std::move(c));
    }
    work_cv_.notify_one();
}

void WaitingRoom::work() {
    for (;;) {
        Conn c;
        {
            std::unique_lock<std::mutex> lk(mu_);
            work_cv_.wait(lk, [&] { return stopping_ || !answers_.empty(); });
            if (stopping_) return;
            c = std::move(answers_.front());
            answers_.pop_front();
            ++busy_;
        }
        const bool keep = answer_(*c) && c->whole;
        c->buf.erase(0, std::min(c->request, c->buf.size()));
        c->request = 0;
        c->since = Clock::now();
        ++c->answered;
        if (!keep) close_connection(c);
        {
            std::lock_guard<std::mutex> lk(mu_);
            --busy_;
            if (keep) arrivals_.push_back(std::move(c));
        }
        if (keep) wake();
    }
}

}  // namespace ravik::tool

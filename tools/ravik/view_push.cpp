#include "view_push.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "tool.h"

namespace ravik::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 100;  // timers (stalls, pings, new colour ranges) are this fine
constexpr int kEventsPerWait = 64;
constexpr auto kFrameWatch = std::chrono::milliseconds(200);

}  // namespace

// One event loop: its clients, woken by their sockets, by new frames and by arrivals.
class PushLoop {
  public:
    struct Arrival {
        int fd;
        std::string reply;
        std::string early;
    };

    PushLoop(ViewCamera &cam, FrameMessages &messages, const PushLimits &limits,
             std::atomic<size_t> &places)
        : cam_(cam), messages_(messages), limits_(limits), places_(places) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0) {
            close_fds();
            fail("cannot create the frame stream's event loop");
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { run(); });
    }

    ~PushLoop() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        for (auto &[fd, c] : clients_) c->going_away();
        places_ -= clients_.size();
        for (Arrival &a : arrivals_) {
            close(a.fd);
            --places_;
        }
        close_fds();
    }

    void adopt(Arrival a) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            arrivals_.push_back(std::move(a));
        }
        wake();
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    }

  private:
    void close_fds() {
        if (epoll_ >= 0) close(epoll_);
        if (wake_ >= 0) close(wake_);
    }

    void run() {
        epoll_event events[kEventsPerWait];
        auto next_tick = Clock::now();
        for (;;) {
            const int n = epoll_wait(epoll_, events, kEventsPerWait, kTickMs);
            const auto now = Clock::now();
            const auto f = cam_.latest();
            const bool fresh = f && (!latest_ || f->seq != latest_->seq);
            latest_ = f;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake_) {
                    uint64_t drained = 0;
                    [[maybe_unused]] const ssize_t r = read(wake_, &drained, sizeof drained);
                    continue;
                }
                const auto it = clients_.find(events[i].data.fd);
                if (it == clients_.end()) continue;  // left earlier in this round
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    it->second->on_readable(now);
                serve(it->first, now);
            }
            if (!take_arrivals(now)) return;
            if (fresh) for_each_client(now, [](PushClient &) {});
            if (now >= next_tick) {
                next_tick = now + std::chrono::milliseconds(kTickMs);
                for_each_client(now, [&](PushClient &c) { c.tick(now); });
            }
        }
    }

    // False once the loop stops.
    bool take_arrivals(Clock::time_point now) {
        std::vector<Arrival> in;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) return false;
            in.swap(arrivals_);
        }
        for (Arrival &a : in) {
            auto c = std::make_unique<PushClient>(a.fd, std::move(a.reply), a.early, limits_, now);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = a.fd;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, a.fd, &ev) != 0) {
                --places_;
                continue;  // c closes it
            }
            clients_[a.fd] = std::move(c);
            writing_[a.fd] = false;
            serve(a.fd, now);
        }
        return true;
    }

    template <class F>
    void for_each_client(Clock::time_point now, F f) {
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            f(*it->second);
            serve(it->first, now);
            it = next;
        }
    }

    // Sends the client the newest frame when it is ready for one, writes what waits, and
    // watches the socket for room only while bytes wait; a client that is done leaves.
    // fd: the key the client was registered under (its socket may be closed by now).
    void serve(int fd, Clock::time_point now) {
        PushClient *c = clients_.at(fd).get();
        if (!c->done() && latest_ && c->ready_for(latest_->seq, now)) {
            FrameMessage m = messages_.get(latest_, c->range());
            c->send_frame(std::move(m.bytes), m.seq, now);
        }
        const bool more = c->pump(now);
        if (c->done()) {
            writing_.erase(fd);
            clients_.erase(fd);  // closed: epoll forgets it by itself
            --places_;
            return;
        }
        bool &writing = writing_[fd];
        if (more == writing) return;
        writing = more;
        epoll_event ev{};
        ev.events = EPOLLIN | (more ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    }

    ViewCamera &cam_;
    FrameMessages &messages_;
    const PushLimits &limits_;
    std::atomic<size_t> &places_;
    int epoll_ = -1;
    int wake_ = -1;
    // The loop's thread only.
    std::unordered_map<int, std::unique_ptr<PushClient>> clients_;
    std::unordered_map<int, bool> writing_;    // whether EPOLLOUT is asked for
    std::shared_ptr<const LiveFrame> latest_;  // the newest frame as the loop last looked

    std::mutex mu_;
    std::vector<Arrival> arrivals_;
    bool stopping_ = false;
    std::thread thread_;
};

FramePush::FramePush(ViewCamera &cam, const PushLimits &limits) : cam_(cam), limits_(limits) {
    for (size_t i = 0; i < std::max<size_t>(1, limits_.loops); ++i)
        loops_.push_back(std::make_unique<PushLoop>(cam_, messages_, limits_, places_));
    watcher_ = std::thread([this] { watch(); });
}

FramePush::~FramePush() {
    stop();
}

bool FramePush::reserve() {
    size_t now = places_.load();
    while (running_.load() && now < limits_.max_clients)
        if (places_.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

void FramePush::release() {
    --places_;
}

void FramePush::adopt(int fd, std::string reply, std::string early) {
    std::lock_guard<std::mutex> lk(adopt_mu_);
    if (!running_.load()) {
        close(fd);
        --places_;
        return;
    }
    loops_[next_loop_++ % loops_.size()]->adopt({fd, std::move(reply), std::move(early)});
}

void FramePush::stop() {
    {
        std::lock_guard<std::mutex> lk(adopt_mu_);
        running_.store(false);
    }
    if (watcher_.joinable()) watcher_.join();
    loops_.clear();
}

// Each new frame wakes the loops.
void FramePush::watch() {
    uint64_t seq = 0;
    while (running_.load()) {
        const auto t0 = Clock::now();
        if (const auto f = cam_.wait_newer(seq, kFrameWatch)) {
            seq = f->seq;
            for (auto &l : loops_) l->wake();
        } else if (Clock::now() - t0 < kFrameWatch / 4) {
            std::this_thread::sleep_for(kFrameWatch / 4);  // the camera has shut down
        }
    }
}

}  // namespace ravik::tool

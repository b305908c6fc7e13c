// Where the viewer's HTTP connections wait without a thread: between requests and while a
// request arrives byte by byte. One thread polls them all; a fixed set of workers answers
// complete requests only. So idle, slow and half-sent connections cost a buffer each, never a
// thread, and a fresh request is answered as soon as it has arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravik::tool {

struct RoomLimits {
    size_t request_bytes = 192 * 1024;  // request line, headers and body together
    int request_seconds = 10;           // to send the whole request
    int idle_seconds = 3;               // an open connection between requests
    size_t max_connections = 4096;      // beyond: the connection waiting longest is closed
    size_t workers = 16;
};

// A connection as the room holds it; `request` bytes of `buf` are the request a worker answers
// (all of buf, and `whole` false, when it did not arrive complete in time or within budget).
// An answer that takes the connection over (a WebSocket) sets fd to -1.
struct RoomConnection {
    int fd = -1;
    std::string buf;
    size_t request = 0;
    bool whole = false;
    size_t answered = 0;
    std::chrono::steady_clock::time_point since;  // idle since, or the request's first byte
};

class WaitingRoom {
  public:
    // Answers conn's request on a worker; true when the connection stays open for another.
    using Answer = std::function<bool(RoomConnection &conn)>;

    WaitingRoom(const RoomLimits &limits, Answer answer);
    ~WaitingRoom();  // closes every connection; waits for the workers' answers in progress
    WaitingRoom(const WaitingRoom &) = delete;
    WaitingRoom &operator=(const WaitingRoom &) = delete;

    void admit(int fd);  // takes the connection's ownership

  private:
    using Conn = std::unique_ptr<RoomConnection>;
    void wake();  // the room's thread looks at its connections again
    void run();   // the room's thread
    void work();  // a worker's thread
    void take_arrivals();
    void evict_for(size_t arriving);
    int poll_waiting();
    // What becomes of a waiting connection now: stays, goes to a worker, or is closed.
    enum class Fate { kStays, kAnswer, kClose };
    Fate examine(RoomConnection &c, short revents, std::chrono::steady_clock::time_point now);
    Fate after_bytes(RoomConnection &c, std::chrono::steady_clock::time_point now);
    void to_workers(Conn c);
    static void close_connection(Conn &c);

    const RoomLimits limits_;
    const Answer answer_;
    int wake_fd_ = -1;
    std::vector<Conn> waiting_;  // the room's thread only

    std::mutex mu_;
    std::condition_variable work_cv_;
    std::vector<Conn> arrivals_;  // new and answered connections, for the room
    std::deque<Conn> answers_;    // requests for the workers
    size_t busy_ = 0;             // connections at the workers
    bool stopping_ = false;

    std::vector<std::thread> workers_;
    std::thread room_;
};

}  // namespace ravik::tool

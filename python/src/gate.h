// Admission of calls into the library for one camera.
//
// The library takes one call per handle at a time, except that a capture may be stopped while
// another thread waits for frames: the stop wakes the waiter. The gate admits one holder at a
// time and lets a stop in beside a holder that waits. A stop that joins a waiter ends before the
// waiter may leave, so the waiter's thread never starts a command while the stop still runs.
// Queued commands go before a waiter coming back for its next wait, so a thread that streams
// frames does not starve one that reads a register.
//
// A thread that already holds the gate (a frame callback running inside a wait) passes straight
// through: nested holds do nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rkpy {

class CameraGate {
  public:
    enum class Use { command, wait, stop };

    class Hold {
      public:
        Hold() = default;
        Hold(Hold &&o) noexcept : gate_(o.gate_), role_(o.role_) { o.gate_ = nullptr; }
        Hold &operator=(Hold &&o) noexcept;
        Hold(const Hold &) = delete;
        ~Hold();

      private:
        friend class CameraGate;
        enum class Role { nested, owner, borrower };
        Hold(CameraGate *g, Role r) : gate_(g), role_(r) {}
        CameraGate *gate_ = nullptr;
        Role role_ = Role::nested;
    };

    Hold enter(Use use);

  private:
    void leave(Hold::Role role);

    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool waiting_ = false;  // the holder waits for frames
    std::thread::id owner_{};
    int queued_commands_ = 0;
    int borrowers_ = 0;
};

}  // namespace rkpy

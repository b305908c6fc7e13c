#include "gate.h"

namespace rkpy {

CameraGate::Hold::~Hold() {
    if (gate_) gate_->leave(role_);
}

CameraGate::Hold &CameraGate::Hold::operator=(Hold &&o) noexcept {
    if (this != &o) {
        if (gate_) gate_->leave(role_);
        gate_ = o.gate_;
        role_ = o.role_;
        o.gate_ = nullptr;
    }
    return *this;
}

CameraGate::Hold CameraGate::enter(Use use) {
    std::unique_lock<std::mutex> lk(mu_);
    if (held_ && owner_ == std::this_thread::get_id()) return Hold(nullptr, Hold::Role::nested);
    if (use == Use::wait) {
        cv_.wait(lk, [&] { return !held_ && queued_commands_ == 0; });
    } else {
        ++queued_commands_;
        if (use == Use::stop)
            cv_.wait(lk, [&] { return !held_ || waiting_; });
        else
            cv_.wait(lk, [&] { return !held_; });
        --queued_commands_;
        if (held_) {  // a stop beside a waiter
            ++borrowers_;
            return Hold(this, Hold::Role::borrower);
        }
    }
    held_ = true;
    waiting_ = use == Use::wait;
    owner_ = std::this_thread::get_id();
    return Hold(this, Hold::Role::owner);
}

void CameraGate::leave(Hold::Role role) {
    std::unique_lock<std::mutex> lk(mu_);
    if (role == Hold::Role::borrower) {
        --borrowers_;
    } else {
        cv_.wait(lk, [&] { return borrowers_ == 0; });
        held_ = false;
        waiting_ = false;
        owner_ = {};
    }
    cv_.notify_all();
}

}  // namespace rkpy

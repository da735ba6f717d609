#include "reading_turn.h"

#include <algorithm>
#include <utility>

namespace kestrum {

ReadingTurn::ReadingTurn(Clock::duration grace, Clock::duration look, std::function<void()> wake)
    : grace_(grace), look_(look), wake_(std::move(wake)) {}

bool ReadingTurn::thread_begin(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop || closed_) return false;
        if (owner_ == Owner::Thread) return true;
        if (owner_ == Owner::None && asking_ == 0 && (!free_since_ || Clock::now() - *free_since_ >= grace_)) {
            owner_ = Owner::Thread;
            return true;
        }
        // A caller reads, or may come straight back.
        if (owner_ == Owner::None && asking_ == 0) {
            changed_.wait_until(lock, std::min(*free_since_ + grace_, Clock::now() + look_));
        } else {
            changed_.wait_for(lock, look_);
        }
    }
}

void ReadingTurn::thread_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != Owner::Thread || asking_ == 0) return;
    owner_ = Owner::None;
    changed_.notify_all();
}

bool ReadingTurn::take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool asked = false;
    const auto leave = [&](bool taken) {
        if (asked) --asking_;
        return taken;
    };
    for (;;) {
        if (closed_ || owner_ == Owner::Caller) return leave(false);
        if (owner_ == Owner::None && (asked || asking_ == 0)) {
            owner_ = Owner::Caller;
            return leave(true);
        }
        if (!asked) {
            asked = true;
            ++asking_;
            if (owner_ == Owner::Thread && wake_) wake_();
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            !(owner_ == Owner::None && !closed_)) {
            return leave(false);
        }
    }
}

void ReadingTurn::give_back(bool busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = Owner::None;
    free_since_.reset();
    if (!busy) free_since_ = Clock::now();
    if (busy || asking_ != 0 || closed_) changed_.notify_all();
}

void ReadingTurn::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (owner_ == Owner::Caller && wake_) wake_();
    changed_.notify_all();
    changed_.wait(lock, [this] { return owner_ != Owner::Caller; });
    owner_ = Owner::None;
}

}  // namespace kestrum

#include "arrival_stream.h"

#include <utility>

namespace kestrum::host {

void ArrivalStream::push(Arrival arrival) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (arrival.kind == Arrival::Kind::Report && arrivals_.size() >= kCapacity) {
            ++dropped_;
            return;
        }
        arrivals_.push_back(std::move(arrival));
    }
    arrived_.notify_one();
}

bool ArrivalStream::next(Arrival* arrival, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !arrivals_.empty() || dropped_ != 0; })) return false;
    if (dropped_ != 0) {
        *arrival = Arrival{};
        arrival->kind = Arrival::Kind::Warning;
        arrival->warning = std::to_string(dropped_) + " input reports dropped: they were not taken in time";
        dropped_ = 0;
        return true;
    }
    *arrival = std::move(arrivals_.front());
    arrivals_.pop_front();
    return true;
}

}  // namespace kestrum::host

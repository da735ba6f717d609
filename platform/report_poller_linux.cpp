// Linux: one reading thread over many descriptors (epoll, eventfd, inotify).
#include "report_poller_linux.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrum {
namespace {

// epoll's tag for the two descriptors of the poller's own; a source's tag is its index + 2.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kWatchTag = 1;
constexpr std::uint64_t kFirstSourceTag = 2;
constexpr int kEventsPerWait = 64;
// A node written to faster than it is read never says EAGAIN: its reads are published every
// so many, and the other nodes read in between.
constexpr int kReadsPerRound = 256;

// Edge-triggered: a ready descriptor is told once until it has been read empty, so every
// one is read until it would block (a round at a time: see kReadsPerRound).
bool watch_descriptor(int epoll, int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

ReportPoller::ReportPoller(Settings settings)
    : settings_(std::move(settings)), turn_(kTurnGrace, kTurnLook, [this] {
          const std::uint64_t one = 1;
          (void)!::write(wake_, &one, sizeof one);
      }) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) error_ = std::string("epoll_create1: ") + std::strerror(errno);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0 && error_.empty()) error_ = std::string("eventfd: ") + std::strerror(errno);
    if (error_.empty() && !watch_descriptor(epoll_, wake_, kWakeTag))
        error_ = std::string("epoll_ctl: ") + std::strerror(errno);
    if (!settings_.watch_directory.empty()) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ < 0) {
            watch_error_ = std::string("inotify_init1: ") + std::strerror(errno);
        } else if (::inotify_add_watch(watch_, settings_.watch_directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) <
                   0) {
            watch_error_ = "inotify_add_watch " + settings_.watch_directory + ": " + std::strerror(errno);
            ::close(watch_);
            watch_ = -1;
        } else if (epoll_ >= 0) {
            watch_descriptor(epoll_, watch_, kWatchTag);
        }
    }
    thread_ = std::thread([this] { run(); });
}

ReportPoller::~ReportPoller() {
    stop_ = true;
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    turn_.close();  // the thread may be waiting for its turn
    thread_.join();
    for (const Source& s : sources_) {
        if (s.fd >= 0) ::close(s.fd);
    }
    for (const Source& s : added_) ::close(s.fd);
    if (watch_ >= 0) ::close(watch_);
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

void ReportPoller::add(int fd, int source) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.push_back({fd, source});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

std::uint64_t ReportPoller::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool ReportPoller::take(Taken* taken, Clock::time_point deadline, bool* interrupted) {
    if (interrupted != nullptr) *interrupted = false;
    taken->entries.clear();
    taken->names.clear();
    const auto hand_over = [&] {
        taken->entries.swap(queue_);
        taken->names.swap(names_);
        queued_reports_ = 0;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    bool looked = false;  // with the time up: one round of this thread's, if it had the turn at once
    for (;;) {
        if (!queue_.empty() || !names_.empty()) {
            hand_over();
            return true;
        }
        if (interrupted_.exchange(false)) {
            if (interrupted != nullptr) *interrupted = true;
            return false;
        }
        const bool late = Clock::now() >= deadline;
        if (late && looked) return false;
        lock.unlock();
        // Nothing queued: this thread reads, until something came or the time is up.
        if (turn_.take(deadline)) {
            bool queued = false;
            {
                std::lock_guard<std::mutex> held(mutex_);
                queued = !queue_.empty() || !names_.empty();  // the poller's last round
            }
            std::size_t read = 0;
            if (!queued && !interrupted_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                read = round(late ? 0 : static_cast<int>(std::clamp<long long>(left, 0, 1000)), true);
            }
            turn_.give_back(read >= kBusyRound);
        } else if (!late) {
            // The poller's thread did not give its round up in time: what it reads comes here.
            lock.lock();
            ready_.wait_until(lock, deadline, [this] { return !queue_.empty() || !names_.empty() || interrupted_; });
            continue;
        }
        lock.lock();
        looked = looked || late;
    }
}

void ReportPoller::interrupt() {
    interrupted_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    ready_.notify_all();
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool ReportPoller::drain(const Source& source, std::vector<Entry>* read, std::string* lost, int limit) {
    std::uint8_t buffer[kMaxReport];
    for (int reads = 0; !stop_; ++reads) {
        if (reads == limit) return true;
        const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
        if (n > 0) {
            const Clock::time_point now = Clock::now();
            const std::size_t length = static_cast<std::size_t>(n);
            const std::size_t frame = settings_.frame;
            const bool stream = frame > 0 && length > frame && length % frame == 0;
            const std::size_t step = stream ? frame : length;
            for (std::size_t at = 0; at < length; at += step) {
                Entry entry;
                entry.source = source.id;
                entry.length = static_cast<std::uint8_t>(step);
                std::memcpy(entry.bytes.data(), buffer + at, step);
                entry.arrived = now;
                read->push_back(std::move(entry));
            }
            continue;
        }
        if (n == 0) {
            *lost = "end of file";
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        *lost = std::strerror(errno);
        return false;
    }
    return false;
}

void ReportPoller::read_watch(std::vector<std::string>* names) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(watch_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                names->push_back({});  // events were lost: some name may have come
                continue;
            }
            if (event->len == 0) continue;
            const std::string name(event->name);
            if (name.compare(0, settings_.watch_prefix.size(), settings_.watch_prefix) == 0) names->push_back(name);
        }
    }
}

void ReportPoller::publish(std::vector<Entry>* read, std::vector<std::string>* names) {
    if (read->empty() && names->empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : *read) {
            if (!entry.lost) {
                if (queued_reports_ >= settings_.queue_limit) {
                    ++dropped_;
                    continue;
                }
                ++queued_reports_;
            }
            queue_.push_back(std::move(entry));
        }
        names_.insert(names_.end(), names->begin(), names->end());
    }
    ready_.notify_all();  // once per round, however many reports it read
    read->clear();
    names->clear();
}

void ReportPoller::run() {
    if (!error_.empty()) return;
    while (turn_.thread_begin(stop_)) {
        round(unfinished_.empty() ? -1 : 0);
        turn_.thread_end();
    }
    turn_.close();
}

void ReportPoller::adopt_added(std::vector<Entry>* read) {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<Source> added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added.swap(added_);
    }
    for (const Source& s : added) {
        // A slot of a lost source is used again; the tag names the slot.
        auto slot = std::find_if(sources_.begin(), sources_.end(), [](const Source& o) { return o.fd < 0; });
        if (slot == sources_.end()) slot = sources_.insert(sources_.end(), s);
        *slot = s;
        const std::uint64_t source_tag = kFirstSourceTag + static_cast<std::uint64_t>(slot - sources_.begin());
        if (!watch_descriptor(epoll_, s.fd, source_tag)) {
            Entry entry;
            entry.source = s.id;
            entry.lost = true;
            entry.arrived = Clock::now();
            entry.reason = std::string("cannot wait for it: ") + std::strerror(errno);
            read->push_back(std::move(entry));
            ::close(s.fd);
            slot->fd = -1;
        }
    }
}

std::size_t ReportPoller::round(int timeout_ms, bool first) {
    epoll_event events[kEventsPerWait];
    const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, unfinished_.empty() ? timeout_ms : 0);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        // Nothing can be waited for any more: no round reads again.
        if (error_.empty()) stop_ = true;
        return 0;
    }
    // What is ready, and the nodes that had more (no new readiness says so for them).
    round_.assign(events, events + ready);
    const std::size_t fresh = round_.size();
    for (const epoll_event& more : unfinished_) {
        // Carried over with what it said then (a hang-up among it): nothing says it again.
        const auto listed = std::find_if(round_.begin(), round_.end(),
                                         [&](const epoll_event& e) { return e.data.u64 == more.data.u64; });
        if (listed == round_.end()) {
            round_.push_back(more);
        } else {
            listed->events |= more.events;
        }
    }
    again_.clear();
    for (std::size_t at = 0; at < round_.size(); ++at) {
        const epoll_event& ready_event = round_[at];
        if (stop_) break;
        const std::uint64_t tag = ready_event.data.u64;
        const bool carried = at >= fresh || std::any_of(unfinished_.begin(), unfinished_.end(), [&](const epoll_event& e) {
            return e.data.u64 == tag;
        });
        if (tag == kWakeTag) {
            adopt_added(&read_);
            continue;
        }
        if (tag == kWatchTag) {
            read_watch(&read_names_);
            continue;
        }
        Source& source = sources_[static_cast<std::size_t>(tag - kFirstSourceTag)];
        if (source.fd < 0) continue;  // lost earlier in this round
        std::string lost;
        const bool more = drain(source, &read_, &lost, first && !carried ? 1 : kReadsPerRound);
        if (more) again_.push_back(ready_event);
        // Hung up with nothing left to read: a hidraw node that went away says EIO on the
        // read, a pty whose other side closed may only hang up.
        if (lost.empty() && !more && (ready_event.events & (EPOLLHUP | EPOLLERR)) != 0) lost = "hung up";
        if (lost.empty()) continue;
        Entry entry;
        entry.source = source.id;
        entry.lost = true;
        entry.arrived = Clock::now();
        entry.reason = lost;
        read_.push_back(std::move(entry));
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, source.fd, nullptr);
        ::close(source.fd);
        source.fd = -1;
    }
    unfinished_.swap(again_);
    std::size_t reports = 0;
    for (const Entry& entry : read_) reports += entry.lost ? 0 : 1;
    publish(&read_, &read_names_);
    return reports;
}

}  // namespace kestrum

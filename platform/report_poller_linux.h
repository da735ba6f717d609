// Linux: the reading thread behind the hidraw input. It knows descriptors, not devices.
//
// One epoll set holds every added descriptor, a wake-up descriptor (eventfd) and, if asked,
// an inotify watch of a directory. A round waits in it, reads each ready descriptor until it
// would block, stamps each report with the time it was read (steady clock), and appends them
// to a queue in user space; then it wakes the consumer once for the whole round. A round
// does nothing else: finding out which node is a module, opening it and telling the user
// happen on the consumer's side, which hands each opened descriptor over with add().
//
// The rounds run on the poller's own thread, except while a consumer waits in take() with
// nothing queued: then the consumer runs them itself (platform/reading_turn.h), so a report
// reaches it with no hand-over between threads, and the poller's thread takes the rounds
// back shortly after the consumer went away (kTurnGrace), so a consumer that is busy
// elsewhere still loses nothing.
//
// The kernel keeps 64 reports per open hidraw node and drops newer ones while that is full;
// the queue here holds `queue_limit` reports (65,536 by default, about half a minute at a
// module's full rate), so a consumer that stalls loses nothing until then, and each report
// that finds the queue full is dropped and counted (dropped()).
//
// A read returns one report on a hidraw node. On a byte stream (a pty, as umockdev emulates
// a node) reports queued together come back as one read: a read of a whole number of
// `frame` bytes, more than one, is split into reports of `frame` bytes.
//
// A descriptor whose read fails or that hangs up is closed, and a Lost entry takes its place
// in the queue after its last report. The watch tells the names in the directory that were
// created, moved in or changed their attributes (a udev rule granting access), if they
// start with `watch_prefix`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/epoll.h>

#include "reading_turn.h"

namespace kestrum {

class ReportPoller {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxReport = 64;  // longer than any report on a full-speed interrupt endpoint

    struct Settings {
        std::size_t frame = 8;  // a module's input report as hidraw hands it over
        std::size_t queue_limit = 65536;
        std::string watch_directory;  // empty: no watch
        std::string watch_prefix;     // "hidraw"
    };

    // A report read from a descriptor, or (lost) the descriptor's end.
    struct Entry {
        int source = 0;
        bool lost = false;
        std::uint8_t length = 0;
        std::array<std::uint8_t, kMaxReport> bytes{};
        Clock::time_point arrived;
        std::string reason;  // lost: "Input/output error", "hung up", "end of file"
    };

    // What take() hands over: the queue's entries, oldest first, and the watched names seen.
    struct Taken {
        std::deque<Entry> entries;
        std::vector<std::string> names;  // "hidraw4", in the order the watch told them
    };

    // Starts the reading thread, and the watch if asked for; watch_error() tells if it failed.
    explicit ReportPoller(Settings settings);
    // Stops the thread and closes every descriptor it holds.
    ~ReportPoller();
    ReportPoller(const ReportPoller&) = delete;
    ReportPoller& operator=(const ReportPoller&) = delete;

    // Hands `fd` (opened O_NONBLOCK) over to the reading thread, which closes it when it is
    // lost or the poller ends. Its reports and its loss come as `source`. Any thread.
    void add(int fd, int source);

    // Waits until an entry or a watched name is waiting, or `deadline`; moves them all into
    // *taken (which it clears first). false: nothing came, or interrupt() ended the wait
    // (then *interrupted, if given, says so). One consumer thread at a time.
    bool take(Taken* taken, Clock::time_point deadline, bool* interrupted = nullptr);
    // Ends the take() that waits, or the next one, soon (any thread).
    void interrupt();

    // How long the rounds stay with a consumer after its take() returned, and how often the
    // poller's thread looks whether they are its own again (see reading_turn.h). The kernel
    // keeps 64 reports per node, 29 ms or more at a module's full rate.
    static constexpr std::chrono::milliseconds kTurnGrace{4};
    static constexpr std::chrono::milliseconds kTurnLook{12};
    // A consumer's round that read this many reports or more hands the rounds straight back.
    static constexpr std::size_t kBusyRound = 16;

    // Reports dropped because the queue was full, since the start.
    std::uint64_t dropped() const;
    // Why nothing can be read at all ("epoll_create1: Too many open files"), empty if it can.
    const std::string& error() const { return error_; }
    // Why the watch could not be set ("inotify_add_watch /dev: ..."), empty if it was (or none
    // was asked for).
    const std::string& watch_error() const { return watch_error_; }

private:
    struct Source {
        int fd;
        int id;
    };
    void run();
    // One round: waits up to `timeout_ms` (-1: until something is ready) and publishes what
    // it read; how many reports. Only whoever has the turn. A consumer's round (`first`)
    // publishes a node's first report as soon as it is read, and reads that node on in its
    // next round: the report reaches the consumer without waiting for the read that says
    // the node is empty.
    std::size_t round(int timeout_ms, bool first = false);
    // Hands the descriptors added since over to epoll.
    void adopt_added(std::vector<Entry>* read);
    // Reads what the node has, up to kReadsPerRound reads; true when it stopped at that limit
    // (the node may have more, and no new readiness will say so).
    bool drain(const Source& source, std::vector<Entry>* read, std::string* lost, int limit);
    void read_watch(std::vector<std::string>* names);
    void publish(std::vector<Entry>* read, std::vector<std::string>* names);

    const Settings settings_;
    std::string error_;
    std::string watch_error_;
    int epoll_ = -1;
    int wake_ = -1;
    int watch_ = -1;
    // Whoever has the turn's.
    std::vector<Source> sources_;
    std::vector<Entry> read_;
    std::vector<std::string> read_names_;
    std::vector<epoll_event> round_;
    std::vector<epoll_event> unfinished_;  // sources whose drain stopped at its limit last round
    std::vector<epoll_event> again_;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Source> added_;  // handed over, not yet polled
    std::deque<Entry> queue_;
    std::size_t queued_reports_ = 0;  // in queue_ (lost entries do not count)
    std::vector<std::string> names_;
    std::uint64_t dropped_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> interrupted_{false};
    ReadingTurn turn_;
    std::thread thread_;
};

}  // namespace kestrum

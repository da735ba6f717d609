// The engine under the library and kestrumctl: one session with the modules (session.h)
// and everything a front end does with it beyond single calls, once. It owns the reading
// thread, which moves every input report into the per-module queues (input_queue.h) and
// does nothing slower; the edges of every module's lines (edge_waits.h); the output pattern
// that plays (pattern_playback.h); the trace with the states at the start and after a
// replug (trace_recording.h); and the waits for a unit to come or go. A failure is a
// host::Failure, mapped by each front end once.
//
// A front end that shows everything it hears (kestrumctl) opens an engine over its own
// backend without listening (over()), and listens when its command needs it
// (listen_stream()): the reading thread then moves every report, change, warning and event,
// in order, into an arrival stream (arrival_stream.h) that the front end takes on its own
// thread.
//
// A source that any thread may read in turn (hidraw) is read by whoever waits for it: a
// read or a stream's next arrival that finds nothing waiting takes the reading thread's turn
// (platform/reading_turn.h) and runs its pass itself, so a report reaches the caller on its
// own thread; the reading thread takes the turn back once the caller stays away, so edges,
// traces and other readers go on as before.
//
// Closing (the destructor) ends in this order: every wait, the pattern (its output driven
// low), every unit an output call may have left driven (driven low), the trace, the reading thread and with it every hand-over of a report (a virtual
// module's ticker may be delivering one: it is waited for), then the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrival_stream.h"
#include "backend.h"
#include "edge_waits.h"
#include "failure.h"
#include "input_queue.h"
#include "platform/reading_turn.h"
#include "pattern_playback.h"
#include "session.h"
#include "trace_recording.h"
#include "unit_wait.h"
#include "units.h"

namespace kestrum::host {

class Engine {
public:
    // Null with *failure when the modules cannot be listened to (Unsupported: this build
    // has no HID back end). Selects the engine's seam; one engine at a time per process.
    static std::unique_ptr<Engine> open_system(Failure* failure);
    // Virtual modules `product_ids` (check_product_list), whose wired blinking outputs drive
    // their lines.
    static std::unique_ptr<Engine> open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure);
    // An engine over `backend` (which outlives it) that does not listen yet.
    static std::unique_ptr<Engine> over(Backend& backend);
    // An engine over `backend` (which outlives it) that listens as open_system()'s does.
    static std::unique_ptr<Engine> open_over(Backend& backend, Failure* failure);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Microseconds since the engine opened.
    long long now_us() const;
    Session& session() { return *session_; }

    // ---- Everything heard, in order (arrival_stream.h) ----
    // Starts the reading thread in stream mode; a failure when nothing can be heard.
    Failure listen_stream();
    // The oldest arrival within `timeout`; false when none came.
    bool next_arrival(Arrival* arrival, std::chrono::milliseconds timeout) {
        return stream_.next(arrival, timeout);
    }
    // Waits until the reading thread has made one whole pass over its source since this call
    // (at most a slice of its wait, 50 ms): what had reached the source by now is in the stream.
    // A wait whose time is up looks once more after this.
    void settle();

    // ---- Input reports (input_queue.h) ----
    Failure read_input(std::uint32_t product_id, int timeout_ms, QueuedReport* report) {
        std::size_t count = 0;
        return read_inputs(product_id, timeout_ms, report, 1, &count);
    }
    // As read_input, then every report of the same queue(s) waiting, up to `capacity`.
    Failure read_inputs(std::uint32_t product_id, int timeout_ms, QueuedReport* reports, std::size_t capacity,
                        std::size_t* count);
    // As read_inputs, of the unit of `product_id` with `serial` (null: any unit of it; see
    // InputQueues::read).
    Failure read_unit_inputs(std::uint32_t product_id, const std::string* serial, int timeout_ms,
                             QueuedReport* reports, std::size_t capacity, std::size_t* count);
    std::size_t discard_input(std::uint32_t product_id) { return queues_.discard(product_id); }
    std::size_t discard_unit_input(std::uint32_t product_id, const std::string* serial) {
        return queues_.discard(product_id, serial);
    }
    unsigned long long dropped_input(std::uint32_t product_id) { return queues_.dropped(product_id); }
    // Ends every read and wait that waits, and every later one: the engine is about to go.
    void shut_down();
    bool closing() { return queues_.closing(); }

    // ---- Modules ----
    // The virtual modules, or null (WrongState) on the system's; with `index`, the index of
    // `product_id` among them (BadArgument when it is none of them).
    sim::VirtualBench* virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure);
    Failure explain(std::uint32_t product_id) const;
    std::vector<ModuleIdentity> modules(Failure* failure) { return session_->present_modules(failure); }
    void select_unit(WatchedHid::Unit unit) { session_->select_unit(std::move(unit)); }
    // The module interface's operations on one unit (units.h); each unit an output call may
    // have left driven is driven low at the close.
    Units& units() { return *units_; }
    // Until a module of `unit` is present, or with `gone` none is (see wait_for_unit()).
    Failure wait_for_unit(const WatchedHid::Unit& unit, bool gone, int timeout_ms);

    // ---- Edges (edge_waits.h) ----
    Failure watch_edges(std::uint16_t product_id, std::uint32_t debounce_ms);
    Failure wait_edge(std::uint16_t product_id, int line, unsigned kinds, int timeout_ms, signal::EdgeEvent* found) {
        return edges_.wait(product_id, line, kinds, timeout_ms, found);
    }
    Failure edge_counts(std::uint16_t product_id, int line, signal::LineCounts* counts) {
        return edges_.counts(product_id, line, counts);
    }
    // The same for the unit of `product_id` with `serial` (null: the product ID's, as above):
    // its lines are its own reports' (see EdgeWaits); the input request that sets the levels
    // goes to that unit.
    Failure watch_unit_edges(std::uint16_t product_id, const std::string* serial, std::uint32_t debounce_ms);
    Failure wait_unit_edge(std::uint16_t product_id, const std::string* serial, int line, unsigned kinds,
                           int timeout_ms, signal::EdgeEvent* found) {
        return edges_.wait(product_id, line, kinds, timeout_ms, found, serial);
    }
    Failure unit_edge_counts(std::uint16_t product_id, const std::string* serial, int line,
                             signal::LineCounts* counts) {
        return edges_.counts(product_id, line, counts, serial);
    }

    // ---- Output patterns (pattern_playback.h) ----
    Failure play(ProductId id, int output, const std::string& steps, std::uint32_t repeat) {
        return playback_.play(id, output, steps, repeat);
    }
    // As play(), on the unit of `id` with `serial` (null: as play()): each step selects that
    // unit and writes on its node (units.h), whichever unit other calls drive meanwhile.
    Failure play_unit(ProductId id, const std::string* serial, int output, const std::string& steps,
                      std::uint32_t repeat);
    Failure play_wait(int timeout_ms) { return playback_.wait(timeout_ms); }
    Failure play_stop() { return playback_.stop(); }

    // ---- Traces (trace_recording.h) ----
    // A trace of `modules` (none: the virtual modules, or the system's opened so far).
    Failure start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                        const TraceRecording::Settings& settings);
    Failure stop_trace() { return recording_.stop(); }
    Failure trace_failure() { return recording_.failure(); }

private:
    Engine(Backend& backend, std::unique_ptr<Backend> owned);
    // Opens the session and starts the reading thread. *failure when nothing can be heard.
    bool open(Failure* failure);
    Failure listen(bool stream);
    void receive(bool stream, std::promise<Failure>* started);
    // `serial` (null when the source does not say): the unit that sent it.
    void received(const usb_in_report& report, const std::string* serial = nullptr);
    void stream_in(InputSource& source);  // the reading thread in stream mode
    // One pass of the reading thread, in library or in stream mode, by whoever has the turn.
    // How many reports it brought.
    std::size_t library_pass(InputSource& source, std::chrono::milliseconds timeout);
    std::size_t stream_pass(InputSource& source, std::chrono::milliseconds timeout);
    void stream_notices(InputSource& source);
    // A caller that would wait until `until`: runs one pass on its own thread if it can take
    // the turn (true), else false (another caller reads, or the source is only the reading
    // thread's).
    bool read_here(std::chrono::steady_clock::time_point until);
    // The same, waiting for the turn until `take_by`; the pass waits until `until` (one look
    // at what is there when that has passed).
    bool read_here(std::chrono::steady_clock::time_point take_by, std::chrono::steady_clock::time_point until);
    void module_changed(const ModuleChange& change);

    const std::chrono::steady_clock::time_point start_;
    std::unique_ptr<Backend> owned_;  // the library's backend; kestrumctl's is its own
    Backend& backend_;
    sim::VirtualBench* virtual_ = nullptr;  // the backend's, when it is virtual
    std::unique_ptr<Session> session_;
    std::unique_ptr<Units> units_;
    InputQueues queues_;
    ArrivalStream stream_;
    EdgeWaits edges_;
    PatternPlayback playback_;
    TraceRecording recording_;
    std::uint32_t received_count_ = 0;  // under the recording's lock
    std::atomic<bool> stop_{false};
    std::mutex pass_mutex_;
    std::condition_variable passed_;
    std::uint64_t passes_ = 0;  // the reading thread's passes in stream mode
    bool reading_ = false;
    // Set on the reading thread before the engine is open (or listens in stream mode).
    std::unique_ptr<ReadingTurn> turn_;  // null: only the reading thread reads its source
    InputSource* source_ = nullptr;      // the reading thread's, for whoever has the turn
    bool streaming_ = false;
    std::thread::id receiver_id_;
    std::thread receiver_;
};

}  // namespace kestrum::host

// What a kestrum_bench handle stands for: a host session with the system's modules or
// virtual ones, whose input reports a thread of the bench's own receives into a queue;
// the virtual modules' controls; a trace of the reports both ways.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "host/initial_state.h"
#include "host/session.h"
#include "kestrum/kestrum.h"
#include "signal/edges.h"
#include "signal/steps.h"
#include "sim/virtual_module.h"
#include "trace_adapter.h"
#include "units.h"

namespace kestrum::lib {

// A failed call's result and message, as the C functions hand them on.
struct Failure {
    int code = KESTRUM_OK;
    std::string message;
};

// The C result for a failure of the host layer.
Failure failure_of(const host::Failure& failure);

class Bench {
public:
    // Reports waiting per module; beyond that the oldest of that module are dropped.
    static constexpr std::size_t kQueueCapacity = 4096;

    // Null with *failure when the bench cannot be opened. Selects the bench's seam.
    static std::unique_ptr<Bench> open_system(Failure* failure);
    static std::unique_ptr<Bench> open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure);
    ~Bench();  // stops the trace and the input, closes what the operations opened
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    long long now_us() const;

    // The oldest waiting report of `product_id` (0: of any module). KESTRUM_TIMEOUT, or an
    // error when the module is unplugged while the read waits (KESTRUM_ERROR_NOT_FOUND) or
    // the bench is shut down (KESTRUM_ERROR_STATE), with *failure.
    int read_input(std::uint32_t product_id, int timeout_ms, kestrum_input_report* report, Failure* failure);
    // As read_input, then every report of the same queue(s) waiting, oldest first, up to
    // `capacity` in all, into reports[0..*count).
    int read_inputs(std::uint32_t product_id, int timeout_ms, kestrum_input_report* reports, std::size_t capacity,
                    std::size_t* count, Failure* failure);
    int discard_input(std::uint32_t product_id);
    // Reports dropped because their module's queue was full, of one module or (0) all.
    unsigned long long dropped_input(std::uint32_t product_id);
    // Ends every read that waits; the bench is about to go.
    void shut_down();
    bool closing() {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        return shut_down_;
    }

    // Null with *failure on the system's bench or for a product ID it does not have.
    sim::VirtualBench* virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure);

    Failure explain(std::uint32_t product_id) const { return failure_of(session_->explain(product_id)); }
    std::vector<host::ModuleIdentity> modules(Failure* failure);
    // Until a module of `product_id` (with `serial`, unless empty) is present, or with
    // `gone` none is: true; false at `deadline` or when the bench closes.
    bool wait_for_module(std::uint32_t product_id, const std::string& serial, bool gone,
                         std::chrono::steady_clock::time_point deadline, Failure* failure);
    void select_unit(std::uint32_t product_id, const std::string& serial) {
        session_->select_unit({static_cast<ProductId>(product_id), serial, {}});
    }
    // The module interface's operations on one unit (kestrum_unit_*).
    Units& units() { return *units_; }

    // Edges (signal/edges.h): see kestrum_watch_edges, kestrum_wait_edge, kestrum_edge_counts.
    int watch_edges(std::uint32_t product_id, std::uint32_t debounce_ms, Failure* failure);
    int wait_edge(std::uint32_t product_id, int line, unsigned kinds, int timeout_ms, kestrum_edge* found,
                  Failure* failure);
    int edge_counts(std::uint32_t product_id, int line, kestrum_line_counts* counts, Failure* failure);

    // Output patterns (signal/player.h): see kestrum_play, kestrum_play_wait, kestrum_play_stop.
    Failure play(std::uint32_t product_id, int output, const std::string& steps, std::uint32_t repeat);
    int play_wait(int timeout_ms, Failure* failure);  // timeout_ms < 0: no limit
    Failure play_stop();

    struct TraceSettings {
        bool replace = false;       // empty files that exist, instead of refusing them
        bool initial_state = true;  // ask each present module for its state first
    };
    // Starts a trace of `modules` (none: the virtual modules, or the system's found so far):
    // creates the files, asks each present module for its state (its answer goes to the
    // trace, not to the reads) and writes the header.
    Failure start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                        TraceSettings settings);
    Failure stop_trace();
    // The running trace's first failed write, once ("" when none).
    std::string trace_failure();

private:
    explicit Bench(std::unique_ptr<host::Backend> backend);
    // Opens the session and starts receiving on the bench's thread. *failure when nothing
    // can be heard.
    bool open(Failure* failure);
    void receive(std::promise<host::Failure>* started);
    void received(const usb_in_report& report);
    // From the watched seam: an output report about to go out, and its result.
    void sending(std::uint32_t slot, const std::uint8_t* report);
    void sent(std::uint32_t slot, const std::uint8_t* report, bool written);

    const std::chrono::steady_clock::time_point start_;
    std::unique_ptr<host::Backend> backend_;
    sim::VirtualBench* virtual_ = nullptr;  // the backend's, when it is virtual
    std::unique_ptr<host::Session> session_;
    std::unique_ptr<Units> units_;  // driven low at the close
    std::atomic<bool> stop_{false};
    std::thread receiver_;

    // The received reports, one queue per module, and the module's changes a read watches.
    struct ModuleQueue {
        std::deque<kestrum_input_report> reports;
        unsigned long long dropped = 0;
        std::uint64_t unplugged = 0;  // how often the module went away
    };
    void module_changed(const host::ModuleChange& change);

    std::mutex queue_mutex_;
    std::condition_variable arrived_;
    std::map<std::uint32_t, ModuleQueue> queues_;
    std::uint32_t received_count_ = 0;
    bool shut_down_ = false;

    // The edges of every module's lines, and of the watched ones those not taken yet (under
    // queue_mutex_).
    static constexpr std::size_t kEdgeCapacity = 4096;
    void edges_found(const std::vector<signal::EdgeEvent>& edges);
    void advance_edges();
    signal::EdgeDetector edges_;
    std::map<std::uint32_t, std::deque<signal::EdgeEvent>> watched_;

    // The pattern playing, if any (under play_mutex_), on a thread of its own.
    void run_play(ProductId id, int output, std::vector<signal::PatternStep> steps, std::uint32_t repeat);
    bool play_sleep(signal::Micros until);  // false: the play is to stop
    void end_play();
    std::mutex play_mutex_;
    std::condition_variable play_changed_;
    std::thread player_;
    bool playing_ = false;      // a player thread was started and its result not taken
    bool play_done_ = false;    // it has ended: play_result_ holds how
    bool play_stop_ = false;    // it is to stop
    bool play_closed_ = false;  // the bench is closing
    Failure play_result_;
    Failure stop_result_;

    // The trace, and what was commanded to every output (known before any trace starts).
    mutable std::mutex trace_mutex_;
    std::unique_ptr<Trace> trace_;
    bool trace_starting_ = false;
    std::shared_ptr<host::InitialState> initial_;  // while a trace asks for the states
    std::condition_variable initial_told_;
    std::thread::id asking_thread_;  // its input requests are the trace's own, not recorded
    // A running trace's states: a module that comes back is asked again, from the receiving
    // thread (whose input requests are the trace's own as well).
    std::shared_ptr<host::InitialState> states_;
    std::thread::id receiving_thread_;
    bool trace_request() const;  // under trace_mutex_: this thread's writes are the trace's own
    std::map<std::uint16_t, OutputCommands> commanded_;
};

}  // namespace kestrum::lib

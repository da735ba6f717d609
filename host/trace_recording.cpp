/*
 * Shares one trace between the thread that starts or stops it, the receiving thread and those that
 * write outputs, with mutex_ around the common state. start() publishes trace_ before it has
 * begun, asks the modules for their states and sleeps on told_; claim() takes the answers and
 * wakes it, and begin() then writes the header. sending() and sent() bracket an output write and
 * keep commanded_ current even with no trace running, so that a later trace opens with what was
 * commanded before.
 */
#include "trace_recording.h"

#include "module/usb_io_ext.h"
#include "record/commanded.h"
#include "record/vcd.h"

namespace kestrum::host {

void TraceRecording::set_receiving_thread(std::thread::id id) {
    std::lock_guard<std::mutex> held(mutex_);
    receiving_thread_ = id;
}

bool TraceRecording::own_request() const {
    const std::thread::id id = std::this_thread::get_id();
    // An unset id equals no running thread's, so a cleared asking_thread_ matches nobody.
    return id == asking_thread_ || id == receiving_thread_;
}

bool TraceRecording::claim(const usb_in_report& report, std::uint32_t count, long long t_us, Lock& lock) {
    // The answer to a trace's request for the state is the trace's.
    if (initial_ && initial_->take(report, static_cast<std::int32_t>(count))) {
        // Released first so that the woken start() can take the mutex at once; after a true result
        // the caller must not assume that it still holds lock.
        lock.unlock();
        told_.notify_all();
        return true;
    }
    record::Event state;
    if (trace_ && states_ && states_->take(report, static_cast<std::int32_t>(count), &state)) {
        trace_->state(state, t_us);
        return true;
    }
    return false;
}

void TraceRecording::input(const usb_in_report& report, std::uint32_t count, long long t_us,
                           const QueuedReport* dropped, unsigned long long total) {
    if (!trace_) return;
    if (dropped != nullptr) trace_->dropped(dropped->pid, dropped->count, total, t_us);
    trace_->input(report, count, t_us);
}

void TraceRecording::changed(const ModuleChange& change) {
    std::shared_ptr<InitialState> ask;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (!trace_) return;
        trace_->changed(change.product_id, change.present, change.path, now_us_());
        // Copied under the lock, used after it: the copy survives a stop() that resets states_,
        // and a request passing through sending() on this thread needs the mutex, which is not
        // recursive.
        if (change.present) ask = states_;
    }
    // Back from an unplug: its state as at the start (the answer comes to claim()).
    if (ask) ask->ask_again(change.product_id);
}

void TraceRecording::sending(std::uint32_t slot, const std::uint8_t* report) {
    std::lock_guard<std::mutex> held(mutex_);
    const long long t = now_us_();
    // Slot 0x61 gives the key 0x0261; only the slot's low byte counts.
    OutputCommands& outputs = commanded_[slot_product(slot)];
    record::apply_output_report(&outputs, report, t);
    if (trace_ && !own_request()) trace_->sending(slot_product(slot), report, t);
}

void TraceRecording::sent(std::uint32_t slot, const std::uint8_t* report, bool written) {
    std::lock_guard<std::mutex> held(mutex_);
    if (!written) record::forget_output_report(&commanded_[slot_product(slot)], report);
    if (trace_ && !own_request()) trace_->sent(written);
}

Failure TraceRecording::failure() {
    std::lock_guard<std::mutex> held(mutex_);
    const std::string why = trace_ ? trace_->failure() : std::string();
    if (why.empty()) return {};
    return {FailureKind::TraceFile, why};
}

Failure TraceRecording::start(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                              const Settings& settings, Session& session,
                              const std::function<std::vector<std::uint16_t>()>& default_modules,
                              const std::function<bool()>& closing) {
    if (vcd.empty() && jsonl.empty())
        return {FailureKind::BadArgument, "a trace needs a VCD file, a JSON Lines file or both"};
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (trace_ || starting_) return {FailureKind::WrongState, "a trace is running already; stop it first"};
        // Holds the place while the lock is given up: trace_ stays null until the files exist, so
        // testing it alone would let a second start() in.
        starting_ = true;
    }
    // The destructor locks mutex_, so no guard of this function may still be held when it runs;
    // the last one, held, is declared later and therefore destroyed first.
    struct Started {  // the start is over, however it ends
        TraceRecording& r;
        ~Started() {
            std::lock_guard<std::mutex> held(r.mutex_);
            r.starting_ = false;
            r.initial_.reset();
            r.asking_thread_ = {};
        }
    } started{*this};

    if (modules.empty()) modules = default_modules();
    std::string why;
    if (!vcd.empty() && !record::VcdWriter::fits(modules.size(), true, &why))
        return {FailureKind::BadArgument, "no trace started: " + why + "; name at most 3 modules for " + vcd};

    Failure unlisted;  // a list that is unavailable: every module counts as absent
    record::Header header;
    header.tool = settings.tool;
    header.version = settings.version;
    header.modules = recorded_modules(modules, session.present_modules(&unlisted));
    header.initial_state = settings.initial_state;
    std::string error;
    std::unique_ptr<Trace> trace = Trace::open(
        vcd, jsonl, header, settings.replace ? record::Existing::Replace : record::Existing::Refuse, &error);
    if (!trace) return {FailureKind::TraceFile, error};

    // Events from now on go to the trace (and wait there for its header).
    auto initial = std::make_shared<InitialState>(header.modules);
    {
        std::lock_guard<std::mutex> held(mutex_);
        trace_ = std::move(trace);
        if (settings.initial_state) {
            // Set before the requests go out, so that claim() can match the answers and sending()
            // knows this thread's writes as the trace's own.
            initial_ = initial;
            asking_thread_ = std::this_thread::get_id();
        }
    }
    if (settings.initial_state) {
        initial->ask();
        Lock held = lock();
        // Waiting gives up the mutex, which claim() and stop() need. A timeout is no error: the
        // trace begins with whatever states() returns.
        told_.wait_until(held, std::chrono::steady_clock::now() + InitialState::kTimeout,
                         [&] { return initial->complete() || closing(); });
    }
    std::lock_guard<std::mutex> held(mutex_);
    initial_.reset();
    asking_thread_ = {};
    if (!trace_) return {FailureKind::WrongState, "the trace was stopped while it started"};
    // Time 0 is taken here, after the wait, so events held since the files were created land at 0.
    trace_->begin(settings.initial_state ? initial->states() : std::vector<record::Event>{}, commanded_, now_us_());
    if (settings.initial_state) {
        initial->settle();
        states_ = initial;
    }
    return {};
}

Failure TraceRecording::stop() {
    std::lock_guard<std::mutex> held(mutex_);
    if (!trace_) return {FailureKind::WrongState, "no trace is running"};
    std::string error;
    const bool ok = trace_->close(now_us_(), &error);
    // Dropped even when close() failed, so that a new trace can start.
    trace_.reset();
    states_.reset();
    if (!ok) return {FailureKind::TraceFile, error};
    return {};
}

}  // namespace kestrum::host

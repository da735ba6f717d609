/*
 * Runs a bench of HID modules, the system's or virtual ones, behind the library's calls. Reports
 * enter through received(), which gives each to a trace waiting for a module's state, or else to
 * the module's queue and the edge detector, where blocked reads and edge waits find it. Output
 * reports pass sending() and sent(), which remember what was commanded and trace it. A receiving
 * thread and, while a pattern plays, a player thread work beside the callers. trace_mutex_,
 * queue_mutex_ and play_mutex_ guard the state; where the first two are held together,
 * trace_mutex_ is taken first.
 */
#include "bench.h"

#include <algorithm>
#include <cstdio>

#include "host/play.h"
#include "module/usb_io.h"
#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "protocol/product_id.h"
#include "signal/player.h"
#include "signal/steps.h"
#include "record/vcd.h"

namespace kestrum::lib {
namespace {

// Matched modules carry "pid_02" and their slot in the path: the slot names the module.
std::uint16_t slot_product(std::uint32_t slot) { return static_cast<std::uint16_t>(0x0200 | (slot & 0xFF)); }

// In direct mode this is also the pause between two looks at source->changes(), so an unplug can
// take about 50 ms to reach the waiting reads.
constexpr std::chrono::milliseconds kReceiveSlice(50);  // how often the receiver looks at stop_

}  // namespace

// Several back-end kinds share one library code, so the message is what tells them apart. The
// switch has no default: a kind it does not list ends at KESTRUM_ERROR_INTERNAL below it.
Failure failure_of(const host::Failure& failure) {
    using host::FailureKind;
    switch (failure.kind) {
    case FailureKind::None:
        return {KESTRUM_OK, failure.message};
    case FailureKind::NotAProductId:
    case FailureKind::NotAModule:
        return {KESTRUM_ERROR_ARGUMENT, failure.message};
    case FailureKind::NotFound:
        return {KESTRUM_ERROR_NOT_FOUND, failure.message};
    case FailureKind::NoPermission:
        return {KESTRUM_ERROR_PERMISSION, failure.message};
    case FailureKind::OpenFailed:
    case FailureKind::WriteFailed:
        return {KESTRUM_ERROR_IO, failure.message};
    case FailureKind::ListUnavailable:
    case FailureKind::ListenFailed:
        return {KESTRUM_ERROR_SYSTEM, failure.message};
    case FailureKind::Unsupported:
        return {KESTRUM_ERROR_UNSUPPORTED, failure.message};
    }
    return {KESTRUM_ERROR_INTERNAL, failure.message};
}

// ---- The bench -------------------------------------------------------------------------

Bench::Bench(std::unique_ptr<host::Backend> backend)
    : start_(std::chrono::steady_clock::now()), backend_(std::move(backend)), virtual_(backend_->virtual_bench()) {}

// Microseconds since the bench was constructed, on a clock that does not jump when the system time
// is set. Reports, edges, traces and patterns share this zero, which is why play_sleep() and
// wait_edge() can turn such a value back into a time point by adding it to start_.
long long Bench::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now() - start_).count();
}

bool Bench::open(Failure* failure) {
    session_ = std::make_unique<host::Session>(*backend_);
    units_ = std::make_unique<Units>(*session_);
    // The observer goes in before the receiving thread starts. It is called around a write: first
    // with `before` set, then with the outcome in `written`.
    session_->hid().set_report_observer(
        [this](std::uint32_t slot, const std::uint8_t* report, bool before, bool written) {
            if (before) {
                sending(slot, report);
            } else {
                sent(slot, report, written);
            }
        });
    // The source lives on the receiving thread: a window that hears raw input belongs to
    // the thread that made it.
    std::promise<host::Failure> started;
    std::future<host::Failure> result = started.get_future();
    // The thread borrows `started` by reference from this stack frame. That holds because
    // result.get() blocks until receive() has set the value, and receive() does not touch the
    // promise afterwards.
    receiver_ = std::thread([this, &started] { receive(&started); });
    const host::Failure listening = result.get();
    if (!listening) return true;
    // receive() returns by itself when it got no source, so this join ends without stop_ being
    // set. It also leaves the destructor nothing to join when the caller drops the bench that
    // failed to open.
    receiver_.join();
    *failure = failure_of(listening);
    return false;
}

void Bench::receive(std::promise<host::Failure>* started) {
    host::Failure failure;
    {
        std::lock_guard<std::mutex> lock(trace_mutex_);
        // Lets trace_request() recognise the input requests this thread writes itself when
        // module_changed() asks a returning module for its state. Stored under trace_mutex_
        // because sending() and sent() compare it under that lock.
        receiving_thread_ = std::this_thread::get_id();
    }
    std::unique_ptr<host::InputSource> source = session_->listen(&failure);
    // Virtual modules hand their reports over as they send them, from the moment the bench
    // is open; the loop then only keeps the source and takes what else it has.
    const bool direct = source && source->deliver_directly([this](const usb_in_report& report) { received(report); });
    started->set_value(failure);  // `started` is gone after this
    if (!source) return;
    while (!stop_) {
        usb_in_report report{};
        // With direct delivery received() has already been given the reports, so next() is not
        // called; the sleep below then paces the loop in its place.
        const bool got = direct ? false : source->next(&report, kReceiveSlice);
        if (direct) std::this_thread::sleep_for(kReceiveSlice);
        // A module that goes away ends the reads that wait for it, and a trace records it; the
        // warnings and the devices lost and found are not the library's to report (yet):
        // taken so that they do not hold up the reports.
        for (const host::ModuleChange& change : source->changes()) module_changed(change);
        source->warnings();
        source->events();
        if (got) received(report);
    }
}

std::unique_ptr<Bench> Bench::open_system(Failure* failure) {
    std::unique_ptr<host::Backend> backend = host::system_backend();
    if (!backend->available()) {
        *failure = {KESTRUM_ERROR_UNSUPPORTED,
                    "this build of the library has no HID back end (it was built without hidapi); only virtual "
                    "modules are available"};
        return nullptr;
    }
    std::unique_ptr<Bench> bench(new Bench(std::move(backend)));
    // When open() fails, returning destroys the half-opened bench through the normal destructor,
    // so that must cope with a bench whose receiver has already been joined.
    if (!bench->open(failure)) return nullptr;
    return bench;
}

std::unique_ptr<Bench> Bench::open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure) {
    std::string why;
    // The list is checked before a backend is built from it, so a refused list starts no thread.
    if (!check_product_list(product_ids, &why)) {
        *failure = {KESTRUM_ERROR_ARGUMENT, "virtual modules: " + why};
        return nullptr;
    }
    host::SimulatedBackend::Settings settings;
    settings.ticker = true;  // wired blinking outputs drive their lines
    std::unique_ptr<Bench> bench(new Bench(std::make_unique<host::SimulatedBackend>(product_ids, settings)));
    if (!bench->open(failure)) return nullptr;
    return bench;
}

// The order matters. Waiting calls are told to give up and the player is joined first, so that no
// pattern step can follow all_low() and raise an output again. The receiver is joined before the
// session goes, because its input source came from that session.
Bench::~Bench() {
    shut_down();
    end_play();
    if (units_) units_->all_low();  // before the trace stops: it records them
    stop_trace();
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
    session_.reset();  // closes what the operations opened, through the bench's seam
}

// Takes one decoded report from the source's loop or, in direct mode, from whatever thread
// delivers it. The trace lock is held from the time stamp to the trace record, so two reports
// cannot be written in the opposite order of their stamps. A caller must hold neither trace_mutex_
// nor queue_mutex_.
void Bench::received(const usb_in_report& report) {
    std::unique_lock<std::mutex> trace_lock(trace_mutex_);  // stamps and records in time order
    const long long t = now_us();
    std::uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Reports that a trace takes for itself use up a number too. If a trace takes number 5 as
        // a state answer, a reader sees 4 and then 6, with nothing dropped.
        count = received_count_++;
    }
    // The answer to a trace's request for the state is the trace's.
    if (initial_ && initial_->take(report, static_cast<std::int32_t>(count))) {
        // start_trace() needs trace_mutex_ to check its condition when it wakes, so the lock is
        // given up before the notification.
        trace_lock.unlock();
        initial_told_.notify_all();
        return;
    }
    record::Event state;
    // After the start of a trace, states_ picks out the answers to the requests made when a module
    // came back. They are recorded as states and reach neither the queue nor the edge detector.
    if (trace_ && states_ && states_->take(report, static_cast<std::int32_t>(count), &state)) {
        trace_->state(state, t);
        return;
    }
    bool dropped = false;
    kestrum_input_report oldest{};
    unsigned long long total = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        kestrum_input_report r{};
        r.pid = static_cast<unsigned int>(report.pid);
        r.status = report.status;
        r.button = report.button;
        r.mask = report.mask;
        r.count = count;
        r.t_us = t;
        ModuleQueue& queue = queues_[r.pid];
        // A full queue loses its oldest report, not the new one. The lost report is copied so that
        // the trace can name its number once queue_mutex_ is released, ahead of the record of the
        // report that pushed it out.
        if (queue.reports.size() == kQueueCapacity) {
            oldest = queue.reports.front();
            queue.reports.pop_front();
            total = ++queue.dropped;
            dropped = true;
        }
        queue.reports.push_back(r);
        std::vector<signal::EdgeEvent> found;
        // The detector is fed whether or not the module is watched, so a later watch_edges() may
        // already know the levels and need no input request. edges_found() then discards the edges
        // of unwatched modules.
        edges_.sample(static_cast<std::uint16_t>(r.pid), r.button, static_cast<signal::Micros>(t), &found);
        edges_found(found);
    }
    // Reads of different modules, edge waits and watch_edges() share this one condition variable,
    // so waking a single waiter could wake one that has no use for this report.
    arrived_.notify_all();
    if (!trace_) return;
    if (dropped) trace_->dropped(static_cast<std::uint16_t>(oldest.pid), oldest.count, total, t);
    trace_->input(report, count, t);
}

int Bench::read_input(std::uint32_t product_id, int timeout_ms, kestrum_input_report* report, Failure* failure) {
    std::size_t count = 0;
    return read_inputs(product_id, timeout_ms, report, 1, &count, failure);
}

// Returns as soon as one report is there, with as many as are waiting up to `capacity`; it does
// not wait to fill the array. With 3 reports waiting and room for 10 it returns at once with
// *count 3. Product ID 0 reads from all modules, and an unplug does not end such a read.
int Bench::read_inputs(std::uint32_t product_id, int timeout_ms, kestrum_input_report* reports, std::size_t capacity,
                       std::size_t* count, Failure* failure) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    *count = 0;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // A count and not a flag, so an unplug followed by a quick return is still noticed: a read
    // that began at 2 finds 3 even if the module is back when it wakes. A module unplugged before
    // the read began does not end it; the read runs to its deadline.
    const std::uint64_t unplugged = product_id == 0 ? 0 : queues_[product_id].unplugged;
    // The oldest waiting reports the read takes: of its module, or the oldest of all.
    const auto take = [&]() -> bool {
        while (*count < capacity) {
            ModuleQueue* from = nullptr;
            for (auto& [pid, queue] : queues_) {
                if (queue.reports.empty() || (product_id != 0 && pid != product_id)) continue;
                // Each queue is in order of arrival, so comparing the front counts merges the
                // queues. With fronts 7 and 5 the report numbered 5 goes first, whichever module
                // sent it.
                if (from == nullptr || queue.reports.front().count < from->reports.front().count) from = &queue;
            }
            if (from == nullptr) break;
            reports[(*count)++] = from->reports.front();
            from->reports.pop_front();
        }
        return *count > 0;
    };
    for (;;) {
        // Waiting reports are looked for before the closing and unplug checks, so those that
        // arrived earlier are still handed out.
        if (take()) return KESTRUM_OK;
        if (shut_down_) {
            *failure = {KESTRUM_ERROR_STATE, "the bench was closed while the read waited"};
            return failure->code;
        }
        if (product_id != 0 && queues_[product_id].unplugged != unplugged) {
            *failure = {KESTRUM_ERROR_NOT_FOUND, "module " + product_label(static_cast<ProductId>(product_id)) +
                                                     " was unplugged while the read waited for its report"};
            return failure->code;
        }
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return take() ? KESTRUM_OK : KESTRUM_TIMEOUT;  // one last look: a report may have come with the deadline
        }
    }
}

// Clears the waiting reports and returns how many there were. They do not count as dropped, and
// edges already found from them stay available to wait_edge().
int Bench::discard_input(std::uint32_t product_id) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    std::size_t discarded = 0;
    for (auto& [pid, queue] : queues_) {
        if (product_id != 0 && pid != product_id) continue;
        discarded += queue.reports.size();
        queue.reports.clear();
    }
    return static_cast<int>(discarded);
}

// A running total of the reports lost to full queues; asking for it does not set it back.
unsigned long long Bench::dropped_input(std::uint32_t product_id) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    unsigned long long dropped = 0;
    for (const auto& [pid, queue] : queues_) {
        if (product_id == 0 || pid == product_id) dropped += queue.dropped;
    }
    return dropped;
}

// Called on the receiving thread. The two locks are taken one after the other and not nested,
// which keeps clear of the order received() uses.
void Bench::module_changed(const host::ModuleChange& change) {
    if (!change.present) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            ++queues_[change.product_id].unplugged;
            edges_.forget(change.product_id);
        }
        arrived_.notify_all();
    }
    std::shared_ptr<host::InitialState> ask;
    {
        std::lock_guard<std::mutex> lock(trace_mutex_);
        if (!trace_) return;
        trace_->changed(change.product_id, change.present, change.path, now_us());
        // The pointer is copied under the lock and used after it. The request it writes comes back
        // through sending(), which takes trace_mutex_ itself and would deadlock if this function
        // still held it.
        if (change.present) ask = states_;
    }
    // Back from an unplug: its state as at the start (the answer comes to received()).
    if (ask) ask->ask_again(change.product_id);
}

// Ends the waits but frees nothing, so calls still blocked in the bench can return with an error.
// The flags are set under the mutexes their waiters hold, so a reader cannot check the flag, miss
// the notification and then go to sleep.
void Bench::shut_down() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        shut_down_ = true;
    }
    arrived_.notify_all();
    initial_told_.notify_all();
    {
        std::lock_guard<std::mutex> lock(play_mutex_);
        play_closed_ = true;
        play_stop_ = true;
    }
    play_changed_.notify_all();
}

// ---- Edges -------------------------------------------------------------------------------

void Bench::edges_found(const std::vector<signal::EdgeEvent>& edges) {
    // The caller holds queue_mutex_. Edges of a module without an entry in watched_ are dropped
    // here, and a full list gives up its oldest edge without counting the loss.
    for (const signal::EdgeEvent& e : edges) {
        const auto watched = watched_.find(e.product_id);
        if (watched == watched_.end()) continue;
        if (watched->second.size() == kEdgeCapacity) watched->second.pop_front();
        watched->second.push_back(e);
    }
}

// Lets time pass for the detector without a new report: a change that has outlasted its debounce
// time becomes an edge here. wait_edge() and edge_counts() call it with queue_mutex_ held, since a
// line that has settled sends nothing more to trigger it.
void Bench::advance_edges() {
    std::vector<signal::EdgeEvent> found;
    edges_.advance(static_cast<signal::Micros>(now_us()), &found);
    edges_found(found);
}

namespace {

std::string module_text(std::uint32_t product_id) {
    return "module " + product_label(static_cast<ProductId>(product_id));
}

}  // namespace

// Starts watching, or starts afresh with an empty edge list if the module was watched already. The
// watch stays in place when this returns an I/O error or a timeout, so edges can still be found
// once a report arrives.
int Bench::watch_edges(std::uint32_t product_id, std::uint32_t debounce_ms, Failure* failure) {
    const auto id = static_cast<std::uint16_t>(product_id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // The detector counts in microseconds: a debounce of 20 ms becomes 20000.
    edges_.set_debounce(id, signal::Micros{debounce_ms} * 1000);
    edges_.restart(id);
    watched_[id].clear();
    if (edges_.known(id)) return KESTRUM_OK;
    // Nothing heard from the module yet: its answer to an input request sets the levels.
    lock.unlock();
    // The lock must be free during the request, because a virtual module may answer within the
    // write, and received() then needs queue_mutex_ on this same thread. The time the write takes
    // comes out of the one-second deadline set above.
    if (usb_in_request(static_cast<ProductId>(product_id)) == 0) {
        *failure = explain(product_id);
        if (failure->code == KESTRUM_OK) *failure = {KESTRUM_ERROR_IO, "the input request failed"};
        failure->message = module_text(product_id) + ": its edges are watched, but " + failure->message;
        return failure->code;
    }
    lock.lock();
    if (arrived_.wait_until(lock, deadline, [&] { return edges_.known(id) || shut_down_; }) && edges_.known(id)) {
        return KESTRUM_OK;
    }
    *failure = {KESTRUM_TIMEOUT, module_text(product_id) +
                                     " did not answer the input request within 1000 ms: its first report will set "
                                     "the levels its edges start from"};
    return KESTRUM_TIMEOUT;
}

// Waits for the next edge of a line, or of any line when `line` is negative, among the kinds asked
// for. Edges found before the call count, so one that came between two calls is not missed.
int Bench::wait_edge(std::uint32_t product_id, int line, unsigned kinds, int timeout_ms, kestrum_edge* found,
                     Failure* failure) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const auto watched = watched_.find(product_id);
    if (watched == watched_.end()) {
        *failure = {KESTRUM_ERROR_STATE,
                    "the edges of " + module_text(product_id) + " are not watched: call kestrum_watch_edges first"};
        return failure->code;
    }
    std::deque<signal::EdgeEvent>& edges = watched->second;
    const std::uint64_t unplugged = queues_[product_id].unplugged;
    // The oldest edge of the line and kind; older ones of the line are passed over.
    const auto take = [&] {
        // Has to come before the search: a change may have become due while no report arrived.
        advance_edges();
        for (auto e = edges.begin(); e != edges.end(); ++e) {
            if (line >= 0 && e->line != line) continue;
            if (!signal::wanted(kinds, e->edge)) continue;
            *found = kestrum_edge{e->product_id, e->line,
                                  e->edge == signal::Edge::Rising ? KESTRUM_EDGE_RISING : KESTRUM_EDGE_FALLING,
                                  e->level(), static_cast<long long>(e->t_us)};
            const auto passed = std::remove_if(edges.begin(), e + 1,
                                               [&](const signal::EdgeEvent& x) { return line < 0 || x.line == line; });
            edges.erase(passed, e + 1);
            return true;
        }
        return false;
    };
    for (;;) {
        if (take()) return KESTRUM_OK;
        if (shut_down_) {
            *failure = {KESTRUM_ERROR_STATE, "the bench was closed while the wait for an edge went on"};
            return failure->code;
        }
        if (queues_[product_id].unplugged != unplugged) {
            *failure = {KESTRUM_ERROR_NOT_FOUND,
                        module_text(product_id) + " was unplugged while the wait for its edge went on"};
            return failure->code;
        }
        // Wake when a waiting change becomes an edge, if that is before the deadline.
        auto until = deadline;
        const signal::Micros due = edges_.next_due();
        if (due != signal::kNever) until = std::min(until, start_ + std::chrono::microseconds(due));
        // A timeout here may just mean that a debounce time ran out before the deadline, so the
        // clock decides. If the deadline is still ahead, the loop goes round and take() turns the
        // due change into an edge.
        if (arrived_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= deadline) {
            return take() ? KESTRUM_OK : KESTRUM_TIMEOUT;
        }
    }
}

int Bench::edge_counts(std::uint32_t product_id, int line, kestrum_line_counts* counts, Failure* failure) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (watched_.find(product_id) == watched_.end()) {
        *failure = {KESTRUM_ERROR_STATE,
                    "the edges of " + module_text(product_id) + " are not watched: call kestrum_watch_edges first"};
        return failure->code;
    }
    // Brings the counts up to this moment, so a change whose debounce has run out is included even
    // if no wait_edge() call has collected it.
    advance_edges();
    const signal::LineCounts n = edges_.counts(static_cast<std::uint16_t>(product_id), line);
    *counts = kestrum_line_counts{n.rising, n.falling, n.glitches};
    return KESTRUM_OK;
}

// ---- Output patterns --------------------------------------------------------------------

Failure Bench::play(std::uint32_t product_id, int output, const std::string& text, std::uint32_t repeat) {
    std::vector<signal::PatternStep> steps;
    std::string error;
    if (!signal::parse_pattern(text, &steps, &error)) return {KESTRUM_ERROR_ARGUMENT, error};
    if (repeat < 1 || repeat > signal::kMaxRepeat) return {KESTRUM_ERROR_ARGUMENT, "repeat is 1 to 999999999"};
    std::unique_lock<std::mutex> lock(play_mutex_);
    if (play_closed_) return {KESTRUM_ERROR_STATE, "the bench is closing"};
    // One pattern at a time for the whole bench, whatever the module or output. One that has ended
    // but was not waited for does not block a new one; its result is overwritten below.
    if (playing_ && !play_done_) return {KESTRUM_ERROR_STATE, "a pattern is playing already; wait for it or stop it"};
    // Assigning to a thread object that is still joinable would terminate the program. Joining
    // with play_mutex_ held cannot deadlock here: run_play() has set play_done_ by now and does
    // not take the lock after that.
    if (player_.joinable()) player_.join();  // one that ended and was never waited for
    playing_ = true;
    play_done_ = false;
    play_stop_ = false;
    play_result_ = {};
    stop_result_ = {};
    player_ = std::thread(&Bench::run_play, this, static_cast<ProductId>(product_id), output, std::move(steps), repeat);
    return {};
}

// Sleeps until `until`, in microseconds of now_us(). Returns true when the time came and false
// when a stop was requested, which may be at once if play_stop_ is already set.
bool Bench::play_sleep(signal::Micros until) {
    std::unique_lock<std::mutex> wait(play_mutex_);
    const auto at = start_ + std::chrono::microseconds(until);
    return !play_changed_.wait_until(wait, at, [&] { return play_stop_; });
}

void Bench::run_play(ProductId id, int output, std::vector<signal::PatternStep> steps, std::uint32_t repeat) {
    const signal::PlayClock clock{[this] { return static_cast<signal::Micros>(now_us()); },
                                  [this](signal::Micros until) { return play_sleep(until); }};
    const signal::PlayResult result = host::play_output(id, output, steps, repeat, clock);
    Failure outcome;
    Failure stopped;
    // A failed write is kept for play_wait() and a stop that could not drive the output low is
    // kept for play_stop(). An interruption that left the output low is no failure and leaves both
    // results empty.
    if (result.failed || (result.interrupted && !result.left_low)) {
        Failure why = explain(id);
        // explain() may find nothing wrong with the module by now, yet a write did fail, so the
        // result must not carry KESTRUM_OK.
        if (why.code == KESTRUM_OK) why = {KESTRUM_ERROR_IO, "the write failed"};
        const std::string played = std::to_string(result.steps) + " of " + std::to_string(result.total) + " steps";
        const std::string what = result.failed ? ": the pattern stopped after " + played + ": "
                                               : ": stopped after " + played + ", not driven low: ";
        Failure& into = result.failed ? outcome : stopped;
        into.code = why.code;
        into.message = module_text(id) + " output " + std::to_string(output) + what + why.message;
    }
    {
        std::lock_guard<std::mutex> done(play_mutex_);
        play_result_ = outcome;
        stop_result_ = stopped;
        // Set together with the results under one lock, so a waiter that sees play_done_ also sees
        // them. This is the last use of play_mutex_ on this thread, which play() relies on when it
        // joins.
        play_done_ = true;
    }
    play_changed_.notify_all();
}

// A negative timeout waits without limit. Closing takes precedence over a finished pattern, so a
// result not yet collected is then reported as a closed bench.
int Bench::play_wait(int timeout_ms, Failure* failure) {
    std::unique_lock<std::mutex> lock(play_mutex_);
    const auto ended = [&] { return !playing_ || play_done_ || play_closed_; };
    if (timeout_ms < 0) {
        play_changed_.wait(lock, ended);
    } else if (!play_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended)) {
        return KESTRUM_TIMEOUT;
    }
    if (play_closed_) {
        *failure = {KESTRUM_ERROR_STATE, "the bench was closed while the pattern played"};
        return failure->code;
    }
    if (!playing_) {
        *failure = {KESTRUM_ERROR_STATE, "no pattern is playing"};
        return failure->code;
    }
    // The result is handed out once; the next call reports that no pattern is playing. The thread
    // object stays joinable until play() or end_play() joins it.
    playing_ = false;
    *failure = play_result_;
    return play_result_.code;
}

// Stopping with no pattern is a success. Otherwise it waits for the player to finish, so no step
// follows its return, and reports whether the interrupted output was left undriven. It does not
// return the write error of a pattern that had already failed.
Failure Bench::play_stop() {
    std::unique_lock<std::mutex> lock(play_mutex_);
    if (!playing_) return {};
    play_stop_ = true;
    play_changed_.notify_all();
    play_changed_.wait(lock, [&] { return play_done_; });
    playing_ = false;
    return stop_result_;
}

void Bench::end_play() {
    std::thread player;
    {
        std::lock_guard<std::mutex> lock(play_mutex_);
        play_stop_ = true;
        // The thread is moved out under the lock but joined without it, because run_play() may
        // still need play_mutex_ to store its result. shut_down() must have run before, so that
        // play() cannot start another one.
        player = std::move(player_);
    }
    play_changed_.notify_all();
    if (player.joinable()) player.join();
}

sim::VirtualBench* Bench::virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure) {
    if (!virtual_) {
        if (failure)
            *failure = {KESTRUM_ERROR_STATE, "the bench is the system's: there are no virtual modules to control"};
        return nullptr;
    }
    // Without an index the caller only asks for a virtual bench, and product_id is not looked at.
    if (index == nullptr) return virtual_;
    // IDs above 0xFFFF are turned away before the cast, which would cut 0x10261 down to 0x0261 and
    // find the wrong module. module_count() stands for "not found".
    const std::size_t found =
        product_id > 0xFFFF ? virtual_->module_count() : virtual_->find_module(static_cast<std::uint16_t>(product_id));
    if (found == virtual_->module_count()) {
        if (failure)
            *failure = {KESTRUM_ERROR_ARGUMENT, product_hex(product_id) + " is not one of the bench's virtual modules"};
        return nullptr;
    }
    *index = found;
    return virtual_;
}

// Tells a trace's own input requests from the user's, by the thread that writes them, so they stay
// out of the recording. The caller holds trace_mutex_. Outside a start asking_thread_ is the empty
// ID, which matches no running thread.
bool Bench::trace_request() const {
    const std::thread::id id = std::this_thread::get_id();
    return id == asking_thread_ || id == receiving_thread_;
}

void Bench::sending(std::uint32_t slot, const std::uint8_t* report) {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    const long long t = now_us();
    OutputCommands& outputs = commanded_[slot_product(slot)];
    // Kept up to date even when no trace runs, because start_trace() hands commanded_ to the trace
    // as the outputs' state at its beginning.
    record::apply_output_report(&outputs, report, t);
    if (trace_ && !trace_request()) trace_->sending(slot_product(slot), report, t);
}

void Bench::sent(std::uint32_t slot, const std::uint8_t* report, bool written) {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    // sending() noted the command before the write was tried; after a failed write it may not have
    // reached the module, so that note is withdrawn.
    if (!written) record::forget_output_report(&commanded_[slot_product(slot)], report);
    if (trace_ && !trace_request()) trace_->sent(written);
}

std::string Bench::trace_failure() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    return trace_ ? trace_->failure() : std::string();
}

std::vector<host::ModuleIdentity> Bench::modules(Failure* failure) {
    host::Failure listed;
    std::vector<host::ModuleIdentity> modules = session_->present_modules(&listed);
    // *failure is written only when the listing failed, so the caller must pass one that already
    // says KESTRUM_OK.
    if (listed) *failure = failure_of(listed);
    return modules;
}

bool Bench::wait_for_module(std::uint32_t product_id, const std::string& serial, bool gone,
                            std::chrono::steady_clock::time_point deadline, Failure* failure) {
    host::Failure listed;
    const bool reached = session_->wait_for_module(
        {static_cast<ProductId>(product_id), serial, {}}, gone,
        [&] { return closing() || std::chrono::steady_clock::now() >= deadline; }, &listed);
    if (listed) *failure = failure_of(listed);
    return reached;
}

// Opens the trace, then asks the modules for their state if the settings want it, and finally
// writes the beginning. trace_mutex_ is released between these steps, because the requests
// themselves pass through sending() and the answers through received().
Failure Bench::start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                           TraceSettings settings) {
    if (vcd.empty() && jsonl.empty())
        return {KESTRUM_ERROR_ARGUMENT, "a trace needs a VCD file, a JSON Lines file or both"};
    {
        std::lock_guard<std::mutex> lock(trace_mutex_);
        if (trace_ || trace_starting_) return {KESTRUM_ERROR_STATE, "a trace is running already; stop it first"};
        // trace_ is not set until the files are open, so this flag is what refuses a second start
        // in the meantime.
        trace_starting_ = true;
    }
    // Its destructor takes trace_mutex_, so it must be declared before the function's later locks:
    // locals are destroyed in reverse order, and the last lock is then released first. Declared
    // after that lock it would deadlock on return.
    struct Started {  // the start is over, however it ends
        Bench& b;
        ~Started() {
            std::lock_guard<std::mutex> lock(b.trace_mutex_);
            b.trace_starting_ = false;
            b.initial_.reset();
            b.asking_thread_ = {};
        }
    } started{*this};

    // No modules named means all of a virtual bench's modules, but on the system's bench just
    // those whose slot status is 1.
    if (modules.empty()) {
        std::lock_guard<std::recursive_mutex> lock(host::module_lock());
        if (virtual_) {
            for (std::size_t i = 0; i < virtual_->module_count(); ++i) modules.push_back(virtual_->product_id(i));
        } else {
            for (std::uint32_t s = 0; s < kUsbIoSlots; ++s) {
                if (usb_io_slot_status(s) == 1) modules.push_back(slot_product(s));
            }
        }
    }
    std::string why;
    // Checked before Trace::open(), so too many modules for a VCD file are refused before a file
    // is touched.
    if (!vcd.empty() && !record::VcdWriter::fits(modules.size(), true, &why))
        return {KESTRUM_ERROR_ARGUMENT, "no trace started: " + why + "; name at most 3 modules for " + vcd};

    host::Failure unlisted;  // a list that is unavailable: every module counts as absent
    record::Header header;
    header.tool = "libkestrum";
    header.version = KESTRUM_VERSION_TEXT;
    header.modules = host::recorded_modules(modules, session_->present_modules(&unlisted));
    header.initial_state = settings.initial_state;
    std::string error;
    std::unique_ptr<Trace> trace = Trace::open(
        vcd, jsonl, header, settings.replace ? record::Existing::Replace : record::Existing::Refuse, &error);
    if (!trace) return {KESTRUM_ERROR_TRACE, error};

    // Events from now on go to the trace (and wait there for its header).
    auto initial = std::make_shared<host::InitialState>(header.modules);
    {
        std::lock_guard<std::mutex> lock(trace_mutex_);
        trace_ = std::move(trace);
        if (settings.initial_state) {
            // Both are set before ask(): received() must know whom to offer the answers to, and
            // sending() must recognise the requests, as an answer can arrive during the write.
            initial_ = initial;
            asking_thread_ = std::this_thread::get_id();
        }
    }
    if (settings.initial_state) {
        initial->ask();
        std::unique_lock<std::mutex> lock(trace_mutex_);
        // Modules that do not answer do not fail the start. After the timeout the trace begins
        // with the states that came in.
        initial_told_.wait_until(lock, std::chrono::steady_clock::now() + host::InitialState::kTimeout,
                                 [&] { return initial->complete() || closing(); });
    }
    std::lock_guard<std::mutex> lock(trace_mutex_);
    initial_.reset();
    asking_thread_ = {};
    // stop_trace() can run while the wait above has the lock released, and then there is no trace
    // left to begin.
    if (!trace_) return {KESTRUM_ERROR_STATE, "the trace was stopped while it started"};
    trace_->begin(settings.initial_state ? initial->states() : std::vector<record::Event>{}, commanded_, now_us());
    if (settings.initial_state) {
        initial->settle();
        // From here on received() offers reports to states_ instead of initial_, and
        // module_changed() uses it to ask a module that comes back.
        states_ = initial;
    }
    return {};
}

// The trace is given up even if closing it failed, so the error is reported once and a new trace
// can start. Dropping states_ also ends the requests to returning modules.
Failure Bench::stop_trace() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    if (!trace_) return {KESTRUM_ERROR_STATE, "no trace is running"};
    std::string error;
    const bool ok = trace_->close(now_us(), &error);
    trace_.reset();
    states_.reset();
    if (!ok) return {KESTRUM_ERROR_TRACE, error};
    return {};
}

}  // namespace kestrum::lib

#include "engine.h"

#include <algorithm>
#include <mutex>

#include "module/usb_io.h"
#include "module/usb_io_ext.h"
#include "protocol/product_id.h"

namespace kestrum::host {
namespace {

constexpr std::chrono::milliseconds kReceiveSlice(50);  // how often the reading thread looks at stop_
// How long the turn to read stays with a caller that has just read, before the reading
// thread takes it back (platform/reading_turn.h).
constexpr std::chrono::milliseconds kTurnGrace(4);
constexpr std::chrono::milliseconds kTurnLook(12);  // how often the reading thread looks
constexpr std::size_t kBusyPass = 16;  // a caller's pass of so many reports hands the turn back at once

}  // namespace

Engine::Engine(Backend& backend, std::unique_ptr<Backend> owned)
    : start_(std::chrono::steady_clock::now()),
      owned_(std::move(owned)),
      backend_(backend),
      virtual_(backend_.virtual_bench()),
      edges_(queues_, [this] { return now_us(); }, start_),
      playback_([this] { return now_us(); }, start_, [this](ProductId id) { return explain(id); }),
      recording_([this] { return now_us(); }) {}

long long Engine::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now() - start_).count();
}

std::unique_ptr<Engine> Engine::open_system(Failure* failure) {
    std::unique_ptr<Backend> backend = system_backend();
    if (!backend->available()) {
        *failure = {FailureKind::Unsupported,
                    "this build of the library has no HID back end (it was built without hidapi); only virtual "
                    "modules are available"};
        return nullptr;
    }
    Backend& system = *backend;
    std::unique_ptr<Engine> engine(new Engine(system, std::move(backend)));
    if (!engine->open(failure)) return nullptr;
    return engine;
}

std::unique_ptr<Engine> Engine::over(Backend& backend) {
    std::unique_ptr<Engine> engine(new Engine(backend, nullptr));
    engine->session_ = std::make_unique<Session>(backend);
    engine->units_ = std::make_unique<Units>(*engine->session_);
    return engine;
}

std::unique_ptr<Engine> Engine::open_over(Backend& backend, Failure* failure) {
    std::unique_ptr<Engine> engine(new Engine(backend, nullptr));
    if (!engine->open(failure)) return nullptr;
    return engine;
}

std::unique_ptr<Engine> Engine::open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure) {
    std::string why;
    if (!check_product_list(product_ids, &why)) {
        *failure = {FailureKind::BadArgument, "virtual modules: " + why};
        return nullptr;
    }
    SimulatedBackend::Settings settings;
    settings.ticker = true;  // wired blinking outputs drive their lines
    auto backend = std::make_unique<SimulatedBackend>(product_ids, settings);
    Backend& simulated = *backend;
    std::unique_ptr<Engine> engine(new Engine(simulated, std::move(backend)));
    if (!engine->open(failure)) return nullptr;
    return engine;
}

bool Engine::open(Failure* failure) {
    queues_.set_reader([this](std::chrono::steady_clock::time_point until) { return read_here(until); });
    session_ = std::make_unique<Session>(backend_);
    units_ = std::make_unique<Units>(*session_);
    session_->hid().set_report_observer(
        [this](std::uint32_t slot, const std::uint8_t* report, bool before, bool written) {
            if (before) {
                recording_.sending(slot, report);
            } else {
                recording_.sent(slot, report, written);
            }
        });
    *failure = listen(false);
    return !*failure;
}

Failure Engine::listen_stream() {
    if (receiver_.joinable()) return {FailureKind::WrongState, "the engine listens already"};
    stream_.set_reader([this](std::chrono::steady_clock::time_point until) { return read_here(until); });
    return listen(true);
}

Failure Engine::listen(bool stream) {
    // The source lives on the reading thread: a window that hears raw input belongs to the
    // thread that made it.
    std::promise<Failure> started;
    std::future<Failure> result = started.get_future();
    receiver_ = std::thread([this, stream, &started] { receive(stream, &started); });
    const Failure listening = result.get();
    if (listening) receiver_.join();
    return listening;
}

void Engine::receive(bool stream, std::promise<Failure>* started) {
    recording_.set_receiving_thread(std::this_thread::get_id());
    receiver_id_ = std::this_thread::get_id();
    Failure failure;
    std::unique_ptr<InputSource> source = session_->listen(&failure);
    // Virtual modules hand their reports over as they send them, from the moment the engine
    // is open; the loop then only keeps the source and takes what else it has.
    const bool direct = !stream && source &&
                        source->deliver_directly([this](const usb_in_report& report) { received(report); });
    if (source && !direct && source->readable_anywhere()) {
        InputSource* shared = source.get();
        turn_ = std::make_unique<ReadingTurn>(kTurnGrace, kTurnLook, [shared] { shared->interrupt(); });
        source_ = shared;
        streaming_ = stream;
    }
    started->set_value(failure);  // `started` is gone after this
    if (!source) return;
    if (stream) {
        stream_in(*source);
    } else {
        ReadingTurn* turn = turn_.get();
        while (turn != nullptr ? turn->thread_begin(stop_) : !stop_) {
            if (direct) {
                std::this_thread::sleep_for(kReceiveSlice);
                // A module that goes away ends the reads that wait for it, and a trace records it.
                for (const ModuleChange& change : source->changes()) module_changed(change);
                source->warnings();
                source->events();
            } else {
                library_pass(*source, kReceiveSlice);
            }
            if (turn != nullptr) turn->thread_end();
        }
    }
    // No caller reads the source any more once the turn is closed.
    if (turn_) turn_->close();
    // The source goes here, on its own thread: once it is gone no report is handed over any
    // more, not even one a virtual module's ticker was delivering as it went.
}

std::size_t Engine::library_pass(InputSource& source, std::chrono::milliseconds timeout) {
    std::vector<ReceivedReport> batch;
    // A change waiting now came before the reports that follow.
    for (const ModuleChange& change : source.changes()) module_changed(change);
    // Every report waiting at once (up to the next module change), into the queues.
    source.next_batch(&batch, timeout);
    // A module that goes away ends the reads that wait for it, and a trace records it; the
    // warnings and the devices lost and found are not the library's to report (yet):
    // taken so that they do not hold up the reports.
    // A batch ends before a module change: its reports came first.
    for (const ReceivedReport& r : batch) received(r.report, r.unit_known ? &r.serial : nullptr);
    for (const ModuleChange& change : source.changes()) module_changed(change);
    source.warnings();
    source.events();
    return batch.size();
}

bool Engine::read_here(std::chrono::steady_clock::time_point until) { return read_here(until, until); }

bool Engine::read_here(std::chrono::steady_clock::time_point take_by, std::chrono::steady_clock::time_point until) {
    ReadingTurn* turn = turn_.get();
    if (turn == nullptr || !turn->take(take_by)) return false;
    using namespace std::chrono;
    const milliseconds left = std::clamp(ceil<milliseconds>(until - steady_clock::now()), milliseconds(0), kReceiveSlice);
    // A trace tells its own requests (the state after a replug, asked for by the pass) by
    // the thread that reads.
    recording_.set_receiving_thread(std::this_thread::get_id());
    const std::size_t reports = streaming_ ? stream_pass(*source_, left) : library_pass(*source_, left);
    recording_.set_receiving_thread(receiver_id_);
    turn->give_back(reports >= kBusyPass);
    return true;
}

Engine::~Engine() {
    shut_down();
    playback_.close();
    if (units_) units_->all_low();  // before the trace stops: it records them
    recording_.stop();
    stop_ = true;
    if (turn_) turn_->close();  // the reading thread may be waiting for its turn
    if (receiver_.joinable()) receiver_.join();
    session_.reset();  // closes what the operations opened, through the engine's seam
}

void Engine::stream_notices(InputSource& source) {
    for (std::string& warning : source.warnings()) {
        Arrival a;
        a.kind = Arrival::Kind::Warning;
        a.warning = std::move(warning);
        stream_.push(std::move(a));
    }
    for (InputEvent& event : source.events()) {
        Arrival a;
        a.kind = Arrival::Kind::Event;
        a.event = std::move(event);
        stream_.push(std::move(a));
    }
    for (ModuleChange& change : source.changes()) {
        Arrival a;
        a.kind = Arrival::Kind::Change;
        a.change = std::move(change);
        stream_.push(std::move(a));
    }
}

std::size_t Engine::stream_pass(InputSource& source, std::chrono::milliseconds timeout) {
    // In the order they were heard: a batch ends before a module change (next_batch()
    // returns early when one waits), so what is noticed after it comes after its reports.
    stream_notices(source);  // what is waiting before the batch came before it
    std::vector<ReceivedReport> batch;
    source.next_batch(&batch, timeout);
    for (const ReceivedReport& r : batch) {
        Arrival a;
        a.report = r.report;
        stream_.push(std::move(a));
    }
    stream_notices(source);
    {
        std::lock_guard<std::mutex> lock(pass_mutex_);
        ++passes_;
    }
    passed_.notify_all();
    return batch.size();
}

void Engine::stream_in(InputSource& source) {
    {
        std::lock_guard<std::mutex> lock(pass_mutex_);
        reading_ = true;
    }
    ReadingTurn* turn = turn_.get();
    while (turn != nullptr ? turn->thread_begin(stop_) : !stop_) {
        stream_pass(source, kReceiveSlice);
        if (turn != nullptr) turn->thread_end();
    }
    if (turn != nullptr) turn->close();
    {
        std::lock_guard<std::mutex> lock(pass_mutex_);
        reading_ = false;
    }
    passed_.notify_all();
}

void Engine::settle() {
    // With the turn, one look at the source now, on this thread, is the whole pass: what
    // reached it by now is in the stream after it.
    const auto now = std::chrono::steady_clock::now();
    if (turn_ && streaming_ && read_here(now + 10 * kReceiveSlice, now)) return;
    std::unique_lock<std::mutex> lock(pass_mutex_);
    const std::uint64_t whole = passes_ + 2;  // the pass under way may have begun before
    // Two passes normally take one slice or less; the bound only matters on a starved machine,
    // where giving up early would miss a report already on its way.
    passed_.wait_for(lock, 10 * kReceiveSlice, [&] { return !reading_ || passes_ >= whole; });
}

void Engine::received(const usb_in_report& report, const std::string* serial) {
    TraceRecording::Lock trace_lock = recording_.lock();  // stamps and records in time order
    const long long t = now_us();
    const std::uint32_t count = received_count_++;
    if (recording_.claim(report, count, t, trace_lock)) return;
    QueuedReport queued;
    queued.pid = static_cast<std::uint16_t>(report.pid);
    queued.status = report.status;
    queued.button = report.button;
    queued.mask = report.mask;
    queued.count = count;
    queued.t_us = t;
    if (serial != nullptr) {
        queued.unit_known = true;
        queued.serial = *serial;
    }
    QueuedReport oldest;
    unsigned long long total = 0;
    bool dropped = false;
    {
        InputQueues::Lock held = queues_.lock();
        dropped = queues_.push(queued, &oldest, &total);
        edges_.sample(queued.pid, serial, queued.button, t);
    }
    queues_.notify();
    recording_.input(report, count, t, dropped ? &oldest : nullptr, total);
}

void Engine::module_changed(const ModuleChange& change) {
    if (!change.present) {
        {
            InputQueues::Lock held = queues_.lock();
            edges_.forget(change.product_id, change.unit_known ? &change.serial : nullptr);
        }
        queues_.unplugged(change.product_id, change.unit_known ? &change.serial : nullptr);
    }
    recording_.changed(change);
}

Failure Engine::read_inputs(std::uint32_t product_id, int timeout_ms, QueuedReport* reports, std::size_t capacity,
                            std::size_t* count) {
    *count = 0;
    if (capacity == 0) return {FailureKind::BadArgument, "room for no report (capacity 0)"};
    if (timeout_ms < 0) return {FailureKind::BadArgument, "the timeout is negative"};
    if (Failure trace = recording_.failure()) return trace;
    return queues_.read(product_id, timeout_ms, reports, capacity, count);
}

Failure Engine::read_unit_inputs(std::uint32_t product_id, const std::string* serial, int timeout_ms,
                                 QueuedReport* reports, std::size_t capacity, std::size_t* count) {
    *count = 0;
    if (capacity == 0) return {FailureKind::BadArgument, "room for no report (capacity 0)"};
    if (timeout_ms < 0) return {FailureKind::BadArgument, "the timeout is negative"};
    if (Failure trace = recording_.failure()) return trace;
    return queues_.read(product_id, serial, timeout_ms, reports, capacity, count);
}

void Engine::shut_down() {
    queues_.shut_down();
    recording_.shut_down();
    playback_.shut_down();
}

Failure Engine::explain(std::uint32_t product_id) const {
    return session_->explain(static_cast<ProductId>(product_id));
}

sim::VirtualBench* Engine::virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure) {
    if (!virtual_) {
        if (failure)
            *failure = {FailureKind::WrongState, "the bench is the system's: there are no virtual modules to control"};
        return nullptr;
    }
    if (index == nullptr) return virtual_;
    const std::size_t found =
        product_id > 0xFFFF ? virtual_->module_count() : virtual_->find_module(static_cast<std::uint16_t>(product_id));
    if (found == virtual_->module_count()) {
        if (failure)
            *failure = {FailureKind::BadArgument, product_hex(product_id) + " is not one of the bench's virtual modules"};
        return nullptr;
    }
    *index = found;
    return virtual_;
}

Failure Engine::wait_for_unit(const WatchedHid::Unit& unit, bool gone, int timeout_ms) {
    if (timeout_ms < 0) return {FailureKind::BadArgument, "the timeout is negative"};
    return host::wait_for_unit(*session_, unit, gone, timeout_ms, {}, [this] { return closing(); });
}

Failure Engine::watch_edges(std::uint16_t product_id, std::uint32_t debounce_ms) {
    return edges_.watch(
        product_id, debounce_ms, [&] { return usb_in_request(product_id) != 0; },
        [&] { return explain(product_id); });
}

Failure Engine::watch_unit_edges(std::uint16_t product_id, const std::string* serial, std::uint32_t debounce_ms) {
    if (serial == nullptr) return watch_edges(product_id, debounce_ms);
    Failure asked;
    const auto ask = [&] {
        Units::Call call;
        call.operation = Units::Operation::Request;
        return units_->run(product_id, *serial, call, &asked) != 0;
    };
    return edges_.watch(product_id, debounce_ms, ask, [&] { return asked; }, serial);
}

Failure Engine::play_unit(ProductId id, const std::string* serial, int output, const std::string& steps,
                          std::uint32_t repeat) {
    if (serial == nullptr) return play(id, output, steps, repeat);
    OutputPath path;
    Units& units = *units_;
    const std::string unit = *serial;
    path.open = [&units, id, unit] {
        Units::Call call;
        Failure ignored;  // a unit not found fails at the first step, explained there
        units.run(id, unit, call, &ignored);
    };
    path.send = [&units, id, unit](signed char code) {
        Units::Call call;
        call.operation = Units::Operation::Output;
        call.outputs[0] = code;
        Failure ignored;
        return units.run(id, unit, call, &ignored) != 0;
    };
    return playback_.play(id, output, steps, repeat, std::move(path));
}

Failure Engine::start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                            const TraceRecording::Settings& settings) {
    const auto default_modules = [this] {
        std::vector<std::uint16_t> all;
        std::lock_guard<std::recursive_mutex> lock(module_lock());
        if (virtual_) {
            for (std::size_t i = 0; i < virtual_->module_count(); ++i) all.push_back(virtual_->product_id(i));
        } else {
            for (std::uint32_t s = 0; s < kUsbIoSlots; ++s) {
                if (usb_io_slot_status(s) == 1) all.push_back(slot_product(s));
            }
        }
        return all;
    };
    return recording_.start(vcd, jsonl, std::move(modules), settings, *session_, default_modules,
                            [this] { return closing(); });
}

}  // namespace kestrum::host

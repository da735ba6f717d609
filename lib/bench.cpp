#include "bench.h"

#include <algorithm>
#include <cstdio>

#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "protocol/product_id.h"
#include "record/vcd.h"

namespace kestrum::lib {
namespace {

// Matched modules carry "pid_02" and their slot in the path: the slot names the module.
std::uint16_t slot_product(std::uint32_t slot) { return static_cast<std::uint16_t>(0x0200 | (slot & 0xFF)); }

constexpr std::chrono::milliseconds kReceiveSlice(50);  // how often the receiver looks at stop_

}  // namespace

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

long long Bench::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now() - start_).count();
}

bool Bench::open(Failure* failure) {
    session_ = std::make_unique<host::Session>(*backend_);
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
    receiver_ = std::thread([this, &started] { receive(&started); });
    const host::Failure listening = result.get();
    if (!listening) return true;
    receiver_.join();
    *failure = failure_of(listening);
    return false;
}

void Bench::receive(std::promise<host::Failure>* started) {
    host::Failure failure;
    std::unique_ptr<host::InputSource> source = session_->listen(&failure);
    // Virtual modules hand their reports over as they send them, from the moment the bench
    // is open; the loop then only keeps the source and takes what else it has.
    const bool direct = source && source->deliver_directly([this](const usb_in_report& report) { received(report); });
    started->set_value(failure);  // `started` is gone after this
    if (!source) return;
    while (!stop_) {
        usb_in_report report{};
        const bool got = direct ? false : source->next(&report, kReceiveSlice);
        if (direct) std::this_thread::sleep_for(kReceiveSlice);
        // A module that goes away ends the reads that wait for it; the warnings and the
        // devices lost and found are not the library's to report (yet): taken so that they
        // do not hold up the reports.
        for (const host::ModuleChange& change : source->changes()) module_changed(change.product_id, change.present);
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
    if (!bench->open(failure)) return nullptr;
    return bench;
}

std::unique_ptr<Bench> Bench::open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure) {
    std::string why;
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

Bench::~Bench() {
    shut_down();
    stop_trace();
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
    session_.reset();  // closes what the operations opened, through the bench's seam
}

void Bench::received(const usb_in_report& report) {
    std::unique_lock<std::mutex> trace_lock(trace_mutex_);  // stamps and records in time order
    const long long t = now_us();
    std::uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        count = received_count_++;
    }
    // The answer to a trace's request for the state is the trace's.
    if (initial_ && initial_->take(report, static_cast<std::int32_t>(count))) {
        trace_lock.unlock();
        initial_told_.notify_all();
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
        if (queue.reports.size() == kQueueCapacity) {
            oldest = queue.reports.front();
            queue.reports.pop_front();
            total = ++queue.dropped;
            dropped = true;
        }
        queue.reports.push_back(r);
    }
    arrived_.notify_all();
    if (!trace_) return;
    if (dropped) trace_->dropped(static_cast<std::uint16_t>(oldest.pid), oldest.count, total, t);
    trace_->input(report, count, t);
}

int Bench::read_input(std::uint32_t product_id, int timeout_ms, kestrum_input_report* report, Failure* failure) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const std::uint64_t unplugged = product_id == 0 ? 0 : queues_[product_id].unplugged;
    // The oldest waiting report the read takes: of its module, or the oldest of all.
    const auto take = [&]() -> bool {
        ModuleQueue* from = nullptr;
        for (auto& [pid, queue] : queues_) {
            if (queue.reports.empty() || (product_id != 0 && pid != product_id)) continue;
            if (from == nullptr || queue.reports.front().count < from->reports.front().count) from = &queue;
        }
        if (from == nullptr) return false;
        *report = from->reports.front();
        from->reports.pop_front();
        return true;
    };
    for (;;) {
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

unsigned long long Bench::dropped_input(std::uint32_t product_id) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    unsigned long long dropped = 0;
    for (const auto& [pid, queue] : queues_) {
        if (product_id == 0 || pid == product_id) dropped += queue.dropped;
    }
    return dropped;
}

void Bench::module_changed(std::uint16_t product_id, bool present) {
    if (present) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ++queues_[product_id].unplugged;
    }
    arrived_.notify_all();
}

void Bench::shut_down() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        shut_down_ = true;
    }
    arrived_.notify_all();
    initial_told_.notify_all();
}

sim::VirtualBench* Bench::virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure) {
    if (!virtual_) {
        if (failure)
            *failure = {KESTRUM_ERROR_STATE, "the bench is the system's: there are no virtual modules to control"};
        return nullptr;
    }
    if (index == nullptr) return virtual_;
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

void Bench::sending(std::uint32_t slot, const std::uint8_t* report) {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    const long long t = now_us();
    OutputCommands& outputs = commanded_[slot_product(slot)];
    record::apply_output_report(&outputs, report, t);
    if (trace_ && asking_thread_ != std::this_thread::get_id()) trace_->sending(slot_product(slot), report, t);
}

void Bench::sent(std::uint32_t slot, const std::uint8_t* report, bool written) {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    if (!written) record::forget_output_report(&commanded_[slot_product(slot)], report);
    if (trace_ && asking_thread_ != std::this_thread::get_id()) trace_->sent(written);
}

std::string Bench::trace_failure() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    return trace_ ? trace_->failure() : std::string();
}

std::vector<host::ModuleIdentity> Bench::modules(Failure* failure) {
    host::Failure listed;
    std::vector<host::ModuleIdentity> modules = session_->present_modules(&listed);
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

Failure Bench::start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                           TraceSettings settings) {
    if (vcd.empty() && jsonl.empty())
        return {KESTRUM_ERROR_ARGUMENT, "a trace needs a VCD file, a JSON Lines file or both"};
    {
        std::lock_guard<std::mutex> lock(trace_mutex_);
        if (trace_ || trace_starting_) return {KESTRUM_ERROR_STATE, "a trace is running already; stop it first"};
        trace_starting_ = true;
    }
    struct Started {  // the start is over, however it ends
        Bench& b;
        ~Started() {
            std::lock_guard<std::mutex> lock(b.trace_mutex_);
            b.trace_starting_ = false;
            b.initial_.reset();
            b.asking_thread_ = {};
        }
    } started{*this};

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
            initial_ = initial;
            asking_thread_ = std::this_thread::get_id();
        }
    }
    if (settings.initial_state) {
        initial->ask();
        std::unique_lock<std::mutex> lock(trace_mutex_);
        initial_told_.wait_until(lock, std::chrono::steady_clock::now() + host::InitialState::kTimeout,
                                 [&] { return initial->complete() || closing(); });
    }
    std::lock_guard<std::mutex> lock(trace_mutex_);
    initial_.reset();
    asking_thread_ = {};
    if (!trace_) return {KESTRUM_ERROR_STATE, "the trace was stopped while it started"};
    trace_->begin(settings.initial_state ? initial->states() : std::vector<record::Event>{}, commanded_, now_us());
    return {};
}

Failure Bench::stop_trace() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    if (!trace_) return {KESTRUM_ERROR_STATE, "no trace is running"};
    std::string error;
    const bool ok = trace_->close(now_us(), &error);
    trace_.reset();
    if (!ok) return {KESTRUM_ERROR_TRACE, error};
    return {};
}

}  // namespace kestrum::lib

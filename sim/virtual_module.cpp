#include "virtual_module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "protocol/identity.h"
#include "protocol/report.h"
#include "platform/local_time.h"

namespace kestrum::sim {
namespace {

// Drives the modules' timing, since it does not jump when the system time is set; wall_ms() only
// stamps the log.
std::uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The number added to the instance part keeps two modules with the same product ID apart: serial 1
// gives "#7&2b5e0001&0&0000#".
std::string module_path(std::uint16_t product_id, std::size_t serial) {
    char instance[32];
    std::snprintf(instance, sizeof instance, "#7&%08zx&0&0000#", static_cast<std::size_t>(0x2b5e0000u + serial));
    return "\\\\?\\hid#" + usb_io_path_ids(kUsbIoVendorId, product_id) + instance + kHidInterfaceClassText;
}

// A stamp of 1250 ms becomes second 1 and ".250". The time text already ends in a space, so the
// one added after it makes the two-space gap before the bytes.
std::string format_log_line(const ReceivedReport& report) {
    const std::time_t seconds = static_cast<std::time_t>(report.wall_ms / 1000);
    const std::tm local = local_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(report.wall_ms % 1000));
    std::string line = text;
    line += " " + hex_text(report.bytes, sizeof report.bytes);
    return line + "  " + report.meaning;
}

VirtualBench::VirtualBench(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_ms)) {}

// The caller must hold mutex_ and keep it while using the reference, because add_module() can move
// the modules to new storage. An index past the end throws std::out_of_range, which the public
// methods let through.
const VirtualBench::Module& VirtualBench::at(std::size_t module) const {
    if (module >= modules_.size()) throw std::out_of_range("no such virtual module");
    return modules_[module];
}
VirtualBench::Module& VirtualBench::at(std::size_t module) {
    if (module >= modules_.size()) throw std::out_of_range("no such virtual module");
    return modules_[module];
}

std::uint64_t VirtualBench::now_ms() const { return clock_(); }

// Modules are never removed, so the index stays valid for the life of the bench, and it also makes
// the path unique.
std::size_t VirtualBench::add_module(std::uint16_t product_id) {
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = modules_.size();
        Module m(product_id, clock_());
        m.path = module_path(product_id, modules_.size());
        char serial[16];
        std::snprintf(serial, sizeof serial, "V%04XA", product_id);
        m.serial = serial;
        modules_.push_back(std::move(m));
    }
    notify();
    return index;
}

void VirtualBench::add_foreign_interface(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_.push_back(path);
}

std::size_t VirtualBench::module_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_.size();
}

std::uint16_t VirtualBench::product_id(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.product_id();
}

std::string VirtualBench::path(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).path;
}

std::string VirtualBench::serial(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).serial;
}

void VirtualBench::set_serial(std::size_t module, const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).serial = serial;
}

std::string VirtualBench::serial_of_path(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Module& m : modules_) {
        if (m.path == path) return m.serial;
    }
    return {};
}

std::size_t VirtualBench::find_module(std::uint16_t product_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (modules_[i].behaviour.product_id() == product_id) return i;
    }
    return modules_.size();
}

// Setting the present state again returns early, so neither the plug sink nor the observer is
// called when nothing changed.
void VirtualBench::set_attached(std::size_t module, bool attached) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (m.behaviour.attached() == attached) return;
        m.behaviour.set_attached(attached);
        // Replugging does not turn the count back: a handle opened at generation 0 meets
        // generation 1 after an unplug, and write() refuses it even once the module is attached
        // again.
        if (!attached) ++m.generation;  // handles opened so far are dead for good
    }
    PlugSink plug;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plug = plug_sink_;
    }
    if (plug) plug(module, attached);
    notify();
}

bool VirtualBench::attached(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.attached();
}

void VirtualBench::set_fail_writes(std::size_t module, bool fail) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        at(module).fail_writes = fail;
    }
    notify();
}

bool VirtualBench::fail_writes(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).fail_writes;
}

void VirtualBench::set_deny_open(std::size_t module, bool deny) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).deny_open = deny;
}

void VirtualBench::set_refuse_open(std::size_t module, bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).refuse_open = refuse;
}

void VirtualBench::set_list_unavailable(bool unavailable) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_unavailable_ = unavailable;
}

bool VirtualBench::list_unavailable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_unavailable_;
}

std::uint8_t VirtualBench::input_lines(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.input_lines();
}

// An unchanged value ends the call without a report or a notification. Otherwise the report is
// made under the lock, at the clock reading of the change, and sent once the lock is released; the
// observer runs before the input sink.
void VirtualBench::set_input_lines(std::size_t module, std::uint8_t lines) {
    std::optional<device::InputReport> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (m.behaviour.input_lines() == lines) return;
        report = m.behaviour.set_input_lines(lines, clock_());
    }
    notify();
    deliver(report);
}

void VirtualBench::set_unplug_after(std::size_t module, std::uint64_t reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).behaviour.set_unplug_after(reports);
}

void VirtualBench::set_answer_delay(std::size_t module, std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).behaviour.set_answer_delay(ms);
}

void VirtualBench::set_report_changes(std::size_t module, bool report) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).behaviour.set_report_changes(report);
}

void VirtualBench::set_wire(std::size_t module, int output, int line) {
    std::optional<device::InputReport> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = at(module).behaviour.set_wire(output, line, clock_());
    }
    notify();
    deliver(report);
}

int VirtualBench::wire(std::size_t module, int output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.wire(output);
}

void VirtualBench::set_stuck_input(std::size_t module, int line, int level) {
    std::optional<device::InputReport> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = at(module).behaviour.set_stuck_input(line, level, clock_());
    }
    notify();
    deliver(report);
}

std::uint8_t VirtualBench::input_levels(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.input_levels(clock_());
}

// One clock reading serves all modules, so they are judged at the same instant. The result is the
// shortest wait among them: 400 and 150 give 150. Starting from kNoChange relies on it being
// larger than any real wait, and it is also what a bench without modules returns.
std::uint64_t VirtualBench::tick() {
    std::vector<device::InputReport> reports;
    std::uint64_t next = kNoChange;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = clock_();
        for (Module& m : modules_) next = std::min(next, m.behaviour.tick(now, &reports));
    }
    // One notification covers the whole batch; a tick that produces no report does not call the
    // observer.
    if (!reports.empty()) notify();
    for (const auto& report : reports) deliver(report);
    return next;
}

void VirtualBench::send_input_report(std::size_t module) {
    std::optional<device::InputReport> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (!m.behaviour.attached()) return;
        report = m.behaviour.report_now(clock_());
    }
    deliver(report);
}

// Nothing is sent, and input_reports_sent() does not move.
std::vector<std::uint8_t> VirtualBench::input_report(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const device::InputReport r = at(module).behaviour.input_report(clock_());
    return {r.begin(), r.end()};
}

OutputState VirtualBench::output_state(std::size_t module, int output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.output_state(output);
}

bool VirtualBench::output_level(std::size_t module, int output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.output_level(output, clock_());
}

std::uint8_t VirtualBench::status_byte(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.status_byte(clock_());
}

std::vector<ReceivedReport> VirtualBench::log(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Module& m = at(module);
    return {m.log.begin(), m.log.end()};
}

std::uint64_t VirtualBench::reports_received(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).behaviour.reports_received();
}

// Counts the reports passed to deliver(), including those that find no input sink set.
std::uint64_t VirtualBench::input_reports_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_sent_;
}

int VirtualBench::open_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

void VirtualBench::set_input_sink(InputSink sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
    // A report handed to the sink before is still being delivered on another thread (the
    // ticker's, a writer's): once this returns, the sink it went to is called no more, so its
    // owner may go. A delivery on this very thread (a sink that replaces itself) is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    delivered_.wait(lock, [&] {
        return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
    });
}

void VirtualBench::set_plug_sink(PlugSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    plug_sink_ = std::move(sink);
}

void VirtualBench::set_observer(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// On false the caller's list is left as it was, not emptied.
bool VirtualBench::present_interfaces(std::vector<std::string>* paths) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_unavailable_) return false;
    paths->clear();
    // Foreign interfaces first, as a system lists its mouse and keyboard before add-ons.
    for (const auto& f : foreign_) paths->push_back(f);
    for (const auto& m : modules_) {
        if (m.behaviour.attached()) paths->push_back(m.path);
    }
    return true;
}

// Tokens go up by 4 from 0x1000 (0x1000, 0x1004, 0x1008), and opening the same path twice gives
// two separate handles. *denied is only ever set to true, so the caller must clear it first. An
// unplugged module counts as absent: it is not reported as denied even when deny_open is set.
// Foreign interfaces have no fault controls and open whenever the path matches.
HidHandle VirtualBench::open(const std::string& path, bool* denied) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < foreign_.size(); ++i) {
        if (foreign_[i] == path) {
            handles_.push_back({next_token_, true, i, 0});
            next_token_ += 4;
            return handles_.back().token;
        }
    }
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        const Module& m = modules_[i];
        if (m.path != path) continue;
        if (m.behaviour.attached() && m.deny_open && denied != nullptr) *denied = true;
        if (!m.behaviour.attached() || m.refuse_open || m.deny_open) return kInvalidHandle;
        handles_.push_back({next_token_, false, i, m.generation});
        next_token_ += 4;
        return handles_.back().token;
    }
    return kInvalidHandle;
}

// Looks only for the token, so a handle can still be closed after its module was unplugged; until
// then open_handles() counts it.
bool VirtualBench::close(HidHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](const OpenHandle& h) { return h.token == handle; });
    if (it == handles_.end()) return false;
    handles_.erase(it);
    return true;
}

// A write that fails a check leaves no trace in the log or the behaviour. A good one is logged and
// passed to the behaviour, then announced and answered after the lock is released.
bool VirtualBench::write(HidHandle handle, const std::uint8_t* data, std::size_t length) {
    device::ModuleBehaviour::Received received;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](const OpenHandle& h) { return h.token == handle; });
        if (it == handles_.end() || data == nullptr) return false;
        // The index of a foreign handle refers to foreign_, not modules_, so this must return
        // before the lookup below.
        if (it->foreign) return length > 0;  // other devices take whatever they take
        Module& m = modules_[it->index];
        if (!m.behaviour.attached() || m.generation != it->generation || m.fail_writes) return false;
        // The copy below depends on this check, as it reads exactly 9 bytes from data.
        if (length != kInputReportLength) return false;  // a HID write must match the report size

        ReceivedReport r;
        r.wall_ms = wall_ms();
        std::copy(data, data + 9, r.bytes);
        r.meaning = describe_report(data, length);
        m.log.push_back(std::move(r));
        // The 65th report pushes out the first, so the log holds the latest 64.
        if (m.log.size() > kLogCapacity) m.log.pop_front();
        received = m.behaviour.receive(data, clock_());
        // The report that uses up the count of set_unplug_after() ends this handle too, yet the
        // write still returns true because the report was received.
        if (received.unplugged) ++m.generation;
    }
    notify();
    deliver(received.send);
    return true;
}

void VirtualBench::deliver(const std::optional<device::InputReport>& report) {
    if (report) deliver(std::vector<std::uint8_t>(report->begin(), report->end()));
}

void VirtualBench::deliver(std::vector<std::uint8_t> report) {
    InputSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inputs_sent_;
        sink = sink_;
        if (!sink) return;
        delivering_.push_back(std::this_thread::get_id());
    }
    sink(report.data(), report.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delivering_.erase(std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id()));
    }
    delivered_.notify_all();
}

// Copying the observer keeps it alive for the call even if another thread replaces it meanwhile.
void VirtualBench::notify() {
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) observer();
}

}  // namespace kestrum::sim

#include "virtual_module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "protocol/identity.h"
#include "platform/local_time.h"

namespace kestrum::sim {
namespace {

std::uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string module_path(std::uint16_t product_id, std::size_t serial) {
    char instance[32];
    std::snprintf(instance, sizeof instance, "#7&%08zx&0&0000#", static_cast<std::size_t>(0x2b5e0000u + serial));
    return "\\\\?\\hid#" + usb_io_path_ids(kUsbIoVendorId, product_id) + instance + kHidInterfaceClassText;
}

std::string format_log_line(const ReceivedReport& report) {
    const std::time_t seconds = static_cast<std::time_t>(report.wall_ms / 1000);
    const std::tm local = local_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(report.wall_ms % 1000));
    std::string line = text;
    for (std::uint8_t byte : report.bytes) {
        std::snprintf(text, sizeof text, " %02X", byte);
        line += text;
    }
    return line + "  " + report.meaning;
}

VirtualBench::VirtualBench(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_ms)) {}

const VirtualBench::Module& VirtualBench::at(std::size_t module) const {
    if (module >= modules_.size()) throw std::out_of_range("no such virtual module");
    return modules_[module];
}
VirtualBench::Module& VirtualBench::at(std::size_t module) {
    if (module >= modules_.size()) throw std::out_of_range("no such virtual module");
    return modules_[module];
}

std::uint64_t VirtualBench::now_ms() const { return clock_(); }

std::size_t VirtualBench::add_module(std::uint16_t product_id) {
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = modules_.size();
        Module m;
        m.product_id = product_id;
        m.path = module_path(product_id, modules_.size());
        char serial[16];
        std::snprintf(serial, sizeof serial, "V%04XA", product_id);
        m.serial = serial;
        const std::uint64_t now = clock_();
        for (auto& o : m.outputs) o.since_ms = now;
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
    return at(module).product_id;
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
        if (modules_[i].product_id == product_id) return i;
    }
    return modules_.size();
}

void VirtualBench::set_attached(std::size_t module, bool attached) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (m.attached == attached) return;
        m.attached = attached;
        if (!attached) {
            ++m.generation;  // handles opened so far are dead for good
            m.answers_due.clear();
        }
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
    return at(module).attached;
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
    return at(module).inputs;
}

void VirtualBench::set_input_lines(std::size_t module, std::uint8_t lines) {
    std::vector<std::uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (m.inputs == lines) return;
        m.inputs = lines;
        report = reread_locked(m, clock_());
    }
    notify();
    if (!report.empty()) deliver(std::move(report));
}

void VirtualBench::set_unplug_after(std::size_t module, std::uint64_t reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    Module& m = at(module);
    m.unplug_at = reports == 0 ? 0 : m.received + reports;
}

void VirtualBench::set_answer_delay(std::size_t module, std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).answer_delay_ms = ms;
}

void VirtualBench::set_report_changes(std::size_t module, bool report) {
    std::lock_guard<std::mutex> lock(mutex_);
    at(module).report_changes = report;
}

void VirtualBench::set_wire(std::size_t module, int output, int line) {
    if (output < 0 || output > 3) throw std::out_of_range("outputs are 0..3");
    if (line != kNotWired && (line < 0 || line > 7)) throw std::out_of_range("input lines are 0..7");
    std::vector<std::uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        m.wires[output] = line;
        report = reread_locked(m, clock_());
    }
    notify();
    if (!report.empty()) deliver(std::move(report));
}

int VirtualBench::wire(std::size_t module, int output) const {
    if (output < 0 || output > 3) throw std::out_of_range("outputs are 0..3");
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).wires[output];
}

void VirtualBench::set_stuck_input(std::size_t module, int line, int level) {
    if (line < 0 || line > 7) throw std::out_of_range("input lines are 0..7");
    if (level != kNotStuck && level != 0 && level != 1) throw std::out_of_range("a stuck line is 0 or 1");
    std::vector<std::uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        const auto bit = static_cast<std::uint8_t>(1u << line);
        m.stuck_mask = static_cast<std::uint8_t>(level == kNotStuck ? m.stuck_mask & ~bit : m.stuck_mask | bit);
        m.stuck_levels = static_cast<std::uint8_t>(level == 1 ? m.stuck_levels | bit : m.stuck_levels & ~bit);
        report = reread_locked(m, clock_());
    }
    notify();
    if (!report.empty()) deliver(std::move(report));
}

std::uint8_t VirtualBench::input_levels(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_locked(at(module), clock_());
}

std::uint64_t VirtualBench::tick() {
    std::vector<std::vector<std::uint8_t>> reports;
    std::uint64_t next = kNoChange;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = clock_();
        for (Module& m : modules_) {
            std::vector<std::uint8_t> report = reread_locked(m, now);
            if (!report.empty()) reports.push_back(std::move(report));
            while (!m.answers_due.empty() && m.answers_due.front() <= now) {
                m.answers_due.pop_front();
                m.read_inputs = levels_locked(m, now);  // reported now
                reports.push_back(report_locked(m, now));
            }
            if (!m.answers_due.empty()) next = std::min(next, m.answers_due.front() - now);
            for (int i = 0; i < 4; ++i) {
                const OutputState& o = m.outputs[i];
                if (m.wires[i] == kNotWired || o.mode != OutputMode::Blink) continue;
                const BlinkPhase phase =
                    blink_phase(o.high_tenths, o.low_tenths, (now >= o.since_ms ? now - o.since_ms : 0) * 1000);
                if (phase.next_change_us != 0) next = std::min(next, (phase.next_change_us + 999) / 1000);
            }
        }
    }
    if (!reports.empty()) notify();
    for (auto& report : reports) deliver(std::move(report));
    return next;
}

void VirtualBench::send_input_report(std::size_t module) {
    std::vector<std::uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Module& m = at(module);
        if (!m.attached) return;
        const std::uint64_t now = clock_();
        m.read_inputs = levels_locked(m, now);  // reported now: no change left to report
        report = report_locked(m, now);
    }
    deliver(std::move(report));
}

std::vector<std::uint8_t> VirtualBench::input_report(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_locked(at(module), clock_());
}

OutputState VirtualBench::output_state(std::size_t module, int output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output < 0 || output > 3) throw std::out_of_range("outputs are 0..3");
    return at(module).outputs[output];
}

bool VirtualBench::output_level(std::size_t module, int output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output < 0 || output > 3) throw std::out_of_range("outputs are 0..3");
    return level_locked(at(module), output, clock_());
}

std::uint8_t VirtualBench::status_byte(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_locked(at(module), clock_());
}

std::vector<ReceivedReport> VirtualBench::log(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Module& m = at(module);
    return {m.log.begin(), m.log.end()};
}

std::uint64_t VirtualBench::reports_received(std::size_t module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return at(module).received;
}

std::uint64_t VirtualBench::input_reports_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_sent_;
}

int VirtualBench::open_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

void VirtualBench::set_input_sink(InputSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void VirtualBench::set_plug_sink(PlugSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    plug_sink_ = std::move(sink);
}

void VirtualBench::set_observer(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

bool VirtualBench::present_interfaces(std::vector<std::string>* paths) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_unavailable_) return false;
    paths->clear();
    // Foreign interfaces first, as a system lists its mouse and keyboard before add-ons.
    for (const auto& f : foreign_) paths->push_back(f);
    for (const auto& m : modules_) {
        if (m.attached) paths->push_back(m.path);
    }
    return true;
}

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
        if (m.attached && m.deny_open && denied != nullptr) *denied = true;
        if (!m.attached || m.refuse_open || m.deny_open) return kInvalidHandle;
        handles_.push_back({next_token_, false, i, m.generation});
        next_token_ += 4;
        return handles_.back().token;
    }
    return kInvalidHandle;
}

bool VirtualBench::close(HidHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](const OpenHandle& h) { return h.token == handle; });
    if (it == handles_.end()) return false;
    handles_.erase(it);
    return true;
}

bool VirtualBench::write(HidHandle handle, const std::uint8_t* data, std::size_t length) {
    bool send_input = false;
    std::vector<std::uint8_t> report;
    std::vector<std::uint8_t> changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](const OpenHandle& h) { return h.token == handle; });
        if (it == handles_.end() || data == nullptr) return false;
        if (it->foreign) return length > 0;  // other devices take whatever they take
        Module& m = modules_[it->index];
        if (!m.attached || m.generation != it->generation || m.fail_writes) return false;
        if (length != kInputReportLength) return false;  // a HID write must match the report size

        const std::uint64_t now = clock_();
        ReceivedReport r;
        r.wall_ms = wall_ms();
        std::copy(data, data + 9, r.bytes);
        r.meaning = describe_report(data, length);
        m.log.push_back(std::move(r));
        if (m.log.size() > kLogCapacity) m.log.pop_front();
        ++m.received;
        apply_locked(m, data, now, &send_input);
        changed = reread_locked(m, now);  // wired outputs drive their lines
        if (send_input && m.answer_delay_ms != 0) {
            send_input = false;
            m.answers_due.push_back(now + m.answer_delay_ms);
        }
        if (send_input) {
            changed.clear();  // the answer carries the lines just read
            report = report_locked(m, now);
        }
        if (m.unplug_at != 0 && m.received >= m.unplug_at) {
            m.unplug_at = 0;
            m.attached = false;
            ++m.generation;
            m.answers_due.clear();
        }
    }
    notify();
    if (!changed.empty()) deliver(std::move(changed));
    if (send_input) deliver(std::move(report));
    return true;
}

void VirtualBench::apply_locked(Module& m, const std::uint8_t* b, std::uint64_t now, bool* send_input) {
    const ReportCommands c = commands_of_report(b);
    if (c.input_request) *send_input = true;
    for (int i = 0; i < 4; ++i) {
        const OutputCommand& o = c.outputs[static_cast<std::size_t>(i)];
        if (o.mode == OutputMode::Unknown) continue;
        m.outputs[i] = OutputState{o.mode, o.high_tenths, o.low_tenths, now};
    }
}

bool VirtualBench::level_locked(const Module& m, int output, std::uint64_t now) const {
    const OutputState& o = m.outputs[output];
    const std::uint64_t elapsed_ms = now >= o.since_ms ? now - o.since_ms : 0;
    return commanded_level({o.mode, o.high_tenths, o.low_tenths}, elapsed_ms * 1000);
}

std::uint8_t VirtualBench::status_locked(const Module& m, std::uint64_t now) const {
    std::uint8_t status = 0;
    for (int i = 0; i < 4; ++i) {
        if (level_locked(m, i, now)) status = static_cast<std::uint8_t>(status | (1u << i));
    }
    return status;
}

std::uint8_t VirtualBench::levels_locked(const Module& m, std::uint64_t now) const {
    std::uint8_t lines = m.inputs;
    for (int i = 0; i < 4; ++i) {
        if (m.wires[i] == kNotWired) continue;
        const auto bit = static_cast<std::uint8_t>(1u << m.wires[i]);
        lines = static_cast<std::uint8_t>(level_locked(m, i, now) ? lines | bit : lines & ~bit);
    }
    return static_cast<std::uint8_t>((lines & ~m.stuck_mask) | (m.stuck_levels & m.stuck_mask));
}

std::vector<std::uint8_t> VirtualBench::reread_locked(Module& m, std::uint64_t now) {
    const std::uint8_t lines = levels_locked(m, now);
    if (lines == m.read_inputs) return {};
    m.read_inputs = lines;
    if (!m.attached || !m.report_changes) return {};
    return report_locked(m, now);
}

std::vector<std::uint8_t> VirtualBench::report_locked(const Module& m, std::uint64_t now) const {
    const auto r = kestrum::input_report(m.product_id, status_locked(m, now), levels_locked(m, now));
    return {r.begin(), r.end()};
}

void VirtualBench::deliver(std::vector<std::uint8_t> report) {
    InputSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inputs_sent_;
        sink = sink_;
    }
    if (sink) sink(report.data(), report.size());
}

void VirtualBench::notify() {
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) observer();
}

}  // namespace kestrum::sim

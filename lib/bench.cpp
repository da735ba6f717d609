#include "bench.h"

#include <algorithm>
#include <cstdio>

#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "sim/simulate_option.h"

namespace kestrum::lib {
namespace {

std::string hex_id(std::uint32_t product_id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", product_id);
    return text;
}

std::string module_name(std::uint32_t product_id) {
    return "module " + product_label(product_id);
}

constexpr std::uint32_t kReportLength = 9;  // every output report, report ID first

// Matched modules carry "pid_02" and their slot in the path: the slot names the module.
std::uint16_t slot_product(std::uint32_t slot) { return static_cast<std::uint16_t>(0x0200 | (slot & 0xFF)); }

}  // namespace

// ---- The watched seam ------------------------------------------------------------------

bool WatchedHid::open_interface_set(HidInterfaceSet* set) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++search_;
        interfaces_ = 0;
        list_error_.clear();
        open_failures_.clear();
    }
    if (ForwardingHid::open_interface_set(set)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    list_error_ = last_error();
    return false;
}

bool WatchedHid::enum_interface(HidInterfaceSet set, std::uint32_t index) {
    if (!ForwardingHid::enum_interface(set, index)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_ = std::max<std::size_t>(interfaces_, index + 1u);
    return true;
}

HidHandle WatchedHid::open_device(const char* path) {
    const HidHandle handle = ForwardingHid::open_device(path);
    if (handle == kInvalidHandle || handle == kNoHandle) {
        const bool denied = system_ && system_open_denied();
        std::lock_guard<std::mutex> lock(mutex_);
        open_failures_.push_back({path, last_error(), denied});
    }
    return handle;
}

bool WatchedHid::write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t slot = kUsbIoSlots;
    for (std::uint32_t s = 0; s < kUsbIoSlots; ++s) {
        if (usb_io_slot_handle(s) == handle) slot = s;
    }
    const bool traced = slot < kUsbIoSlots && data != nullptr && length == kReportLength;
    if (traced) bench_.sending(slot, data);
    const bool written = ForwardingHid::write_report(handle, data, length);
    if (traced) bench_.sent(slot, data, written);
    if (!written && slot < kUsbIoSlots) {
        std::lock_guard<std::mutex> lock(mutex_);
        write_failures_[slot] = {search_, last_error()};
    }
    return written;
}

Failure WatchedHid::explain(std::uint32_t product_id) const {
    const std::string name = module_name(product_id);
    if (!usb_io_valid_product(product_id)) {
        return {KESTRUM_ERROR_ARGUMENT, hex_id(product_id) +
                                            " is not a module's product ID (modules have 0x261 to 0x26F and "
                                            "0x281 to 0x28F)"};
    }
    if (usb_io_slot_status(product_id) == 1) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const OpenFailure& f : open_failures_) {
        if (!usb_io_path_names(f.path.c_str(), product_id)) continue;
        if (f.denied) {
            return {KESTRUM_ERROR_PERMISSION,
                    name + " at " + f.path + ": " + f.error + " (no permission)\n" + system_permission_hint()};
        }
        return {KESTRUM_ERROR_IO, name + " at " + f.path + " cannot be opened: " + f.error};
    }
    const auto write = write_failures_.find(usb_io_slot(product_id));
    if (write != write_failures_.end() && write->second.search == search_) {
        return {KESTRUM_ERROR_IO, "writing to " + name + " failed: " + write->second.error};
    }
    if (!list_error_.empty())
        return {KESTRUM_ERROR_SYSTEM, "the list of HID interfaces is unavailable: " + list_error_};
    return {KESTRUM_ERROR_NOT_FOUND, name + " not found (HID interfaces present: " + std::to_string(interfaces_) + ")"};
}

// ---- The bench -------------------------------------------------------------------------

Bench::Bench() : start_(std::chrono::steady_clock::now()) {}

long long Bench::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now() - start_).count();
}

void Bench::select() {
    usb_io_close_all();  // whatever a program opened before the bench, through its seam
    hid_platform_select(hid_.get());
}

std::unique_ptr<Bench> Bench::open_system(Failure* failure) {
    std::unique_ptr<Bench> bench(new Bench());
    bench->hid_ = std::make_unique<WatchedHid>(hid_platform_system(), *bench, true);
    Bench* self = bench.get();
    std::string error;
    int code = KESTRUM_OK;
    bench->system_input_ = start_system_input([self](const usb_in_report& r) { self->received(r); }, &error, &code);
    if (!bench->system_input_) {
        *failure = {code, error};
        return nullptr;
    }
    bench->select();
    return bench;
}

std::unique_ptr<Bench> Bench::open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure) {
    if (product_ids.empty()) {
        *failure = {KESTRUM_ERROR_ARGUMENT, "a virtual bench needs at least one product ID"};
        return nullptr;
    }
    std::unique_ptr<Bench> bench(new Bench());
    Bench* self = bench.get();
    bench->virtual_ = std::make_unique<sim::VirtualBench>();
    populate_bench(*bench->virtual_, product_ids);
    bench->virtual_hid_ = std::make_unique<VirtualHid>(*bench->virtual_);
    bench->hid_ = std::make_unique<WatchedHid>(*bench->virtual_hid_, *bench, false);
    bench->virtual_->set_input_sink([self](const std::uint8_t* bytes, std::size_t length) {
        usb_in_report report{};
        usb_in_decode_report(bytes, length, &report);
        self->received(report);
    });
    bench->ticker_ = std::make_unique<sim::BenchTicker>(*bench->virtual_);
    bench->select();
    return bench;
}

Bench::~Bench() {
    stop_trace();
    system_input_.reset();
    ticker_.reset();
    if (virtual_) virtual_->set_input_sink({});
    usb_io_close_all();  // through the bench's seam, still selected
    hid_platform_select(nullptr);
}

void Bench::received(const usb_in_report& report) {
    std::lock_guard<std::mutex> trace_lock(trace_mutex_);  // stamps and records in time order
    const long long t = now_us();
    std::uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        count = received_count_++;
        kestrum_input_report r{};
        r.pid = static_cast<unsigned int>(report.pid);
        r.status = report.status;
        r.button = report.button;
        r.mask = report.mask;
        r.count = count;
        r.t_us = t;
        if (queue_.size() == kQueueCapacity) queue_.pop_front();
        queue_.push_back(r);
    }
    arrived_.notify_all();
    if (trace_) trace_->input(report, count, t);
}

int Bench::read_input(std::uint32_t product_id, int timeout_ms, kestrum_input_report* report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const kestrum_input_report& r) {
            return product_id == 0 || r.pid == product_id;
        });
        if (it != queue_.end()) {
            *report = *it;
            queue_.erase(it);
            return KESTRUM_OK;
        }
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a report may have come with the deadline.
            const bool any = std::any_of(queue_.begin(), queue_.end(), [&](const kestrum_input_report& r) {
                return product_id == 0 || r.pid == product_id;
            });
            if (!any) return KESTRUM_TIMEOUT;
        }
    }
}

int Bench::discard_input(std::uint32_t product_id) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    const std::size_t before = queue_.size();
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const kestrum_input_report& r) { return product_id == 0 || r.pid == product_id; }),
                 queue_.end());
    return static_cast<int>(before - queue_.size());
}

sim::VirtualBench* Bench::virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure) {
    if (!virtual_) {
        if (failure)
            *failure = {KESTRUM_ERROR_STATE, "the bench is the system's: there are no virtual modules to control"};
        return nullptr;
    }
    if (index == nullptr) return virtual_.get();
    const std::size_t found =
        product_id > 0xFFFF ? virtual_->module_count() : virtual_->find_module(static_cast<std::uint16_t>(product_id));
    if (found == virtual_->module_count()) {
        if (failure)
            *failure = {KESTRUM_ERROR_ARGUMENT, hex_id(product_id) + " is not one of the bench's virtual modules"};
        return nullptr;
    }
    *index = found;
    return virtual_.get();
}

void Bench::sending(std::uint32_t slot, const std::uint8_t* report) {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    const long long t = now_us();
    OutputCommands& outputs = commanded_[slot_product(slot)];
    apply_output_report(&outputs, report, t);
    if (trace_) trace_->output(slot_product(slot), report, t);
}

void Bench::sent(std::uint32_t slot, const std::uint8_t* report, bool written) {
    if (written) return;
    std::lock_guard<std::mutex> lock(trace_mutex_);
    OutputCommands& outputs = commanded_[slot_product(slot)];
    forget_output_report(&outputs, report);
    if (trace_) trace_->write_failed(slot_product(slot), report, now_us());
}

Failure Bench::start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules) {
    if (vcd.empty() && jsonl.empty())
        return {KESTRUM_ERROR_ARGUMENT, "a trace needs a VCD file, a JSON Lines file or both"};
    std::lock_guard<std::mutex> lock(trace_mutex_);
    if (trace_) return {KESTRUM_ERROR_STATE, "a trace is running already; stop it first"};
    if (modules.empty()) {
        if (virtual_) {
            for (std::size_t i = 0; i < virtual_->module_count(); ++i) modules.push_back(virtual_->product_id(i));
        } else {
            for (std::uint32_t s = 0; s < kUsbIoSlots; ++s) {
                if (usb_io_slot_status(s) == 1) modules.push_back(slot_product(s));
            }
        }
    }
    std::string error;
    trace_ = Trace::open(vcd, jsonl, modules, commanded_, now_us(), &error);
    if (!trace_) return {KESTRUM_ERROR_IO, error};
    return {};
}

Failure Bench::stop_trace() {
    std::lock_guard<std::mutex> lock(trace_mutex_);
    if (!trace_) return {KESTRUM_ERROR_STATE, "no trace is running"};
    std::string error;
    const bool ok = trace_->close(now_us(), &error);
    trace_.reset();
    if (!ok) return {KESTRUM_ERROR_IO, error};
    return {};
}

}  // namespace kestrum::lib

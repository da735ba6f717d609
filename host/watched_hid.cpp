/*
 * Passes HID calls on to the wrapped seam while hiding unselected units and recording what failed.
 * Opening an interface set starts a new search: it resets the list and open errors and, if units
 * are selected, works out which inner indexes to show. Enumeration then translates through that
 * table until the set is closed. Opens and writes add their failures, and explain combines these
 * with the slot status into one reason. One mutex guards the kept state and is released around
 * calls to the wrapped seam.
 */
#include "watched_hid.h"

#include <algorithm>

#include "module/usb_io_ext.h"
#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::host {
namespace {

std::string module_name(ProductId product_id) { return "module " + product_label(product_id); }

}  // namespace

void WatchedHid::set_report_observer(ReportObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void WatchedHid::select_unit(Unit unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // No selection is stored as a missing entry, so an empty units_ means that nothing is
    // filtered.
    if (unit.any()) {
        units_.erase(unit.product_id);
    } else {
        units_[unit.product_id] = std::move(unit);
    }
}

WatchedHid::Unit WatchedHid::selection(ProductId product_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = units_.find(product_id);
    return found != units_.end() ? found->second : Unit{product_id, {}, {}};
}

std::string WatchedHid::path_of(HidHandle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = paths_.find(handle);
    return found != paths_.end() ? found->second : std::string();
}

bool WatchedHid::listed(const char* path) {
    Unit unit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto named = std::find_if(units_.begin(), units_.end(), [&](const auto& selected) {
            return usb_io_path_names(path, selected.first);
        });
        // A path that belongs to no selected product ID stays visible; a selection hides only
        // other units of its own product ID.
        if (named == units_.end()) return true;
        // Copied so that the serial can be read from the device below without holding the lock.
        unit = named->second;
    }
    if (!unit.path.empty() && unit.path != path) return false;
    return unit.serial.empty() || ForwardingHid::serial_of(path) == unit.serial;
}

bool WatchedHid::open_interface_set(HidInterfaceSet* set) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raising the counter also makes earlier write failures stale, since explain compares
        // their search number with this one.
        ++search_;
        interfaces_ = 0;
        list_error_.clear();
        open_failures_.clear();
    }
    if (ForwardingHid::open_interface_set(set)) {
        bool any = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            any = units_.empty();
        }
        // Without a selection the set gets no table, so enum_interface passes indexes straight
        // through and does the counting itself.
        if (any) return true;
        // The interfaces to show, found once: the search walks them by index. Those of the
        // other units count among the interfaces present all the same.
        std::vector<std::uint32_t> shown;
        std::uint32_t index = 0;
        for (; ForwardingHid::enum_interface(*set, index); ++index) {
            std::size_t size = 0;
            // Shown unless proved otherwise: an interface whose path cannot be read is still
            // listed.
            bool show = true;
            if (ForwardingHid::detail_size(*set, &size) && size > 0) {
                // The extra zero byte keeps the path terminated even if the record fills its whole
                // size.
                std::vector<char> record(size + 1, '\0');
                const char* path = nullptr;
                if (ForwardingHid::read_detail(*set, record.data(), size, &path) && path >= record.data() &&
                    path < record.data() + size) {
                    show = listed(path);
                }
            }
            if (show) shown.push_back(index);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        listed_[*set] = std::move(shown);
        // The index at which the walk ended is the full count, hidden units included.
        interfaces_ = index;
        return true;
    }
    const std::string error = last_error();
    std::lock_guard<std::mutex> lock(mutex_);
    list_error_ = error;
    return false;
}

bool WatchedHid::enum_interface(HidInterfaceSet set, std::uint32_t index) {
    std::uint32_t inner = index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto shown = listed_.find(set);
        if (shown != listed_.end()) {
            // With inner indexes {0, 2, 3} shown, index 1 becomes 2, and index 3 returns false,
            // which ends the caller's walk.
            if (index >= shown->second.size()) return false;
            inner = shown->second[index];
        }
    }
    if (!ForwardingHid::enum_interface(set, inner)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the maximum keeps the full count of a filtered walk: with 4 present, index 2 gives
    // max(4, 3) = 4. Unfiltered, the count grows from 0 as the walk proceeds.
    interfaces_ = std::max<std::size_t>(interfaces_, index + 1u);
    return true;
}

void WatchedHid::close_interface_set(HidInterfaceSet set) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased before the set is closed; afterwards another thread could be given the same
        // value, and its new table would be lost.
        listed_.erase(set);
    }
    ForwardingHid::close_interface_set(set);
}

HidHandle WatchedHid::open_device(const char* path) {
    const HidHandle handle = ForwardingHid::open_device(path);
    if (handle == kInvalidHandle || handle == kNoHandle) {
        const bool denied = last_open_failure() == HidOpenFailure::PermissionDenied;
        const std::string error = last_error();
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept with its path, by which explain later matches the failure to a product ID.
        open_failures_.push_back({path, error, denied});
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_[handle] = path;
    }
    return handle;
}

void WatchedHid::close_device(HidHandle handle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Forgotten before the close for the same reason as a set's table: the handle value may be
        // reused.
        paths_.erase(handle);
    }
    ForwardingHid::close_device(handle);
}

std::uint32_t WatchedHid::slot_of(HidHandle handle) const {
    for (std::uint32_t s = 0; s < kUsbIoSlots; ++s) {
        if (usb_io_slot_handle(s) == handle) return s;
    }
    // One past the last slot means that the handle belongs to no slot.
    return kUsbIoSlots;
}

bool WatchedHid::write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t slot = slot_of(handle);
    ReportObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Called from a copy, outside the lock, so an observer may use this object without
        // deadlocking on the mutex.
        observer = observer_;
    }
    // Decided once, so an observer told before the write is also told after it.
    const bool observed = observer && slot < kUsbIoSlots && data != nullptr && length == kOutputReportLength;
    if (observed) observer(slot, data, true, false);
    const bool written = ForwardingHid::write_report(handle, data, length);
    if (observed) observer(slot, data, false, written);
    if (!written && slot < kUsbIoSlots) {
        const std::string error = last_error();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto path = paths_.find(handle);
        // A slot keeps just its latest failure, stamped with the search in force.
        write_failures_[slot] = {search_, path != paths_.end() ? path->second : std::string(), error};
    }
    return written;
}

std::size_t WatchedHid::interfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interfaces_;
}

std::string WatchedHid::list_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_error_;
}

Failure WatchedHid::explain(ProductId product_id) const {
    if (!usb_io_valid_product(product_id)) return {FailureKind::NotAModule, not_a_module_text(product_id)};
    // An open slot ends the matter first, even if a write to it failed earlier.
    if (usb_io_slot_status(product_id) == 1) return {};
    const std::string name = module_name(product_id);
    std::lock_guard<std::mutex> lock(mutex_);
    // The first recorded failure for this product ID decides, in the order the opens were tried.
    for (const OpenFailure& f : open_failures_) {
        if (!usb_io_path_names(f.path.c_str(), product_id)) continue;
        if (f.denied) {
            return {FailureKind::NoPermission, name + " at " + f.path + ": no permission: " + f.error +
                                                   (permission_hint_.empty() ? "" : "\n" + permission_hint_)};
        }
        return {FailureKind::OpenFailed, name + " at " + f.path + " cannot be opened: " + f.error};
    }
    const auto write = write_failures_.find(usb_io_slot(product_id));
    // A failure stamped 4 counts while search_ is 4; once another walk makes it 5, the entry is
    // passed over.
    if (write != write_failures_.end() && write->second.search == search_) {
        const WriteFailure& f = write->second;
        return {FailureKind::WriteFailed,
                "writing to " + name + (f.path.empty() ? "" : " at " + f.path) + " failed: " + f.error};
    }
    if (!list_error_.empty())
        return {FailureKind::ListUnavailable, "the list of HID interfaces is unavailable: " + list_error_};
    if (search_ == 0) return {};  // nothing was looked for yet
    std::string unit;
    // The selection becomes part of the name, as in "module 261 with serial M1 not found", since
    // other units of that product ID may be present but hidden.
    const auto selected = units_.find(product_id);
    if (selected != units_.end() && !selected->second.serial.empty()) unit += " with serial " + selected->second.serial;
    if (selected != units_.end() && !selected->second.path.empty()) unit += " at " + selected->second.path;
    return {FailureKind::NotFound, name + unit + " not found" + among_interfaces(interfaces_)};
}

std::string WatchedHid::among_interfaces(std::size_t interfaces) {
    if (interfaces == 0) return ": the system lists no HID interface at all";
    if (interfaces == 1) return " among the one HID interface the system lists";
    return " among the " + std::to_string(interfaces) + " HID interfaces the system lists";
}

}  // namespace kestrum::host

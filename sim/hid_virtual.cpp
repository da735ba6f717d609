// The HID seam over the virtual module.
#include "hid_virtual.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace kestrum {
namespace {
// Error text and failure kind are kept per thread, so a failing call on one thread does not
// overwrite what another is about to read. VirtualHid objects used on the same thread share them.
thread_local std::string t_last_error;
thread_local HidOpenFailure t_open_failure = HidOpenFailure::None;
}  // namespace

VirtualHid::VirtualHid(sim::VirtualBench& bench, bool real_pauses) : bench_(bench), real_pauses_(real_pauses) {}

bool VirtualHid::list_paths(std::vector<std::string>* paths) {
    if (bench_.present_interfaces(paths)) return true;
    t_last_error = "virtual module: the interface list is unavailable";
    return false;
}

HidHandle VirtualHid::open_device(const char* path) {
    bool denied = false;
    const HidHandle h = bench_.open(path, &denied);
    // Reset before the result is judged, so last_open_failure() describes this thread's latest
    // open. The error text is not reset: after a success it still holds the previous failure.
    t_open_failure = HidOpenFailure::None;
    if (h == kInvalidHandle) {
        t_last_error = std::string("virtual module: ") + (denied ? "permission denied: " : "cannot open ") + path;
        t_open_failure = denied ? HidOpenFailure::PermissionDenied : HidOpenFailure::Other;
    }
    return h;
}

HidOpenFailure VirtualHid::last_open_failure() const { return t_open_failure; }

void VirtualHid::close_device(HidHandle handle) { bench_.close(handle); }

bool VirtualHid::write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) {
    if (bench_.write(handle, data, length)) return true;
    t_last_error = "virtual module: write failed (module unplugged or failing)";
    return false;
}

void VirtualHid::pause(std::uint32_t milliseconds) {
    // Counted before any sleep and whatever real_pauses_ says, so the totals are the pauses asked
    // for, not the time spent.
    ++pauses_;
    paused_ms_ += milliseconds;
    if (real_pauses_) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string VirtualHid::last_error() const { return t_last_error; }

}  // namespace kestrum

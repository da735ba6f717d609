// The HID seam over the virtual module.
#include "hid_virtual.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace kestrum {
namespace {
// Forwards device calls to a simulated bench, and builds such a bench from a list of product IDs.
// A failing call leaves its message in this per-thread string, which last_error returns; success
// does not clear it, so read it only after a failure.
thread_local std::string t_last_error;
}

// The bench is held by reference and must outlive this object.
VirtualHid::VirtualHid(sim::VirtualBench& bench, bool real_pauses) : bench_(bench), real_pauses_(real_pauses) {}

bool VirtualHid::list_paths(std::vector<std::string>* paths) {
    if (bench_.present_interfaces(paths)) return true;
    t_last_error = "virtual module: the interface list is unavailable";
    return false;
}

HidHandle VirtualHid::open_device(const char* path) {
    const HidHandle h = bench_.open(path);
    if (h == kInvalidHandle) t_last_error = std::string("virtual module: cannot open ") + path;
    return h;
}

void VirtualHid::close_device(HidHandle handle) { bench_.close(handle); }

bool VirtualHid::write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) {
    if (bench_.write(handle, data, length)) return true;
    t_last_error = "virtual module: write failed (module unplugged or failing)";
    return false;
}

void VirtualHid::pause(std::uint32_t milliseconds) {
    // Both counters advance whether or not the thread sleeps, so the requested waiting time can be
    // checked without spending it.
    ++pauses_;
    paused_ms_ += milliseconds;
    if (real_pauses_) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string VirtualHid::last_error() const { return t_last_error; }

bool parse_simulate_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error) {
    product_ids->clear();
    if (text.empty()) {
        product_ids->push_back(0x0261);
        return true;
    }
    std::size_t start = 0;
    // With <=, a trailing comma still gives one last, empty item: "261," has length 4, start
    // becomes 4, and the empty text is refused.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::uint32_t value = 0;
        bool ok = false;
        if (item.size() == 3 && item.find_first_not_of("0123456789") == std::string::npos) {
            // Each decimal digit becomes one hexadecimal digit: "261" gives 2 << 8 | 6 << 4 | 1 =
            // 0x261, which is 609 and not 261.
            value = static_cast<std::uint32_t>((item[0] - '0') << 8 | (item[1] - '0') << 4 | (item[2] - '0'));
            // One to four digits after "0x", so stoul below can neither throw nor exceed 0xFFFF.
            ok = true;
        } else if (item.size() > 2 && item.size() <= 6 && (item[0] == '0') && (item[1] == 'x' || item[1] == 'X') &&
                   item.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
            value = static_cast<std::uint32_t>(std::stoul(item.substr(2), nullptr, 16));
            ok = true;
        }
        // Zero is refused in either notation, "000" as well as "0x0".
        if (!ok || value == 0 || value > 0xFFFF) {
            *error = "--simulate: '" + item +
                     "' is not a product ID; write them as the list does (261,289) or in hexadecimal (0x261)";
            // Items accepted before the bad one are dropped too, so a failed parse leaves an empty
            // list.
            product_ids->clear();
            return false;
        }
        // Duplicates are kept: "261,261" gives two entries, and populate_bench then calls
        // add_module twice.
        product_ids->push_back(static_cast<std::uint16_t>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

void populate_bench(sim::VirtualBench& bench, const std::vector<std::uint16_t>& product_ids) {
    bench.add_foreign_interface("\\\\?\\hid#vid_845e&pid_0001#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    bench.add_foreign_interface("\\\\?\\hid#vid_845e&pid_0002#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    for (const std::uint16_t id : product_ids) bench.add_module(id);
}

}  // namespace kestrum

// Walks the present HID interfaces through the seam: for each one, the detail record is
// sized, allocated (malloc), read, handed to `visit` as its device path, and freed.
// An interface whose detail cannot be read, or whose path does not end inside its record,
// is passed over. The device search and the command-line `list` both walk this way.
#pragma once

#include <cstdlib>
#include <cstring>

#include "hid_platform.h"

namespace kestrum {

enum class HidWalk {
    Unavailable,  // the list of interfaces could not be obtained
    Ended,        // every interface was visited
    Stopped,      // `visit` returned false
};

// `visit(const char* path)` returns true to go on with the next interface.
template <typename Visit>
HidWalk walk_hid_interfaces(HidPlatform& platform, Visit&& visit) {
    HidInterfaceSet set = 0;
    if (!platform.open_interface_set(&set)) return HidWalk::Unavailable;

    HidWalk result = HidWalk::Ended;
    for (std::uint32_t index = 0; platform.enum_interface(set, index); ++index) {
        std::size_t size = 0;
        if (!platform.detail_size(set, &size) || size == 0) continue;
        void* record = std::malloc(size);
        if (record == nullptr) continue;
        const char* path = nullptr;
        const char* begin = static_cast<const char*>(record);
        const bool readable = platform.read_detail(set, record, size, &path) && path >= begin && path < begin + size &&
                              std::memchr(path, '\0', static_cast<std::size_t>(begin + size - path)) != nullptr;
        const bool go_on = !readable || visit(path);
        std::free(record);
        if (!go_on) {
            result = HidWalk::Stopped;
            break;
        }
    }
    platform.close_interface_set(set);
    return result;
}

}  // namespace kestrum

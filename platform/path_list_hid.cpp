/*
 * Answers the interface enumeration from a list of paths taken once at opening, so one set stays
 * consistent while the devices change. The opaque set handle is a pointer to a heap snapshot,
 * which the caller gives back through close_interface_set.
 */
#include "path_list_hid.h"

#include <cstring>
#include <new>

namespace kestrum {
namespace {

struct Snapshot {
    std::vector<std::string> paths;
    // Index last accepted by enum_interface; detail_size and read_detail use it unchecked, so a
    // successful enum_interface must come first.
    std::uint32_t current = 0;
};

Snapshot* as_snapshot(HidInterfaceSet set) { return reinterpret_cast<Snapshot*>(set); }

}  // namespace

bool PathListHid::open_interface_set(HidInterfaceSet* set) {
    auto* snapshot = new (std::nothrow) Snapshot;
    if (snapshot == nullptr) return false;
    if (!list_paths(&snapshot->paths)) {
        delete snapshot;
        return false;
    }
    *set = reinterpret_cast<HidInterfaceSet>(snapshot);
    return true;
}

bool PathListHid::enum_interface(HidInterfaceSet set, std::uint32_t index) {
    Snapshot* snapshot = as_snapshot(set);
    if (index >= snapshot->paths.size()) return false;
    snapshot->current = index;
    return true;
}

bool PathListHid::detail_size(HidInterfaceSet set, std::size_t* size) {
    const Snapshot* snapshot = as_snapshot(set);
    *size = kDetailHeader + snapshot->paths[snapshot->current].size() + 1;
    return true;
}

bool PathListHid::read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) {
    const Snapshot* snapshot = as_snapshot(set);
    const std::string& p = snapshot->paths[snapshot->current];
    // The size must cover header, path and NUL: a 10-character path needs 4 + 10 + 1 = 15 bytes.
    if (size < kDetailHeader + p.size() + 1) return false;
    const std::uint32_t fixed = kDetailHeader;
    char* bytes = static_cast<char*>(record);
    std::memcpy(bytes, &fixed, sizeof fixed);
    // The returned path points into the caller's record, so it outlives the set.
    std::memcpy(bytes + kDetailHeader, p.c_str(), p.size() + 1);
    *path = bytes + kDetailHeader;
    return true;
}

void PathListHid::close_interface_set(HidInterfaceSet set) { delete as_snapshot(set); }

}  // namespace kestrum

// The enumeration half of the HID seam for back ends that know their interfaces as a
// list of paths (the virtual module, hidraw). The detail record is a 4-byte size field
// followed by the NUL-terminated path, as the search expects of any back end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hid_platform.h"

namespace kestrum {

class PathListHid : public HidPlatform {
public:
    static constexpr std::size_t kDetailHeader = 4;

    bool open_interface_set(HidInterfaceSet* set) override;
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override;
    bool detail_size(HidInterfaceSet set, std::size_t* size) override;
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override;
    void close_interface_set(HidInterfaceSet set) override;

protected:
    // The present interfaces' paths, in enumeration order. false: the list cannot be had.
    virtual bool list_paths(std::vector<std::string>* paths) = 0;
};

}  // namespace kestrum

// Linux: presented paths and collection filtering on enumeration records. No system calls.
#include <algorithm>
#include <cstdio>

#include "hid_linux.h"

namespace kestrum {

namespace {
constexpr std::uint16_t kInputUsagePage = 0xFF02;
constexpr std::uint16_t kInputUsage = 0x80;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

std::string hid_linux_interface_path(const HidEnumRecord& record) {
    char suffix[48];
    if (record.interface_number >= 0) {
        std::snprintf(suffix, sizeof suffix, "#vid_%04x&pid_%04x&mi_%02x", static_cast<unsigned>(record.vendor_id),
                      static_cast<unsigned>(record.product_id), static_cast<unsigned>(record.interface_number & 0xFF));
    } else {
        std::snprintf(suffix, sizeof suffix, "#vid_%04x&pid_%04x", static_cast<unsigned>(record.vendor_id),
                      static_cast<unsigned>(record.product_id));
    }
    return record.node + suffix;
}

std::string hid_linux_node(const std::string& interface_path) {
    return interface_path.substr(0, interface_path.find('#'));
}

std::vector<std::string> hid_linux_interface_paths(const std::vector<HidEnumRecord>& records) {
    std::vector<std::string> nodes;
    std::vector<std::string> paths;
    for (const HidEnumRecord& r : records) {
        if (r.node.empty() || contains(nodes, r.node)) continue;
        nodes.push_back(r.node);
        paths.push_back(hid_linux_interface_path(r));
    }
    return paths;
}

bool hid_linux_is_input_collection(const HidEnumRecord& record) {
    return record.usage_page == kInputUsagePage && record.usage == kInputUsage;
}

std::vector<std::string> hid_linux_input_nodes(const std::vector<HidEnumRecord>& records) {
    std::vector<std::string> nodes;
    for (const HidEnumRecord& r : records) {
        if (!r.node.empty() && hid_linux_is_input_collection(r) && !contains(nodes, r.node)) nodes.push_back(r.node);
    }
    return nodes;
}

std::vector<std::uint8_t> hid_linux_input_report(const std::uint8_t* bytes, std::size_t length) {
    std::vector<std::uint8_t> report;
    report.reserve(length + 1);
    report.push_back(0);
    if (bytes != nullptr) report.insert(report.end(), bytes, bytes + length);
    return report;
}

}  // namespace kestrum

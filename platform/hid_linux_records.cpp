// Linux: presented paths and collection filtering on enumeration records. No system calls.
#include <algorithm>
#include <cstdio>

#include "hid_linux.h"
#include "protocol/identity.h"

namespace kestrum {

namespace {
// Turns hidraw enumeration records into the text paths and filtered lists that the search and the
// input side work from, and back again. A path is the node, a '#', then the IDs, so cutting at the
// first '#' recovers the node and parsing after it recovers vendor and product. Both list builders
// use this linear lookup to keep one entry per node, since a node with several collections arrives
// as several records.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

std::string hid_linux_interface_path(const HidEnumRecord& record) {
    std::string path = record.node + "#" + usb_io_path_ids(record.vendor_id, record.product_id);
    if (record.interface_number >= 0) {
        char interface[8];
        // The mask keeps the number to two digits, so "&mi_00" and its terminator take 7 of the 8
        // bytes.
        std::snprintf(interface, sizeof interface, "&mi_%02x", static_cast<unsigned>(record.interface_number & 0xFF));
        path += interface;
    }
    return path;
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
    return usb_io_is_input_collection(record.usage_page, record.usage);
}

std::vector<HidEnumRecord> hid_linux_input_nodes(const std::vector<HidEnumRecord>& records) {
    std::vector<std::string> nodes;
    std::vector<HidEnumRecord> found;
    for (const HidEnumRecord& r : records) {
        const bool module = r.vendor_id == kUsbIoVendorId && usb_io_valid_product(r.product_id);
        // A node is remembered only once a record passes every test, so a node whose first record
        // is another collection is still found by a later one.
        if (r.node.empty() || !module || !hid_linux_is_input_collection(r) || contains(nodes, r.node)) continue;
        nodes.push_back(r.node);
        found.push_back(r);
    }
    return found;
}

bool hid_linux_path_identity(const std::string& interface_path, std::uint16_t* vendor_id, std::uint16_t* product_id) {
    const std::size_t hash = interface_path.find('#');
    if (hash == std::string::npos) return false;
    unsigned vendor = 0;
    unsigned product = 0;
    int end = 0;
    const std::string rest = interface_path.substr(hash);
    // %n stores the characters consumed: 5 + 4 + 5 + 4 = 18 for "#vid_10f7&pid_0261". A shorter
    // field ends earlier and is refused, while text after it, such as "&mi_00", is allowed. The
    // outputs stay untouched on failure.
    if (std::sscanf(rest.c_str(), "#vid_%4x&pid_%4x%n", &vendor, &product, &end) != 2 || end != 18) return false;
    *vendor_id = static_cast<std::uint16_t>(vendor);
    *product_id = static_cast<std::uint16_t>(product);
    return true;
}

std::string hid_linux_identity_text(const HidIdentity& identity) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(identity.vendor_id),
                  static_cast<unsigned>(identity.product_id));
    return text;
}

std::vector<std::uint8_t> hid_linux_input_report(const std::uint8_t* bytes, std::size_t length) {
    std::vector<std::uint8_t> report;
    report.reserve(length + 1);
    report.push_back(0);
    // A null pointer yields just the ID byte; otherwise 8 bytes read become a report of 9.
    if (bytes != nullptr) report.insert(report.end(), bytes, bytes + length);
    return report;
}

}  // namespace kestrum

// Fuzz target: the Linux back end's handling of hidraw enumeration records and reads,
// through to the search that walks the paths it presents.
//
// Input: bytes 0..1 a product ID (little-endian); then records, each 9 bytes (vendor ID,
// product ID, usage page, usage, little-endian; a signed interface number), a length byte
// and that many bytes of node name. Node names never hold '#' or 0 (hidraw names do not):
// those bytes are dropped. All the input after byte 1 is also a hidraw read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "input/usb_in.h"
#include "module/usb_io.h"
#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "platform/hid_linux.h"
#include "platform/path_list_hid.h"

using namespace kestrum;

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::vector<HidEnumRecord> read_records(const std::uint8_t* data, std::size_t size) {
    std::vector<HidEnumRecord> records;
    std::size_t at = 0;
    while (at + 10 <= size) {
        HidEnumRecord r;
        r.vendor_id = le16(data + at);
        r.product_id = le16(data + at + 2);
        r.usage_page = le16(data + at + 4);
        r.usage = le16(data + at + 6);
        r.interface_number = static_cast<std::int8_t>(data[at + 8]);
        const std::size_t length = std::min<std::size_t>(data[at + 9], size - at - 10);
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[at + 10 + i]);
            if (c != '#' && c != '\0') r.node.push_back(c);
        }
        records.push_back(r);
        at += 10 + length;
    }
    return records;
}

// The distinct nodes, each with its first record, in enumeration order.
std::vector<const HidEnumRecord*> first_records(const std::vector<HidEnumRecord>& records) {
    std::vector<const HidEnumRecord*> out;
    for (const HidEnumRecord& r : records) {
        if (r.node.empty()) continue;
        if (std::none_of(out.begin(), out.end(), [&](const HidEnumRecord* o) { return o->node == r.node; })) {
            out.push_back(&r);
        }
    }
    return out;
}

// The presented path reads back to the record it came from.
void check_presented_path(const HidEnumRecord& r) {
    const std::string path = hid_linux_interface_path(r);
    CHECK(path.compare(0, r.node.size(), r.node) == 0);
    CHECK(hid_linux_node(path) == r.node);
    const std::string suffix = path.substr(r.node.size());
    unsigned vid = 0, pid = 0, mi = 0;
    int end = 0;
    if (r.interface_number >= 0) {
        CHECK(std::sscanf(suffix.c_str(), "#vid_%4x&pid_%4x&mi_%2x%n", &vid, &pid, &mi, &end) == 3);
        CHECK(mi == static_cast<unsigned>(r.interface_number));
    } else {
        CHECK(std::sscanf(suffix.c_str(), "#vid_%4x&pid_%4x%n", &vid, &pid, &end) == 2);
    }
    CHECK(static_cast<std::size_t>(end) == suffix.size());
    CHECK(vid == r.vendor_id && pid == r.product_id);
    for (const char c : suffix) CHECK(!(c >= 'A' && c <= 'F'));  // lower case, as the search matches
}

// The search's seam over the presented paths: opens the node a path names, as the Linux
// back end does, and keeps which node each handle is.
class RecordsHid final : public PathListHid {
public:
    explicit RecordsHid(const std::vector<HidEnumRecord>& records) : records_(records) {}

    HidHandle open_device(const char* path) override {
        const std::string node = hid_linux_node(path);
        CHECK(std::any_of(records_.begin(), records_.end(), [&](const HidEnumRecord& r) { return r.node == node; }));
        const HidHandle handle = next_++;
        open_[handle] = node;
        return handle;
    }
    void close_device(HidHandle handle) override { CHECK(open_.erase(handle) == 1); }
    bool write_report(HidHandle handle, const std::uint8_t*, std::uint32_t) override {
        CHECK(open_.count(handle) == 1);
        written_.push_back(open_[handle]);
        return true;
    }
    void pause(std::uint32_t) override {}

    std::map<HidHandle, std::string> open_;
    std::vector<std::string> written_;

protected:
    bool list_paths(std::vector<std::string>* paths) override {
        *paths = hid_linux_interface_paths(records_);
        return true;
    }

private:
    const std::vector<HidEnumRecord>& records_;
    HidHandle next_ = 0x100;
};

bool names_no_ids(const std::string& node) {
    return node.find("vid_") == std::string::npos && node.find("pid_") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t product_id = le16(data);
    const std::vector<HidEnumRecord> records = read_records(data + 2, size - 2);
    const std::vector<const HidEnumRecord*> firsts = first_records(records);

    for (const HidEnumRecord& r : records) check_presented_path(r);

    // One presented path per node, the node's first record, in order.
    const std::vector<std::string> paths = hid_linux_interface_paths(records);
    CHECK(paths.size() == firsts.size());
    for (std::size_t i = 0; i < paths.size(); ++i) CHECK(paths[i] == hid_linux_interface_path(*firsts[i]));

    // Each module node with the input collection once, in order of its first such
    // collection; other vendors' nodes and other product IDs are passed over.
    std::vector<std::string> input_nodes;
    for (const HidEnumRecord& r : records) {
        if (r.node.empty() || r.usage_page != kUsbIoUsagePage || r.usage != kUsbIoUsage) continue;
        CHECK(hid_linux_is_input_collection(r));
        if (r.vendor_id != kUsbIoVendorId || !usb_io_valid_product(r.product_id)) continue;
        if (std::find(input_nodes.begin(), input_nodes.end(), r.node) == input_nodes.end())
            input_nodes.push_back(r.node);
    }
    std::vector<std::string> found_nodes;
    for (const HidEnumRecord& r : hid_linux_input_nodes(records)) found_nodes.push_back(r.node);
    CHECK(found_nodes == input_nodes);

    // A presented path names its record's vendor and product again.
    for (const HidEnumRecord& r : records) {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        if (r.node.find('#') != std::string::npos) continue;
        CHECK(hid_linux_path_identity(hid_linux_interface_path(r), &vendor, &product));
        CHECK(vendor == r.vendor_id && product == r.product_id);
    }

    // The search over the presented paths opens the first node that is the module.
    const bool plain =
        std::all_of(firsts.begin(), firsts.end(), [](const HidEnumRecord* r) { return names_no_ids(r->node); });
    std::string expected_node;
    for (const HidEnumRecord* r : firsts) {
        if (r->vendor_id == kUsbIoVendorId && r->product_id == (0x0200 | usb_io_slot(product_id))) {
            expected_node = r->node;
            break;
        }
    }
    RecordsHid hid(records);
    usb_io_clear_state();
    hid_platform_select(&hid);
    const int found = usb_io_init(product_id);
    const int sent = usb_io_output(product_id, 0, 2, 0, 0, 0);
    const bool valid = usb_io_valid_product(product_id);
    if (plain) {
        CHECK(found == (valid ? (expected_node.empty() ? 0 : static_cast<int>(product_id)) : 0xFFFF));
        if (expected_node.empty()) {
            CHECK(hid.open_.empty());
        } else {
            CHECK(hid.open_.size() == 1 && hid.open_.begin()->second == expected_node);
        }
        CHECK(sent == (valid && !expected_node.empty() ? 1 : 0));
        CHECK(hid.written_ == (sent ? std::vector<std::string>{expected_node} : std::vector<std::string>{}));
    }
    CHECK(hid.open_.size() <= 1);
    hid_platform_select(nullptr);
    usb_io_clear_state();

    // A hidraw read, put back together as the decoder expects it.
    const std::uint8_t* read = data + 2;
    const std::size_t length = size - 2;
    const std::vector<std::uint8_t> report = hid_linux_input_report(read, length);
    CHECK(report.size() == length + 1 && report[0] == 0);
    CHECK(std::equal(read, read + length, report.begin() + 1));
    usb_in_report decoded{};
    usb_in_decode_report(report.data(), report.size(), &decoded);
    std::uint8_t r[5] = {};
    std::memcpy(r, read, std::min<std::size_t>(length, sizeof r));
    CHECK(decoded.pid == r[0] * 256 + r[1] && decoded.status == r[2]);
    CHECK(decoded.mask == r[4] && decoded.button == (r[3] & r[4]));
    CHECK(hid_linux_input_report(nullptr, 0) == std::vector<std::uint8_t>{0});
    return 0;
}

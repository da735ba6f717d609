// Linux: HID device interfaces through hidraw (the hidapi library).
//
// The search matches device paths by "vid_10f7" and "pid_02xx", as on Windows. A hidraw
// node's own path ("/dev/hidraw3") holds neither, so the back end presents each node as
//   /dev/hidraw3#vid_10f7&pid_0261&mi_00
// (the node, then its vendor, product and USB interface number, lower-case hexadecimal)
// and opens the node before the '#'.
//
// The helpers on enumeration records are free of any system call, so they are tested on
// made-up records in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid_platform.h"

namespace kestrum {

// One top-level collection of one hidraw node, as the enumeration reports it. A node
// with several top-level collections appears once per collection.
struct HidEnumRecord {
    std::string node;  // "/dev/hidraw3"
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;  // of this top-level collection
    std::uint16_t usage = 0;
    int interface_number = -1;  // USB interface, -1 when the bus has none
    std::string serial;         // the serial string the device reports, UTF-8; may be empty
};

// "/dev/hidraw3#vid_10f7&pid_0261&mi_00"; without "&mi_.." when interface_number < 0.
std::string hid_linux_interface_path(const HidEnumRecord& record);

// The node a presented path names: the text before the first '#' (all of it if none).
std::string hid_linux_node(const std::string& interface_path);

// The interfaces the search walks: one presented path per node, in enumeration order.
std::vector<std::string> hid_linux_interface_paths(const std::vector<HidEnumRecord>& records);

// Whether a top-level collection is the module's input collection (usage page 0xFF02,
// usage 0x80), whatever its vendor.
bool hid_linux_is_input_collection(const HidEnumRecord& record);

// The modules' own nodes with that collection (vendor 0x10F7, a module's product ID), each
// once, in enumeration order, as records. Another vendor's device that happens to use the
// same collection is passed over: it is not opened, so it can neither stop the listening
// nor pass its reports off as a module's.
std::vector<HidEnumRecord> hid_linux_input_nodes(const std::vector<HidEnumRecord>& records);

// The vendor and product a presented path names ("#vid_10f7&pid_0261"); false if it names
// none.
bool hid_linux_path_identity(const std::string& interface_path, std::uint16_t* vendor_id, std::uint16_t* product_id);

// The vendor and product the device behind an open node says it has (HIDIOCGRAWINFO).
struct HidIdentity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// "10F7:0261"
std::string hid_linux_identity_text(const HidIdentity& identity);

// An input report as the decoder expects it (report ID first) from the bytes a hidraw
// read gave. The module numbers no reports, so hidraw leaves the report ID out: it is
// put back as 0.
std::vector<std::uint8_t> hid_linux_input_report(const std::uint8_t* bytes, std::size_t length);

// Every HID interface present, one record per top-level collection (hid_enumerate for all
// vendors). false with *error when the enumeration failed; an empty list is no failure.
bool hid_linux_enumerate(std::vector<HidEnumRecord>* records, std::string* error);

// Opens a hidraw node for reading and writing: the hidapi device (hid_device*), or nullptr
// with *failure and *error set ("cannot open /dev/hidraw3: Permission denied (owner root:root,
// mode 0600)").
//
// Node numbers are reused: after a replug, /dev/hidraw3 may be another device than the one
// the enumeration described. With `expected`, the device's own identity is asked right after
// the open, while the open handle keeps the number from being handed on, and a device that
// is not the expected one is closed again and reported as not found (failure Other).
void* hid_linux_open(const std::string& node, HidOpenFailure* failure, std::string* error,
                     const HidIdentity* expected = nullptr);

// As hid_linux_open, for the reading thread: once hidapi has opened the node and its identity
// is checked, a descriptor of the node's own is opened for reading (O_RDONLY | O_NONBLOCK;
// hidraw gives every open descriptor every report) and hidapi's handle is closed. The
// descriptor, or -1 with *failure and *error set.
int hid_linux_open_reader(const std::string& node, HidOpenFailure* failure, std::string* error,
                          const HidIdentity* expected);

// Set by the back end's open_device on this thread; None after a successful open.
HidOpenFailure hid_linux_last_open_failure();

}  // namespace kestrum

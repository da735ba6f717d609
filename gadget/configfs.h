// A module as a USB HID gadget in configfs (Linux): the tree, binding to a UDC, the node.
//
//   <configfs>/usb_gadget/kestrum-0261/          idVendor 0x10f7, idProduct 0x0261
//     strings/0x409/                             manufacturer, product, serialnumber
//     functions/hid.usb0/                        protocol 0, subclass 0, report_length 8,
//                                                report_desc: the module's (below)
//     configs/c.1/hid.usb0 -> functions/hid.usb0
//     UDC                                        the controller's name: plugged in
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gadget_system.h"
#include "protocol/identity.h"

namespace kestrum::gadget {

// The module's report descriptor: usage page 0xFF02, usage 0x80, one application
// collection with an 8-byte input and an 8-byte output report, no report IDs.
inline constexpr std::array<std::uint8_t, 27> kReportDescriptor = {
    0x06, 0x02, 0xFF,  // usage page 0xFF02 (vendor)
    0x09, 0x80,        // usage 0x80
    0xA1, 0x01,        // collection (application)
    0x09, 0x01,        //   usage 0x01
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x08,        //   report count 8
    0x81, 0x02,        //   input (data, variable, absolute)
    0x09, 0x02,        //   usage 0x02
    0x95, 0x08,        //   report count 8
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

// Why this machine cannot serve a module, with how to mend it; empty when it can.
std::string check_machine(const std::string& configfs, const std::string& udc_class);

// The UDCs of this machine (in udc_class, /sys/class/udc), by name, and those no gadget in
// configfs is bound to.
std::vector<std::string> list_udcs(const std::string& udc_class);
std::vector<std::string> free_udcs(const std::string& configfs, const std::string& udc_class);

class UsbGadget final : public ModuleGadget {
public:
    // Creates the tree; nullptr with why otherwise (whatever was made is removed again).
    static std::unique_ptr<UsbGadget> create(const std::string& configfs, ProductId product_id,
                                             const GadgetStrings& strings, std::string* error);
    ~UsbGadget() override;  // unbinds and removes the tree
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    bool bind(const std::string& udc, std::string* error) override;
    bool unbind(std::string* error) override;
    std::string bound_udc() const override;
    std::string node(std::string* error) const override;

private:
    explicit UsbGadget(std::string root) : root_(std::move(root)) {}
    void remove_tree();

    std::string root_;
    bool linked_ = false;
};

}  // namespace kestrum::gadget

// What kestrum-gadget's server asks of the operating system about USB gadgets, behind two
// small interfaces: configfs.cpp is the real one (configfs and /sys/class/udc), the tests
// have their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/identity.h"

namespace kestrum::gadget {

struct GadgetStrings {
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// One module's gadget. Destroying it unbinds it and removes it.
class ModuleGadget {
public:
    virtual ~ModuleGadget() = default;
    virtual bool bind(const std::string& udc, std::string* error) = 0;  // plugs the module in
    virtual bool unbind(std::string* error) = 0;                        // takes it off the bus
    // The UDC the gadget is bound to now, as the kernel says ("" when none).
    virtual std::string bound_udc() const = 0;
    // "/dev/hidg0": the gadget side of the module's reports (it exists while bound).
    virtual std::string node(std::string* error) const = 0;
};

class GadgetSystem {
public:
    virtual ~GadgetSystem() = default;
    // Why this machine cannot serve a module, with how to mend it; empty when it can.
    virtual std::string check_machine() = 0;
    // The UDCs of this machine by name, and those no gadget is bound to.
    virtual std::vector<std::string> udcs() = 0;
    virtual std::vector<std::string> free_udcs() = 0;
    // Held from picking a UDC until the gadget is bound to it, so that two gadgets started at
    // the same moment never pick the same one. lock_udcs waits for the other gadget.
    virtual bool lock_udcs(std::string* error) = 0;
    virtual void unlock_udcs() = 0;
    // A module's gadget, made but not bound; nullptr with why otherwise.
    virtual std::unique_ptr<ModuleGadget> create(ProductId product_id, const GadgetStrings& strings,
                                                 std::string* error) = 0;
    // The node opened for reading and writing, non-blocking; -1 with why otherwise.
    virtual int open_node(const std::string& node, std::string* error) = 0;
};

// configfs mounted at `configfs`, the UDCs in `udc_class`.
std::unique_ptr<GadgetSystem> configfs_system(const std::string& configfs,
                                              const std::string& udc_class = "/sys/class/udc");

}  // namespace kestrum::gadget

// The HID seam as a session sees it: every call passes on to the backend's seam, and what
// went wrong on the way is kept, so that a call of the module interface that returned 0
// can say why (explain). The module layer sees no difference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "platform/forwarding_hid.h"
#include "protocol/identity.h"

namespace kestrum::host {

class WatchedHid final : public ForwardingHid {
public:
    // Told of every output report written to a module's slot (report ID first), before the
    // write and after it with its result.
    using ReportObserver =
        std::function<void(std::uint32_t slot, const std::uint8_t* report, bool before, bool written)>;

    // permission_hint: how to get access, appended to a NoPermission message.
    WatchedHid(HidPlatform& inner, std::string permission_hint)
        : ForwardingHid(inner), permission_hint_(std::move(permission_hint)) {}

    void set_report_observer(ReportObserver observer);

    // One unit among modules of one product ID: by the serial string it reports, or by its
    // interface path (either may be empty: any).
    struct Unit {
        ProductId product_id = 0;
        std::string serial;
        std::string path;
        bool any() const { return serial.empty() && path.empty(); }
    };
    // From now on the interfaces of `unit.product_id` that are not the unit are not listed,
    // so the module interface's search finds that unit and no other of its product ID. One
    // selection per product ID: selecting a unit of another product ID leaves this one; a
    // unit that is any() ends the product ID's selection.
    void select_unit(Unit unit);
    // The product ID's selection (any() when none).
    Unit selection(ProductId product_id) const;
    // The interface path an open handle was opened at ("" for a handle not open here).
    std::string path_of(HidHandle handle) const;
    // Whether the interface at `path` is listed under the unit selection.
    bool listed(const char* path);

    bool open_interface_set(HidInterfaceSet* set) override;
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override;
    void close_interface_set(HidInterfaceSet set) override;
    HidHandle open_device(const char* path) override;
    void close_device(HidHandle handle) override;
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override;

    // Why the latest operation for `product_id` returned 0: None while its slot is open,
    // else the first of
    //   NotAModule   outside the valid ranges;
    //   NoPermission / OpenFailed   the module's interface was refused at the latest search;
    //   WriteFailed  a write to its slot failed since the latest search;
    //   ListUnavailable  the latest search could not list the interfaces;
    //   NotFound     none of the interfaces the latest search saw is the module.
    // None, too, before anything was looked for.
    Failure explain(ProductId product_id) const;

    // What follows "module 262 not found" or "no module found": how many HID interfaces of
    // any device (keyboards and mice too) the search went through, or that there were none,
    // which points at the system rather than at the product ID.
    static std::string among_interfaces(std::size_t interfaces);

    // The interfaces the latest walk over the list saw (hidden units among them), and why it
    // could not list them.
    std::size_t interfaces() const;
    std::string list_error() const;

private:
    struct OpenFailure {
        std::string path;
        std::string error;
        bool denied = false;
    };
    struct WriteFailure {
        std::uint64_t search = 0;  // the search in force when it failed
        std::string path;
        std::string error;
    };

    std::uint32_t slot_of(HidHandle handle) const;

    const std::string permission_hint_;
    mutable std::mutex mutex_;
    ReportObserver observer_;
    std::uint64_t search_ = 0;  // counts the walks over the interface list
    std::size_t interfaces_ = 0;
    std::string list_error_;
    std::vector<OpenFailure> open_failures_;
    std::map<std::uint32_t, WriteFailure> write_failures_;  // by slot
    std::map<HidHandle, std::string> paths_;                // the open handles' paths
    std::map<ProductId, Unit> units_;  // the selections, by product ID
    std::map<HidInterfaceSet, std::vector<std::uint32_t>> listed_;  // per open set: the inner indexes shown
};

}  // namespace kestrum::host

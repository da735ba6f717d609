/*
 * Runs one operation on one unit although the module layer has a single slot per product ID. A
 * call narrows the session's HID listing to its unit, initialises the slot again unless it already
 * holds that unit's node, performs the operation and then puts the earlier selection back. Two
 * tables guarded by the module lock carry state between calls: which node was opened for which
 * serial, and which units may still have an output on, which all_low works through.
 */
#include "units.h"

#include <algorithm>

#include "module/usb_io.h"
#include "module/usb_io_ext.h"

namespace kestrum::host {

bool Units::holds(ProductId product_id, const std::string& serial) {
    const auto opened = opened_.find(product_id);
    // Serials compare as the caller gave them: a slot opened for "" does not count as held for
    // "M1", even if it is the same module.
    if (opened == opened_.end() || opened->second.first != serial || usb_io_slot_status(product_id) != 1) return false;
    // The slot may have been opened again by a call outside this class, so its current path must
    // match the recorded one.
    return session_.hid().path_of(usb_io_slot_handle(product_id)) == opened->second.second;
}

int Units::run(ProductId product_id, const std::string& serial, const Call& call, Failure* failure) {
    std::lock_guard<std::recursive_mutex> lock(module_lock());
    WatchedHid& hid = session_.hid();
    const WatchedHid::Unit previous = hid.selection(product_id);
    hid.select_unit({product_id, serial, {}});
    int result = 0;
    if (call.operation == Operation::Init || !holds(product_id, serial)) {
        // Dropped before the search so that a failed init leaves no entry, and the operation below
        // is then not sent.
        opened_.erase(product_id);
        result = usb_io_init(product_id);
        if (result == static_cast<int>(product_id)) {
            opened_[product_id] = {serial, hid.path_of(usb_io_slot_handle(product_id))};
        }
    }
    const bool open = opened_.count(product_id) != 0;
    switch (call.operation) {
    case Operation::Init:
        break;
    case Operation::Output:
        result = open ? usb_io_output(product_id, call.blink_time, call.outputs[0], call.outputs[1], call.outputs[2],
                                      call.outputs[3])
                      : 0;
        break;
    case Operation::Request:
        result = open ? usb_in_request(product_id) : 0;
        break;
    case Operation::Reset:
        result = open ? usb_io_reset(product_id) : 0;
        break;
    }
    note_outputs(product_id, serial, call, result);
    const bool succeeded = call.operation == Operation::Init ? result == static_cast<int>(product_id) : result != 0;
    if (!succeeded) {
        *failure = session_.explain(product_id);
        // An open slot gives no explanation, so a 0 returned on one gets this general failure.
        if (!*failure) *failure = {FailureKind::WriteFailed, "the module interface's call returned 0"};
    }
    hid.select_unit(previous);
    // A program that selected another unit of the product ID finds it in the slot again.
    if (!previous.any() && (previous.serial != serial || !previous.path.empty())) {
        opened_.erase(product_id);
        usb_io_init(product_id);
    }
    return result;
}

void Units::note_outputs(ProductId product_id, const std::string& serial, const Call& call, int result) {
    const std::pair<ProductId, std::string> unit{product_id, serial};
    if (call.operation == Operation::Reset && result != 0) driven_.erase(unit);
    if (call.operation != Operation::Output) return;
    const signed char* outputs = call.outputs;
    // The result is not considered here: even a failed write with a positive code marks the unit
    // as possibly driven.
    const bool may_drive = call.blink_time != 0 || std::any_of(outputs, outputs + 4, [](signed char c) { return c > 0; });
    bool all_low = call.blink_time == 0 && result != 0;
    // Each of -1 to -4 must appear, in any order: {-2, -1, -4, -3} passes, while {-1, -1, -3, -4}
    // lacks -2 and leaves the mark in place.
    for (int n = 1; n <= 4; ++n) all_low = all_low && std::count(outputs, outputs + 4, static_cast<signed char>(-n));
    if (may_drive) {
        driven_.insert(unit);
    } else if (all_low) {
        driven_.erase(unit);
    }
}

void Units::all_low() {
    std::lock_guard<std::recursive_mutex> lock(module_lock());
    // A copy, because run erases from driven_ through note_outputs while the loop goes on.
    const std::set<std::pair<ProductId, std::string>> driven = driven_;
    Call low;
    low.operation = Operation::Output;
    const signed char codes[4] = {-1, -2, -3, -4};
    std::copy(codes, codes + 4, low.outputs);
    for (const auto& [product_id, serial] : driven) {
        Failure ignored;
        run(product_id, serial, low, &ignored);
    }
}

}  // namespace kestrum::host

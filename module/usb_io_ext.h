// Extensions of the module interface (usb_io.h) for programs that own the tables' life
// themselves: kestrumctl runs each command against fresh tables and closes what the
// command opened; tests reset them per case. A program that only makes the four calls
// never needs these.
#pragma once

#include <mutex>

#include "platform/hid_platform.h"
#include "protocol/identity.h"

namespace kestrum {

// Returns every table and record to its start state. Handles still in the table are not
// closed (see usb_io_close_all).
void usb_io_clear_state();

// Closes every handle the handle table holds, through the seam in use, then returns the
// tables to their start state.
void usb_io_close_all();

// The handle the slot of `product_id` holds: kNoHandle when nothing is open there.
HidHandle usb_io_slot_handle(ProductId product_id);

// The status word of the slot of `product_id`: 1 while the module found there is open and
// no write to it has failed since, else 0.
std::uint32_t usb_io_slot_status(ProductId product_id);

// For programs that call the interface from several threads: while a lock is set, each of
// the four operations and each function above holds it for its whole run, so the tables
// and the report buffer see one call at a time. The dialog calls from its one thread and
// sets none. nullptr removes it.
void usb_io_set_lock(std::recursive_mutex* lock);

}  // namespace kestrum

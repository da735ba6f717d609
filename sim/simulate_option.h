// The --simulate[=LIST] option of Kestrum.exe and kestrumctl: which virtual modules a
// run gets, and the bench built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/usb_io_identity.h"
#include "sim/virtual_module.h"

namespace kestrum {

// The module of a bare --simulate.
inline constexpr std::uint16_t kDefaultSimulatedModule = 0x0261;

// One product ID as the dialog's list writes it (three decimal digits read as
// hexadecimal ones: "261" is 0x261) or in hexadecimal with "0x" ("0x26A"); 1 to 0xFFFF.
bool parse_listed_product_id(const std::string& text, ProductId* product_id);

// The LIST of --simulate=LIST: product IDs as above, separated by commas, at most one
// per slot of the module tables (kUsbIoSlots) and none twice. "" is a bare --simulate:
// kDefaultSimulatedModule. false with a message (and no IDs) for anything else.
bool parse_simulate_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error);

enum class SimulateArgument {
    Other,     // not --simulate at all
    Accepted,  // --simulate or --simulate=LIST with a good list: *product_ids set
    Refused,   // --simulate with a bad list: *error says why
};

// One command-line argument: "--simulate" or "--simulate=LIST".
SimulateArgument parse_simulate_argument(const std::string& argument, std::vector<std::uint16_t>* product_ids,
                                         std::string* error);

// A bench as --simulate builds it: the listed modules among two interfaces that are not
// modules (a mouse and a keyboard, as Wine lists them).
void populate_bench(sim::VirtualBench& bench, const std::vector<std::uint16_t>& product_ids);

}  // namespace kestrum

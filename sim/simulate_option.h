// The --simulate[=LIST] option of Kestrum.exe and kestrumctl: which virtual modules a
// run gets, and the bench built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/identity.h"
#include "protocol/product_id.h"
#include "sim/virtual_module.h"

namespace kestrum {

// The module of a bare --simulate.
inline constexpr std::uint16_t kDefaultSimulatedModule = 0x0261;

// The LIST of --simulate=LIST: product IDs as protocol/product_id.h reads them, separated
// by commas, checked as a bench's list. "" is a bare --simulate: kDefaultSimulatedModule.
// false with a message (and no IDs) for anything else.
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

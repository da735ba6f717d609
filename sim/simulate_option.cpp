/*
 * Recognises a --simulate argument, turns its list, or the lack of one, into product IDs, and
 * fills a bench with one module per ID beside two foreign interfaces.
 */
#include "simulate_option.h"

namespace kestrum {
namespace {

constexpr char kOption[] = "--simulate";

}  // namespace

bool parse_simulate_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error) {
    product_ids->clear();
    if (text.empty()) {
        product_ids->push_back(kDefaultSimulatedModule);
        return true;
    }
    if (parse_product_list(text, product_ids, error)) return true;
    *error = std::string(kOption) + ": " + *error;
    return false;
}

SimulateArgument parse_simulate_argument(const std::string& argument, std::vector<std::uint16_t>* product_ids,
                                         std::string* error) {
    // sizeof counts the closing NUL, so n is 10, the length of the bare option.
    const std::size_t n = sizeof kOption - 1;
    if (argument.compare(0, n, kOption) != 0) return SimulateArgument::Other;
    if (argument.size() == n) {
        parse_simulate_list("", product_ids, error);
        return SimulateArgument::Accepted;
    }
    // A longer word that merely starts alike, such as "--simulated", has 'd' at index 10 and is
    // some other argument.
    if (argument[n] != '=') return SimulateArgument::Other;
    const std::string list = argument.substr(n + 1);
    // Refused here because parse_simulate_list() would take an empty text for the bare option and
    // choose the default module.
    if (list.empty()) {
        product_ids->clear();
        *error = "--simulate=: the list of product IDs is empty";
        return SimulateArgument::Refused;
    }
    return parse_simulate_list(list, product_ids, error) ? SimulateArgument::Accepted : SimulateArgument::Refused;
}

void populate_bench(sim::VirtualBench& bench, const std::vector<std::uint16_t>& product_ids) {
    const std::string suffix = std::string("#1&2d595ca7&0&0000#") + kHidInterfaceClassText;
    bench.add_foreign_interface("\\\\?\\hid#" + usb_io_path_ids(0x845e, 0x0001) + suffix);
    bench.add_foreign_interface("\\\\?\\hid#" + usb_io_path_ids(0x845e, 0x0002) + suffix);
    for (const std::uint16_t id : product_ids) bench.add_module(id);
}

}  // namespace kestrum

#include "simulate_option.h"

#include <algorithm>

namespace kestrum {
namespace {

constexpr char kOption[] = "--simulate";

bool all_of(const std::string& text, std::size_t from, const char* allowed) {
    return text.find_first_not_of(allowed, from) == std::string::npos;
}

}  // namespace

bool parse_listed_product_id(const std::string& text, ProductId* product_id) {
    ProductId value = 0;
    if (text.size() == 3 && all_of(text, 0, "0123456789")) {
        for (const char c : text) value = value << 4 | static_cast<ProductId>(c - '0');
    } else if (text.size() > 2 && text.size() <= 6 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
               all_of(text, 2, "0123456789abcdefABCDEF")) {
        value = static_cast<ProductId>(std::stoul(text.substr(2), nullptr, 16));
    } else {
        return false;
    }
    if (value == 0 || value > 0xFFFF) return false;
    *product_id = value;
    return true;
}

bool parse_simulate_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error) {
    product_ids->clear();
    if (text.empty()) {
        product_ids->push_back(kDefaultSimulatedModule);
        return true;
    }
    std::vector<std::uint16_t> ids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ProductId value = 0;
        if (!parse_listed_product_id(item, &value)) {
            *error = "--simulate: '" + item +
                     "' is not a product ID; write them as the list does (261,289) or in hexadecimal (0x261)";
            return false;
        }
        const auto id = static_cast<std::uint16_t>(value);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            *error = "--simulate: '" + item + "' is listed twice; each product ID names one module";
            return false;
        }
        if (ids.size() == kUsbIoSlots) {
            *error = "--simulate: more than " + std::to_string(kUsbIoSlots) + " modules; at most " +
                     std::to_string(kUsbIoSlots) + " can be simulated";
            return false;
        }
        ids.push_back(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *product_ids = std::move(ids);
    return true;
}

SimulateArgument parse_simulate_argument(const std::string& argument, std::vector<std::uint16_t>* product_ids,
                                         std::string* error) {
    const std::size_t n = sizeof kOption - 1;
    if (argument.compare(0, n, kOption) != 0) return SimulateArgument::Other;
    if (argument.size() == n) {
        parse_simulate_list("", product_ids, error);
        return SimulateArgument::Accepted;
    }
    if (argument[n] != '=') return SimulateArgument::Other;
    const std::string list = argument.substr(n + 1);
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

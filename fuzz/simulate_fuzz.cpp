// Fuzz target: the --simulate option of Kestrum.exe and kestrumctl, as one argument.
//
// Input: the argument's text. Byte 0 picks how it is given: bit 0 set, as
// "--simulate=<rest>"; clear, the rest as the whole argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sim/simulate_option.h"

using namespace kestrum;

namespace {

// The list's items, split at each comma.
std::vector<std::string> items_of(const std::string& list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// A list read whole is one product ID per item, each as the item says, none twice, no
// more than the tables have slots; a refused one has an item that is no product ID, an
// ID twice, or too many.
void check_list(const std::string& list) {
    std::vector<std::uint16_t> ids{7};
    std::string error;
    const bool ok = parse_simulate_list(list, &ids, &error);
    if (list.empty()) {
        CHECK(ok && ids == std::vector<std::uint16_t>{kDefaultSimulatedModule});
        return;
    }
    const std::vector<std::string> items = items_of(list);
    std::vector<std::uint16_t> expected;
    bool readable = true;
    for (const std::string& item : items) {
        ProductId id = 0;
        if (!parse_product_id(item, &id)) {
            readable = false;
            continue;
        }
        CHECK(id >= 1 && id <= 0xFFFF);
        expected.push_back(static_cast<std::uint16_t>(id));
    }
    std::vector<std::uint16_t> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    CHECK(ok == (readable && unique && items.size() <= kUsbIoSlots));
    if (ok) {
        CHECK(ids == expected);
    } else {
        CHECK(ids.empty());
        CHECK(error.compare(0, 10, "--simulate") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string argument = (data[0] & 1) ? "--simulate=" + rest : rest;

    std::vector<std::uint16_t> ids{7};
    std::string error;
    const SimulateArgument result = parse_simulate_argument(argument, &ids, &error);
    if (argument == "--simulate") {
        CHECK(result == SimulateArgument::Accepted && ids == std::vector<std::uint16_t>{kDefaultSimulatedModule});
    } else if (argument.compare(0, 11, "--simulate=") != 0) {
        CHECK(result == SimulateArgument::Other);
    } else {
        const std::string list = argument.substr(11);
        std::vector<std::uint16_t> direct;
        std::string ignored;
        const bool ok = !list.empty() && parse_simulate_list(list, &direct, &ignored);
        CHECK(result == (ok ? SimulateArgument::Accepted : SimulateArgument::Refused));
        if (ok) CHECK(ids == direct);
        if (!ok) CHECK(ids.empty() && !error.empty());
        check_list(list);
    }
    return 0;
}

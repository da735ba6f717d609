// Fuzz target: kestrumctl's --simulate-inputs steps, against a second reading of their
// grammar written apart from the parser:
//   STEPS  = STEP ("," STEP)*
//   STEP   = [PID ":"] ACTION "@" DELAY
//   ACTION = "unplug" | "plug" | VALUE
//   VALUE  = 1 to 9 decimal digits, 0 to 255 | "0x"/"0X" and 1 or 2 hexadecimal digits
//   DELAY  = 1 to 9 decimal digits, optionally followed by "ms"
//   PID    = a product ID as the list writes it or in hexadecimal (protocol/product_id.h)
// Input: the text of the option.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/product_id.h"
#include "tools/kestrumctl/kestrumctl.h"

using namespace kestrum;

namespace {

const std::regex& step_grammar() {
    static const std::regex grammar(
        "(?:([^:@,]*):)?(unplug|plug|0[xX][0-9a-fA-F]{1,2}|[0-9]{1,9})@([0-9]{1,9})(?:ms)?");
    return grammar;
}

// The step of `item` as the grammar reads it; false when the grammar refuses it.
bool read_step(const std::string& item, ctl::InputStep* step) {
    std::smatch m;
    if (!std::regex_match(item, m, step_grammar())) return false;
    *step = ctl::InputStep{};
    if (m[1].matched) {
        ProductId id = 0;
        if (!parse_product_id(m[1].str(), &id)) return false;
        step->product_id = static_cast<std::uint16_t>(id);
    }
    const std::string action = m[2].str();
    if (action == "unplug") {
        step->action = ctl::InputStep::Action::Unplug;
    } else if (action == "plug") {
        step->action = ctl::InputStep::Action::Plug;
    } else {
        const bool hex = action.size() > 1 && (action[1] == 'x' || action[1] == 'X');
        const unsigned long value = std::stoul(hex ? action.substr(2) : action, nullptr, hex ? 16 : 10);
        if (value > 255) return false;
        step->lines = static_cast<std::uint8_t>(value);
    }
    step->delay_ms = static_cast<std::uint32_t>(std::stoul(m[3].str()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ctl::InputStep> parsed;
    std::string error;
    const bool ok = ctl::parse_input_steps(text, &parsed, &error);

    std::vector<ctl::InputStep> expected;
    bool readable = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        ctl::InputStep step;
        if (!read_step(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &step)) {
            readable = false;
            break;
        }
        expected.push_back(step);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }

    CHECK(ok == readable);
    if (!ok) {
        CHECK(parsed.empty());
        CHECK(error.rfind("--simulate-inputs: '", 0) == 0);
        return 0;
    }
    CHECK(parsed.size() == expected.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        CHECK(parsed[i].action == expected[i].action);
        CHECK(parsed[i].product_id == expected[i].product_id);
        CHECK(parsed[i].delay_ms == expected[i].delay_ms);
        CHECK(parsed[i].lines == expected[i].lines);
    }
    return 0;
}

// Fuzz target: the steps of an output pattern (kestrumctl pattern, kestrum_play,
// Module.play), against a second reading of their grammar written apart from the parser:
//   STEPS = STEP ("," STEP)*
//   STEP  = ("0" | "1") "@" TIME
//   TIME  = 1 to 9 decimal digits, not all of value 0, optionally followed by "ms"
// Input: the steps' text.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "signal/steps.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<signal::PatternStep> parsed;
    std::string error;
    const bool ok = signal::parse_pattern(text, &parsed, &error);

    static const std::regex step("([01])@([0-9]{1,9})(?:ms)?");
    std::vector<signal::PatternStep> expected;
    bool readable = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::smatch m;
        if (!std::regex_match(item, m, step) || std::stoul(m[2].str()) == 0) {
            readable = false;
            break;
        }
        expected.push_back({m[1].str() == "1", static_cast<std::uint32_t>(std::stoul(m[2].str()))});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }

    CHECK(ok == readable);
    if (!ok) {
        CHECK(parsed.empty());
        CHECK(error.rfind("pattern step '", 0) == 0);
        return 0;
    }
    CHECK(error.empty());
    CHECK(parsed.size() == expected.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        CHECK(parsed[i].level == expected[i].level);
        CHECK(parsed[i].ms == expected[i].ms);
    }
    return 0;
}

/*
 * Reads comma-separated lists of WHAT@TIME. read_timed_steps() splits the text and reads the
 * times, and leaves the part before the '@' to the caller's function; parse_pattern() uses it for
 * output levels.
 */
#include "steps.h"

#include <cstdlib>

namespace kestrum::signal {

bool parse_decimal(const std::string& text, std::uint32_t* value) {
    // Nine digits at most, so the value fits 32 bits. The digit test also refuses the signs and
    // blanks that strtoul would accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool parse_milliseconds(const std::string& text, std::uint32_t* ms) {
    // "ms" alone is not taken as a unit, and then fails as a number.
    const bool unit = text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0;
    return parse_decimal(unit ? text.substr(0, text.size() - 2) : text, ms);
}

bool read_timed_steps(const std::string& text, const TimedStepGrammar& grammar,
                      const std::function<bool(const std::string& what, std::uint32_t ms, std::string* why)>& read,
                      std::string* error) {
    std::size_t start = 0;
    for (;;) {
        // Empty text or a comma at the end gives an empty item, which has no '@' and is refused.
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string why;
        const std::size_t at = item.find('@');
        std::uint32_t ms = 0;
        if (at == std::string::npos) {
            why = grammar.form;
        } else if (!parse_milliseconds(item.substr(at + 1), &ms)) {
            why = grammar.time_words;
        } else if (!read(item.substr(0, at), ms, &why) && why.empty()) {
            // An empty why means success below, so a refusal without a reason needs one here.
            why = "not a step";
        }
        if (!why.empty()) {
            *error = grammar.prefix + "'" + item + "': " + why;
            return false;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool parse_pattern(const std::string& text, std::vector<PatternStep>* steps, std::string* error) {
    steps->clear();
    const TimedStepGrammar grammar{"pattern step ", "a step is LEVEL@TIME: 1 (high) or 0 (low), held TIME ms (1@100ms)",
                                   "the time is 1 to 999999999 milliseconds (100 or 100ms)"};
    const bool ok = read_timed_steps(
        text, grammar,
        [&](const std::string& what, std::uint32_t ms, std::string* why) {
            if (what != "0" && what != "1") {
                *why = "the level is 1 (high) or 0 (low)";
                return false;
            }
            // parse_decimal() accepts 0, so a step without length is refused here.
            if (ms == 0) {
                *why = grammar.time_words;
                return false;
            }
            steps->push_back({what == "1", ms});
            return true;
        },
        error);
    // In "1@100ms,2@50" the first step is already stored when the second fails; the caller gets
    // none of them.
    if (!ok) steps->clear();
    return ok;
}

}  // namespace kestrum::signal

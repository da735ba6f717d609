// Timed steps as people write them on a command line, "WHAT@TIME,WHAT@TIME,...", and the
// output patterns built from them: kestrumctl's --simulate-inputs and pattern, the
// library's kestrum_play and Python's Module.play read them here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrum::signal {

// A decimal number of 1 to 9 digits, nothing else (so it fits 32 bits).
bool parse_decimal(const std::string& text, std::uint32_t* value);

// A time in milliseconds: "100" or "100ms", 0 to 999999999.
bool parse_milliseconds(const std::string& text, std::uint32_t* ms);

// What the reader of one kind of step is told, and how it refuses one.
struct TimedStepGrammar {
    std::string prefix;      // in front of every message ("--simulate-inputs: ")
    std::string form;        // why an item without '@' is refused
    std::string time_words;  // why an item's time is refused
};

// Splits `text` at its commas and each item at its first '@', reads the time after it,
// and hands the part before it to `read` (false with *why refuses the item). Stops at the
// first item refused: false with *error = prefix + "'ITEM': " + why. An empty text is one
// empty item.
bool read_timed_steps(const std::string& text, const TimedStepGrammar& grammar,
                      const std::function<bool(const std::string& what, std::uint32_t ms, std::string* why)>& read,
                      std::string* error);

// ---- Output patterns --------------------------------------------------------------------

// One step of a pattern: the output's level, held for `ms` milliseconds.
struct PatternStep {
    bool level = false;
    std::uint32_t ms = 0;
};

inline constexpr std::uint32_t kMaxRepeat = 999999999;

// "1@100ms,0@50ms,1@200ms": LEVEL (1 high, 0 low) @ TIME (1 to 999999999 ms, "100" or
// "100ms"), at least one step. false with a message naming the step otherwise.
bool parse_pattern(const std::string& text, std::vector<PatternStep>* steps, std::string* error);

}  // namespace kestrum::signal

// A pattern (signal/steps.h) played on one output of a module through the module layer:
// kestrumctl's pattern, the library's kestrum_play and Python's Module.play.
//
// The module is opened before the pattern's clock starts (the search a first command makes
// when nothing is open yet), so that the first step goes out after the same pause as every
// other step and is not late by a search: a late first step would be held short, and every
// step after it measured from a start that was not the module's.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/identity.h"
#include "signal/player.h"
#include "signal/steps.h"

namespace kestrum::host {

// Opens module `id` unless it is open, then plays `steps` `repeat` times on output
// `output` (1..4) with `clock` (see signal::play_pattern). A module that is not found
// fails at the first step, with the module layer's error to explain.
signal::PlayResult play_output(ProductId id, int output, const std::vector<signal::PatternStep>& steps,
                               std::uint32_t repeat, const signal::PlayClock& clock,
                               const std::function<void(const signal::PlayedStep&)>& played = {});

// How a pattern reaches its module other than by the module layer's calls for its product
// ID (one unit among several of it): `open` before the clock starts, `send` each step's
// output code (+output high, -output low; true when written).
struct OutputPath {
    std::function<void()> open;
    std::function<bool(signed char code)> send;
};

// As play_output, through `path`.
signal::PlayResult play_output(const OutputPath& path, int output, const std::vector<signal::PatternStep>& steps,
                               std::uint32_t repeat, const signal::PlayClock& clock);

}  // namespace kestrum::host

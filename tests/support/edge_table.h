// The fields of tests/data/edges.tsv (edge_cases.h) as the tests use them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "edge_cases.h"

namespace kestrum::test {

inline std::ostream& operator<<(std::ostream& os, const EdgeTableCase& c) { return os << c.name; }

// A parameterized test's name: the case's.
template <typename Info>
std::string edge_case_name(const Info& tested) {
    return tested.param.name;
}

// VALUE@DELAY,...: (lines, delay in ms) per step.
inline std::vector<std::pair<std::uint8_t, unsigned>> edge_steps(const EdgeTableCase& c) {
    std::vector<std::pair<std::uint8_t, unsigned>> steps;
    std::istringstream in(c.steps);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::size_t at = item.find('@');
        steps.emplace_back(static_cast<std::uint8_t>(std::strtoul(item.substr(0, at).c_str(), nullptr, 0)),
                           static_cast<unsigned>(std::strtoul(item.substr(at + 1).c_str(), nullptr, 10)));
    }
    return steps;
}

// The lines watched.
inline std::vector<int> edge_lines(const EdgeTableCase& c) {
    std::vector<int> lines;
    for (const char* p = c.lines; *p; ++p) {
        if (*p != ',') lines.push_back(*p - '0');
    }
    return lines;
}

// How many edges the case finds.
inline std::size_t edge_count(const EdgeTableCase& c) {
    std::istringstream in(c.events);
    std::string word;
    std::size_t n = 0;
    while (in >> word) ++n;
    return n;
}

// An edge or a line's counts as the table writes them.
inline std::string edge_text(int line, bool rising) { return std::to_string(line) + (rising ? ":rising" : ":falling"); }
inline std::string counts_text(int line, unsigned long long rising, unsigned long long falling,
                               unsigned long long glitches) {
    return std::to_string(line) + ":" + std::to_string(rising) + "/" + std::to_string(falling) + "/" +
           std::to_string(glitches);
}

}  // namespace kestrum::test

// A small Value Change Dump reader for the tests: the declarations, and the values of every
// wire at every time stamp. Throws std::runtime_error on anything a VCD may not hold:
// unknown keywords or identifiers, time stamps that do not increase, values before the
// first time stamp, a $dumpvars that leaves wires out.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::test {

// Turns the text of a Value Change Dump into a list of full snapshots that tests can query by
// time. The parser splits the text into words and walks them once with a single index, first
// through the declarations and then through the value changes. The declarations yield a map from
// short identifiers to dotted wire names; the changes are applied to one running map of values,
// which is copied into the step of each time stamp. The lookups rely on the steps being in rising
// time order, which the parser enforces.
struct Vcd {
    std::string timescale;           // "1 us" (fst2vcd writes "1us")
    std::vector<std::string> wires;  // "m261.in0", in declaration order
    // Every time stamp with the value of every wire ('0', '1', 'x') after its changes.
    std::vector<std::pair<std::uint64_t, std::map<std::string, char>>> steps;

    // The value of `wire` at time t (the last step at or before t).
    char at(std::uint64_t t, const std::string& wire) const {
        // The '?' comes back when t lies before the first step. With steps at 0, 10 and 20, t = 15
        // passes 0 and 10, stops at 20 and returns the value from step 10. A wire that was never
        // declared makes map::at throw std::out_of_range once a step is reached.
        char value = '?';
        for (const auto& step : steps) {
            if (step.first > t) break;
            value = step.second.at(wire);
        }
        return value;
    }
    // The step written exactly at t, or null.
    const std::map<std::string, char>* step_at(std::uint64_t t) const {
        // The pointer leads into `steps`, so it is good only while this Vcd lives and its steps
        // are not changed.
        for (const auto& step : steps) {
            if (step.first == t) return &step.second;
        }
        return nullptr;
    }
};

class VcdReader {
public:
    static Vcd parse(const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> words;
        // Extraction skips all white space, so line breaks carry no meaning and no word is empty;
        // the w[0] tests below depend on that.
        for (std::string w; in >> w;) words.push_back(w);

        Vcd vcd;
        std::map<std::string, std::string> names;  // identifier -> wire
        std::vector<std::string> scope;
        std::size_t i = 0;
        // Called with i on the keyword and leaves i just past its $end. The words between go into
        // `body`, or are dropped when it is null.
        const auto until_end = [&](std::vector<std::string>* body) {
            for (++i; i < words.size() && words[i] != "$end"; ++i) {
                if (body) body->push_back(words[i]);
            }
            if (i == words.size()) throw std::runtime_error("missing $end");
            ++i;
        };
        // Declarations.
        for (;;) {
            if (i >= words.size()) throw std::runtime_error("no $enddefinitions");
            // The reference stays on the keyword even after until_end has moved i, because `words`
            // no longer changes.
            const std::string& w = words[i];
            std::vector<std::string> body;
            if (w == "$enddefinitions") {
                until_end(nullptr);
                break;
            } else if (w == "$date" || w == "$version" || w == "$comment") {
                until_end(nullptr);
            } else if (w == "$timescale") {
                until_end(&body);
                // The words "1" and "us" are joined as "1 us", while "1us" is a single word and
                // stays as it is.
                for (const auto& b : body) vcd.timescale += (vcd.timescale.empty() ? "" : " ") + b;
            } else if (w == "$scope") {
                until_end(&body);
                if (body.size() != 2) throw std::runtime_error("bad $scope");
                scope.push_back(body[1]);
            } else if (w == "$upscope") {
                until_end(nullptr);
                if (scope.empty()) throw std::runtime_error("$upscope without $scope");
                scope.pop_back();
            } else if (w == "$var") {
                until_end(&body);
                // The four words are type, width, identifier and name, as in "wire 1 ! in0".
                if (body.size() != 4 || body[0] != "wire" || body[1] != "1") {
                    throw std::runtime_error("not a 1-bit wire: " + join(body));
                }
                std::string name;
                // Each open scope goes in front, outermost first: scope m261 and name in0 give
                // "m261.in0".
                for (const auto& s : scope) name += s + ".";
                name += body[3];
                if (names.count(body[2])) throw std::runtime_error("identifier used twice: " + body[2]);
                names[body[2]] = name;
                vcd.wires.push_back(name);
            } else {
                throw std::runtime_error("unexpected in the declarations: " + w);
            }
        }
        if (!scope.empty()) throw std::runtime_error("scope left open");

        // Value changes.
        std::map<std::string, char> values;
        // A wire keeps '?' until its first change; the check at the end of $dumpvars looks for
        // this mark.
        for (const auto& n : names) values[n.second] = '?';
        bool in_dumpvars = false;
        bool stamped = false;
        for (; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w[0] == '#') {
                const std::uint64_t t = std::stoull(w.substr(1));
                if (!vcd.steps.empty() && t <= vcd.steps.back().first) {
                    throw std::runtime_error("time stamp " + w + " does not increase");
                }
                // The step before is completed only now, when all its changes have been read. For
                // "#0 1! #10 0!", step 0 is first stored with '?', gets '1' here when #10 arrives,
                // and step 10 starts as a copy with '1'.
                if (stamped) vcd.steps.back().second = values;
                vcd.steps.push_back({t, values});
                stamped = true;
            } else if (w == "$dumpvars") {
                if (!stamped) throw std::runtime_error("$dumpvars before a time stamp");
                in_dumpvars = true;
            } else if (w == "$end") {
                if (!in_dumpvars) throw std::runtime_error("stray $end");
                in_dumpvars = false;
                for (const auto& v : values) {
                    if (v.second == '?') throw std::runtime_error("$dumpvars leaves out " + v.first);
                }
            } else if (w == "0" || w == "1" || w == "x" || w == "X" || w == "z") {
                throw std::runtime_error("a value without identifier");
            } else if (w[0] == '0' || w[0] == '1' || w[0] == 'x' || w[0] == 'X') {
                if (!stamped) throw std::runtime_error("a value before the first time stamp");
                // The first character is the value and the rest is the identifier, so "1!" sets
                // the wire of "!".
                const auto it = names.find(w.substr(1));
                if (it == names.end()) throw std::runtime_error("unknown identifier in " + w);
                values[it->second] = static_cast<char>(w[0] == 'X' ? 'x' : w[0]);
            } else {
                throw std::runtime_error("unexpected: " + w);
            }
        }
        if (in_dumpvars) throw std::runtime_error("$dumpvars not ended");
        // No later time stamp follows to complete the last step, so it gets its final values here.
        if (stamped) vcd.steps.back().second = values;
        return vcd;
    }

private:
    static std::string join(const std::vector<std::string>& words) {
        std::string out;
        for (const auto& w : words) out += w + " ";
        return out;
    }
};

}  // namespace kestrum::test

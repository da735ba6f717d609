// Fuzz target: kestrumctl's command line, in-process, against virtual modules.
//
// Input: the arguments (without the program's name), separated by 0 bytes. Whatever the
// line says, the run talks to the virtual modules of its --simulate list (one module 261
// without one), never to this machine's devices. Waits are capped so that no input can
// block: every timeout is cut to a few milliseconds, `monitor` always has one, and the
// run is interrupted, as by Ctrl+C, once it is past its time.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/product_id.h"
#include "sim/simulate_option.h"
#include "tests/tools/json_reader.h"
#include "tools/kestrumctl/kestrumctl.h"

using namespace kestrum;
using namespace kestrum::ctl;

namespace {

constexpr std::uint32_t kMaxWaitMs = 2;
constexpr auto kInterruptAfter = std::chrono::milliseconds(50);

std::vector<std::string> split_arguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string arg;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(arg);
    return args;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool is_call(Command c) {
    return c == Command::Search || c == Command::High || c == Command::Low || c == Command::Blink ||
           c == Command::Input || c == Command::Reset;
}

// Every line is one JSON object with the exit code the run returned (monitor's lines are
// events: no exit code; only its failure has one).
void check_json(const std::string& out, const Options& options, int exit) {
    for (const std::string& line : lines_of(out)) {
        test::Json object;
        try {
            object = test::JsonReader::parse(line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "not JSON (%s): %s\n", e.what(), line.c_str());
            CHECK(false);
        }
        CHECK(object.type == test::Json::Type::Object);
        if (options.command == Command::Monitor && object.has("event")) {
            CHECK(object.has("seq") && object.has("t_us") && object.has("utc"));
            const std::string& event = object["event"].text;
            // The header first; with --edges standard output has the edges alone.
            if (!options.edges) CHECK((event == "session") == (object["seq"].number == 0));
            if (event == "session") {
                CHECK(!options.edges);
                CHECK(object.has("modules") && object.has("tool") && object.has("initial_state"));
                continue;
            }
            CHECK(object.has("pid"));
            if (event == "input" || (event == "state" && object["known"].boolean)) {
                CHECK(!options.edges);
                CHECK(object.has("time") && object.has("line"));
            } else if (event == "state") {
                CHECK(!options.edges);
                CHECK(object.has("why"));
            } else if (event == "edge" || event == "edge_counts") {
                // monitor --edges: a watched line of a module, as the list writes its ID.
                CHECK(options.edges);
                const int input_line = static_cast<int>(object["line"].number);
                CHECK(input_line >= 0 && input_line <= 7 && ((options.lines >> input_line) & 1));
                CHECK(object["module"].text == product_label(static_cast<ProductId>(object["pid"].number)));
                if (event == "edge") {
                    const bool rising = object["edge"].text == "rising";
                    CHECK(rising || object["edge"].text == "falling");
                    CHECK(object["level"].number == (rising ? 1 : 0));
                    CHECK(options.edges & (rising ? 1u : 2u));
                } else {
                    CHECK(object.has("rising") && object.has("falling") && object.has("glitches"));
                }
            } else {
                CHECK(event == "disconnected" || event == "reconnected");
                CHECK(object.has("path"));
            }
        } else if (options.command == Command::Pattern && object.has("step")) {
            // One object per step played, each when it was due or later.
            CHECK(object["product_id"].text == product_label(options.product_id));
            CHECK(object["t_us"].number >= object["due_us"].number);
            CHECK(starts_with(object["function_call"].text, "usb_io_output("));
        } else {
            CHECK(object["exit_code"].number == exit);
        }
        if (is_call(options.command)) {
            // The ID as the list writes it, and as a number.
            CHECK(object["product_id"].text == product_label(options.product_id));
            CHECK(object["pid"].number == options.product_id);
        }
    }
}

void check_text(const std::string& out, const Options& options) {
    const std::vector<std::string> lines = lines_of(out);
    if (is_call(options.command)) {
        CHECK(lines.size() >= 2);
        CHECK(starts_with(lines[0], "Function Call : usb_"));
        CHECK(starts_with(lines[1], "Return Value : "));
    }
}

// The --simulate lists on the line, read by the parser itself.
void check_simulate_lists(const std::vector<std::string>& args) {
    const std::string option = "--simulate=";
    for (const std::string& arg : args) {
        if (!starts_with(arg, option) || arg.size() == option.size()) continue;
        std::vector<std::uint16_t> ids;
        std::string error;
        if (parse_simulate_list(arg.substr(option.size()), &ids, &error)) {
            CHECK(!ids.empty());
            CHECK(std::count(ids.begin(), ids.end(), 0) == 0);
            const auto items = static_cast<std::size_t>(std::count(arg.begin(), arg.end(), ',')) + 1;
            CHECK(ids.size() == items);
        } else {
            CHECK(ids.empty());
            CHECK(starts_with(error, "--simulate"));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = split_arguments(data, size);
    check_simulate_lists(args);

    Options options;
    std::string problem;
    const bool parsed = parse_arguments(args, &options, &problem);
    if (!parsed || options.command == Command::Help) {
        // No device is chosen on these paths: the whole program runs.
        std::ostringstream out, err;
        const int exit = run(args, out, err);
        if (parsed) {
            CHECK(exit == kExitOk);
            CHECK(out.str() == help_text(options.help_command) && err.str().empty());
        } else {
            CHECK(exit == kExitUsage);
            CHECK(!problem.empty());
            if (std::find(args.begin(), args.end(), "--json") == args.end()) {
                CHECK(out.str().empty());
            } else {
                // Under --json, one object with the error and the exit code.
                CHECK(lines_of(out.str()).size() == 1);
                const test::Json object = test::JsonReader::parse(out.str());
                CHECK(object["exit_code"].number == kExitUsage);
            }
            CHECK(err.str() == "kestrumctl: " + problem + "\nTry 'kestrumctl --help'.\n");
        }
        return 0;
    }
    CHECK(options.command != Command::None);
    if (!options.simulate) CHECK(options.simulated.empty());
    if (options.simulated.empty()) options.simulated.push_back(0x0261);

    // Nothing may block: short timeouts, and a deadline behind them.
    options.timeout_ms = std::min(options.timeout_ms, kMaxWaitMs);
    if (options.command == Command::Monitor) options.timeout_given = true;
    // A trace is written, but nowhere that lasts.
    if (!options.vcd_path.empty()) options.vcd_path = "/dev/null";
    const auto deadline = std::chrono::steady_clock::now() + kInterruptAfter;
    const auto interrupted = [deadline] { return std::chrono::steady_clock::now() >= deadline; };

    SimulatedBackend backend(options.simulated, /*real_pauses=*/false);
    backend.set_steps(options.simulated_inputs);
    std::ostringstream out, err;
    const int exit = execute(options, backend, out, err, interrupted);

    // Virtual modules never refuse for lack of permission.
    CHECK(exit == kExitOk || exit == kExitFailed || exit == kExitTimeout);
    CHECK((exit == kExitOk) == err.str().empty() || options.command == Command::Monitor);
    if (options.json) {
        check_json(out.str(), options, exit);
    } else {
        check_text(out.str(), options);
    }
    // The run closes whatever it opened.
    CHECK(backend.bench().open_handles() == 0);
    return 0;
}

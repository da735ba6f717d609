// kestrumctl: the command line (CLI11) and the help texts.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/edge_waits.h"
#include "kestrumctl.h"
#include "protocol/product_id.h"
#include "signal/edges.h"
#include "signal/steps.h"
#include "sim/simulate_option.h"

namespace kestrum::ctl {
namespace {

// One row of the command table. The same row drives three things: make_app turns it into a
// subcommand, check reads its operand count and names, and help_text builds the usage line from
// it. A command added to the table is therefore parsed and checked without touching the parser.
struct CommandInfo {
    const char* name;
    Command command;
    // Names of the operands in the order they are typed. Each name becomes a CLI11 positional and
    // also the key that operand_help looks up, so a new name needs its own line there or it gets
    // LOW's text.
    std::vector<const char*> operands;
    const char* summary;
};

// The table is built once, on the first call, and is never changed afterwards, so the references
// and the pointers that find_command hands out stay valid for the rest of the run.
const std::vector<CommandInfo>& commands() {
    static const std::vector<CommandInfo> table = {
        {"search", Command::Search, {"PID"}, "Find and open the module: usb_io_init."},
        {"high", Command::High, {"PID", "N"}, "Drive output N (1 to 4) high."},
        {"low", Command::Low, {"PID", "N"}, "Drive output N (1 to 4) low."},
        {"blink",
         Command::Blink,
         {"PID", "N", "HIGH", "LOW"},
         "Blink output N: high for HIGH, low for LOW tenths of a second, 1 to 15 each\n"
         "(blink byte HIGH*16+LOW), or in milliseconds, 100ms to 1500ms in steps of 100ms."},
        {"input",
         Command::Input,
         {"PID"},
         "Ask the module for its inputs and wait for its input report (reports of other\n"
         "modules are passed over)."},
        {"reset", Command::Reset, {"PID"}, "Set all four outputs low."},
        {"monitor",
         Command::Monitor,
         {},
         "Ask every module present for its inputs (its state at the start), then print every\n"
         "input report of every module as it arrives, with a time stamp, and every unplug\n"
         "and replug of a module, until interrupted. With --edges: the edges of the input\n"
         "lines instead of the reports, and each line's counts at the end."},
        {"list", Command::List, {}, "List the modules present: product ID, serial and device path."},
        {"pattern",
         Command::Pattern,
         {"PID", "N", "STEPS"},
         "Play a pattern on output N: STEPS is LEVEL@TIME,... (1@100ms,0@50ms,1@200ms), each\n"
         "level (1 high, 0 low) held for its time in milliseconds, one output report per step,\n"
         "timed by this computer. The output stays at the last step's level; interrupted\n"
         "(Ctrl+C), it is driven low."},
        {"wait",
         Command::Wait,
         {"PID"},
         "Wait until the module is present (with --serial: that unit), or with --gone until\n"
         "it is not; exit 4 when --timeout passes first."},
    };
    return table;
}

// Looks for an exact, case-sensitive match by walking the table, and returns null for any other
// word. parse_arguments uses that null to tell command words from the rest, and help_text to fall
// back to the general text.
const CommandInfo* find_command(const std::string& name) {
    for (const CommandInfo& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Shared by the general help and by the footer of each command that takes operands, so the rule
// about hexadecimal IDs is worded in one place.
const char* const kPidRule =
    "PID is a product ID in hexadecimal, written as the list writes it (261, 26A) or\n"
    "with 0x (0x261, 0x26a): 261 means 0x261, never decimal 261. Modules have the IDs\n"
    "0x261 to 0x26F and 0x281 to 0x28F.\n";

const char* const kInputTimeoutHelp = "wait at most MS milliseconds (500 or 500ms) for the report (default 1000)";
const char* const kMonitorTimeoutHelp = "stop after MS milliseconds (500 or 500ms)";
const char* const kCommonOptions =
    "Options of every command: --json, --simulate[=LIST], --simulate-inputs STEPS,\n"
    "--serial S, --path P, --version (kestrumctl --help).\n";
const char* const kCountHelp = "stop after N input reports (with --edges: N edges)";
const char* const kVcdHelp = "also record the run as a Value Change Dump (GTKWave, PulseView) in FILE";
const char* const kStepsHelp = "--simulate: the virtual modules change on their own: VALUE@DELAY,... (see --help)";

// What the command line holds before it is checked.
struct Raw {
    // make_app binds CLI11 options straight to these fields, so a Raw has to outlive the parser
    // made from it. Apart from the flags, values stay plain text until check reads them.
    bool json = false;
    std::string steps;
    // Options given before the command (or to a command they do not belong to) land in
    // the program's own copies; a command's own options in the command's.
    std::string timeout, count, vcd;
    // These two have no command copy: an option typed after the command falls through to the
    // program's own.
    std::string serial, path;
    // The copies that a command's own options write. Which copy counts is decided in check by
    // whether the option was given, not by whether its text is empty.
    std::string command_timeout, command_count, command_vcd;
    std::string edges, lines, debounce, repeat;
    std::string command_edges, command_lines, command_debounce, command_repeat;
    bool gone = false;
    bool no_initial_state = false, command_no_initial_state = false;
    // Four slots because the longest command, blink, has four operands. The parser holds
    // references to the elements, so the vector must not be resized after make_app, and a longer
    // operand list in the table needs more slots here.
    std::vector<std::string> operands = std::vector<std::string>(4);
};

// Whatever is not matched by name gets the last text, which is meant for LOW.
const char* operand_help(const std::string& operand) {
    if (operand == "PID") return "the module's product ID (261 or 0x261)";
    if (operand == "N") return "the output, 1 to 4";
    if (operand == "HIGH") return "time high, 1 to 15 tenths of a second (5), or 100ms to 1500ms";
    if (operand == "STEPS") return "LEVEL@TIME,...: 1 or 0, held TIME milliseconds (1@100ms,0@50ms)";
    return "time low, 1 to 15 tenths of a second (5), or 100ms to 1500ms";
}

// The parser. Built the same way for parsing and for each command's help.
std::unique_ptr<CLI::App> make_app(Raw* raw) {
    // Nothing is parsed here. Each option only remembers where in *raw its value goes, so the
    // caller keeps raw alive for as long as it uses the returned parser.
    auto app = std::make_unique<CLI::App>("Drives a USB I/O module (vendor 0x10F7) through the module interface.",
                                          "kestrumctl");
    app->set_help_flag("-h,--help", "print this help");
    // Without this, CLI11 would throw at the first unknown word. Instead the words are kept and
    // check collects them through remaining(). This and the fallthrough setting come before the
    // commands are added, because a new CLI11 subcommand copies them from its parent.
    app->allow_extras();  // unknown words are ours to explain
    app->fallthrough();   // options given after the command still count
    // Zero commands is accepted by the parser so that check can word the error for a missing
    // command itself. At most one means check never has to choose between two.
    app->require_subcommand(0, 1);
    app->add_flag("--json", raw->json, "print one JSON object per call (monitor: per event, JSON Lines)");
    app->add_option("--simulate-inputs", raw->steps, kStepsHelp)->type_name("STEPS");
    app->add_option("--serial", raw->serial, "the module with this serial string")->type_name("S");
    app->add_option("--path", raw->path, "the module at this interface path")->type_name("P");
    // Short options where gpiomon and its peers have the same option: -e (--edges), -n
    // (--count, gpiomon's --num-events); and -t for --timeout.
    app->add_option("-t,--timeout", raw->timeout)->group("");
    // An empty group hides an option from the help but still parses it. So "high 261 1 --count 5"
    // lands here, and check can answer that --count belongs to monitor instead of calling it
    // unknown.
    app->add_option("-n,--count", raw->count)->group("");
    app->add_option("--vcd", raw->vcd)->group("");
    app->add_option("-e,--edges", raw->edges)->group("");
    app->add_option("--lines", raw->lines)->group("");
    app->add_option("--debounce", raw->debounce)->group("");
    app->add_option("--repeat", raw->repeat)->group("");
    app->add_flag("--no-initial-state", raw->no_initial_state)->group("");

    // One subcommand per table row. Options that only some commands have are added by the tests on
    // c.command further down.
    for (const CommandInfo& c : commands()) {
        CLI::App* sub = app->add_subcommand(c.name, c.summary);
        for (std::size_t k = 0; k < c.operands.size(); ++k) {
            // All commands bind their k-th operand to the same slot, which works because only one
            // command can be parsed per run. The operands are not marked as required: check counts
            // them and names the full form in its message.
            sub->add_option(c.operands[k], raw->operands[k], operand_help(c.operands[k]))->type_name("");
        }
        // Commands without operands, such as list, skip the product ID rule in their footer.
        sub->footer(std::string(c.operands.empty() ? "" : kPidRule) + kCommonOptions);
        if (c.command == Command::Input) {
            sub->add_option("-t,--timeout", raw->command_timeout, kInputTimeoutHelp)->type_name("MS");
        }
        if (c.command == Command::Monitor) {
            sub->add_option("-t,--timeout", raw->command_timeout, kMonitorTimeoutHelp)->type_name("MS");
        }
        if (c.command == Command::Wait) {
            sub->add_option("-t,--timeout", raw->command_timeout,
                            "wait at most MS milliseconds, 500 or 500ms (default: no limit)")
                ->type_name("MS");
            // There is no program-level copy of this flag, so "input 261 --gone" leaves the word
            // among the extras and check reports an unknown option.
            sub->add_flag("--gone", raw->gone, "wait until the module is not present");
        }
        if (c.command == Command::Monitor) {
            sub->add_option("-n,--count", raw->command_count, kCountHelp)->type_name("N");
            sub->add_option("--vcd", raw->command_vcd, kVcdHelp)->type_name("FILE");
            sub->add_option("-e,--edges", raw->command_edges,
                            "rising, falling or both: one edge event per change of an input line instead\n"
                            "of the reports, and at the end each line's rising, falling and glitches")
                ->type_name("KIND");
            sub->add_option("--lines", raw->command_lines, "with --edges: only these input lines (0,3; 0 to 7)")
                ->type_name("LIST");
            sub->add_option("--debounce", raw->command_debounce,
                            "with --edges: a change must hold MS milliseconds (20 or 20ms) to count; a\n"
                            "shorter one is dropped and counted as a glitch (default 0)")
                ->type_name("MS");
            sub->add_flag("--no-initial-state", raw->command_no_initial_state,
                          "do not ask each module for its inputs, at the start or when it comes back "
                          "(its wires stay x until it reports)");
        }
        if (c.command == Command::Pattern) {
            sub->add_option("--repeat", raw->command_repeat, "play the steps N times (default 1)")->type_name("N");
        }
    }
    return app;
}

using signal::parse_decimal;

// --lines: input lines 0 to 7 separated by commas, each once, into a mask.
bool parse_lines(const std::string& text, std::uint8_t* mask, std::string* error) {
    *mask = 0;
    // Walks the text item by item from one comma to the next. An empty text or a trailing comma,
    // as in "0,", yields an empty item, which fails the length test and is refused.
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The last item has no comma after it and takes everything that remains.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.size() != 1 || item[0] < '0' || item[0] > '7') {
            *error = "--lines: '" + item + "' is not an input line: lines are 0 to 7 (--lines 0,3)";
            return false;
        }
        // Line n is bit n of the mask. For "0,3" the first item gives 1 and the second 8, so the
        // mask ends as 0x09.
        const auto bit = static_cast<std::uint8_t>(1u << (item[0] - '0'));
        if (*mask & bit) {
            *error = "--lines: line " + item + " is listed twice";
            return false;
        }
        *mask |= bit;
        // Success is reported only here, after the last item has passed. On a refusal the mask may
        // already hold the bits of earlier items.
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Accepts a decimal number from low to high, both included, and leaves *value untouched on
// refusal. The limits are compared as unsigned numbers, so neither may be negative.
bool parse_in_range(const std::string& text, int low, int high, int* value) {
    std::uint32_t v = 0;
    if (!parse_decimal(text, &v) || v < static_cast<std::uint32_t>(low) || v > static_cast<std::uint32_t>(high)) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// A blink phase: tenths of a second as the module counts them (1 to 15), or a time in
// milliseconds that is a whole number of tenths ("500ms").
bool parse_blink_phase(const std::string& text, int* tenths) {
    // Only a text longer than the suffix counts as milliseconds. A bare "ms" is sent to the plain
    // number branch, which deals with it as a number.
    const bool ms = text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0;
    if (!ms) return parse_in_range(text, 1, 15, tenths);
    std::uint32_t value = 0;
    // The module counts whole tenths, so a time between them is refused rather than rounded:
    // "500ms" gives 5 and "1500ms" gives 15, while "150ms" leaves a remainder of 50 and fails.
    if (!signal::parse_milliseconds(text, &value) || value % 100 != 0 || value < 100 || value > 1500) return false;
    *tenths = static_cast<int>(value / 100);
    return true;
}

// Decides whether a leftover word is reported as an unknown option. "-x" and "--jsn" are option
// words; "-3" has nothing but digits after the dash, and a single "-" is too short, so both are
// left to the operand checks.
bool is_option_word(const std::string& word) {
    // A negative number is an operand, and gets the operand's message.
    return word.size() > 1 && word[0] == '-' && word.find_first_not_of("0123456789", 1) != std::string::npos;
}

// CLI11's words for a value that is missing, in ours.
std::string usage_message(const CLI::ParseError& e) {
    // Recognises a missing value purely by the shape of the message: it starts with "--", has a
    // colon and ends in "missing". If CLI11 words it differently, the message simply passes
    // through unchanged.
    const std::string text = e.what();
    const std::size_t colon = text.find(':');
    // The length test comes before the last comparison because size() - 7 would wrap around on a
    // shorter message, and compare throws when its start lies past the end.
    if (colon != std::string::npos && text.compare(0, 2, "--") == 0 && text.size() > 7 &&
        text.compare(text.size() - 7, 7, "missing") == 0) {
        return text.substr(0, colon) + " needs a value";
    }
    return text;
}

// Checks what CLI11 collected and fills *options.
bool check(const Raw& raw, const CLI::App& app, Options* options, std::string* error) {
    // Leftover words sit in two places: those the program kept and those the command kept. They
    // are joined so that the checks below see all of them, the program's first.
    std::vector<std::string> extras = app.remaining();
    const CommandInfo* info = nullptr;
    for (const CLI::App* sub : app.get_subcommands()) {
        info = find_command(sub->get_name());
        for (const std::string& word : sub->remaining()) extras.push_back(word);
    }
    // Runs before the other checks on leftovers, so a mistyped option is named as such and not
    // taken for an unknown command or one argument too many.
    for (const std::string& word : extras) {
        if (is_option_word(word)) {
            *error = "unknown option '" + word + "'";
            return false;
        }
    }

    // Set ahead of the command and operand checks, so that when one of those returns false,
    // *options already says whether JSON was asked for.
    options->json = raw.json;

    // With no command recognised, the first leftover word is taken as the attempt at one: "serch
    // 261" is answered with unknown command 'serch'.
    if (info == nullptr) {
        *error = extras.empty() ? "no command given" : "unknown command '" + extras.front() + "'";
        return false;
    }
    // Counts the slots that hold text. An operand given as an empty string is therefore treated
    // like one that was left out.
    const std::size_t given = static_cast<std::size_t>(
        std::count_if(raw.operands.begin(), raw.operands.end(), [](const std::string& s) { return !s.empty(); }));
    // Spells the command with its operand names for the two messages below, for example "pattern
    // PID N STEPS".
    std::string form = info->name;
    for (const char* operand : info->operands) form += std::string(" ") + operand;
    if (given < info->operands.size()) {
        *error = "missing arguments: the command is '" + form + "'";
        return false;
    }
    // Option-like words were already refused above, so what is left here are plain words beyond
    // the command's operands.
    if (!extras.empty()) {
        *error = "too many arguments: the command is '" + form + "'";
        return false;
    }
    options->command = info->command;

    // From here the number of operands alone decides how they are read: the first is a PID, the
    // second an output, three in total means pattern and four means blink. A new command with
    // three or four operands of another kind would be misread unless these tests look at the
    // command too.
    const std::size_t count = info->operands.size();
    // Keeps the ID as it was typed, next to the parsed number, and does so before parsing so that
    // it is there even if the ID is refused.
    if (count >= 1) options->product_text = raw.operands[0];
    if (count >= 1 && !parse_product_id(raw.operands[0], &options->product_id)) {
        *error = not_a_product_id_text(raw.operands[0]);
        return false;
    }
    if (count >= 2 && !parse_in_range(raw.operands[1], 1, 4, &options->output)) {
        *error = "'" + raw.operands[1] + "' is not an output: outputs are 1 to 4";
        return false;
    }
    // The pattern parser fills in the error itself, so nothing is added here.
    if (count == 3 && !signal::parse_pattern(raw.operands[2], &options->pattern, error)) return false;
    if (count == 4) {
        const char* const range = "' is out of range: 1 to 15 tenths of a second, or 100ms to 1500ms in steps of 100ms";
        // Each phase is read on its own, so the two may use different units: HIGH as 5 and LOW as
        // 500ms both come out as 5 tenths.
        if (!parse_blink_phase(raw.operands[2], &options->high_tenths)) {
            *error = "high time '" + raw.operands[2] + range;
            return false;
        }
        if (!parse_blink_phase(raw.operands[3], &options->low_tenths)) {
            *error = "low time '" + raw.operands[3] + range;
            return false;
        }
    }

    // A non-null info means that a command was parsed, so the list has a first element.
    const CLI::App* sub = app.get_subcommands().front();
    // Fetches an option's text from the command's copy or the program's and returns whether it was
    // given at all. If both were given, the command's wins: "-t 100 input 261 -t 500" yields 500.
    // The result depends on the option's count, so an empty value still counts as given and
    // reaches its check.
    const auto value = [&](const char* name, const std::string& own, const std::string& general, std::string* text) {
        // Not every command has every option, and CLI11's get_option throws for an unknown name,
        // so the lookup that returns null comes first.
        const bool in_command = sub->get_option_no_throw(name) != nullptr && sub->get_option(name)->count() > 0;
        // This lookup does throw for an unknown name, so each name passed to the lambda must also
        // be declared on the program in make_app.
        const bool before = app.get_option(name)->count() > 0;
        *text = in_command ? own : general;
        return in_command || before;
    };
    std::string text;
    if (value("--timeout", raw.command_timeout, raw.timeout, &text)) {
        if (!signal::parse_milliseconds(text, &options->timeout_ms)) {
            *error = "--timeout: '" + text + "' is not a number of milliseconds (0 to 999999999; 500 or 500ms)";
            return false;
        }
        // Zero is a valid timeout, so the number alone cannot tell whether one was given. The flag
        // does, and the check at the end relies on it.
        options->timeout_given = true;
    }
    if (value("--count", raw.command_count, raw.count, &text)) {
        // Zero parses as a number but is refused, since stopping after no reports makes no sense
        // as a count.
        if (!parse_decimal(text, &options->count) || options->count == 0) {
            *error = "--count: '" + text + "' is not a number of input reports (1 to 999999999)";
            return false;
        }
        options->count_given = true;
    }
    for (const auto& [name, text_given, into] : {std::tuple{"--serial", &raw.serial, &options->serial},
                                                 std::tuple{"--path", &raw.path, &options->unit_path}}) {
        // The fields are also empty when the option was not given, so an explicit empty value is
        // refused rather than silently treated as no choice of unit.
        if (app.get_option(name)->count() > 0 && text_given->empty()) {
            *error = std::string(name) + ": the value is empty";
            return false;
        }
        *into = *text_given;
    }
    options->gone = raw.gone;
    const bool edges = value("--edges", raw.command_edges, raw.edges, &text);
    if (edges) {
        // A result of zero means that the word named no kind of edge.
        options->edges = signal::parse_edge_kinds(text.c_str());
        if (options->edges == 0) {
            *error = "--edges: '" + text + "' is not a kind of edge: rising, falling or both";
            return false;
        }
    }
    // This flag and the ones for the other options are kept until all values are read; whether an
    // option suits the command is checked last. So "high 261 1 --count 0" complains about the
    // number, not about the command.
    const bool lines = value("--lines", raw.command_lines, raw.lines, &text);
    if (lines && !parse_lines(text, &options->lines, error)) return false;
    const bool debounce = value("--debounce", raw.command_debounce, raw.debounce, &text);
    // One limit for every front end: the engine's.
    if (debounce &&
        (!signal::parse_milliseconds(text, &options->debounce_ms) ||
         options->debounce_ms > host::EdgeWaits::kMaxDebounceMs)) {
        *error = "--debounce: '" + text + "' is not a number of milliseconds (0 to " +
                 std::to_string(host::EdgeWaits::kMaxDebounceMs) + ")";
        return false;
    }
    const bool repeat = value("--repeat", raw.command_repeat, raw.repeat, &text);
    if (repeat && (!parse_decimal(text, &options->repeat) || options->repeat == 0)) {
        *error = "--repeat: '" + text + "' is not a number of rounds (1 to 999999999)";
        return false;
    }
    // Writes straight into the options. When --vcd was not given the path ends up empty, which is
    // why the emptiness test also asks whether it was.
    const bool vcd = value("--vcd", raw.command_vcd, raw.vcd, &options->vcd_path);
    if (vcd && options->vcd_path.empty()) {
        *error = "--vcd: the file name is empty";
        return false;
    }
    // Depends on parse_arguments having handled --simulate before calling check: both the flag and
    // the list of virtual modules must already be in *options.
    if (app.get_option("--simulate-inputs")->count() > 0) {
        if (!options->simulate) {
            *error = "--simulate-inputs belongs to --simulate";
            return false;
        }
        if (!parse_input_steps(raw.steps, &options->simulated_inputs, error)) return false;
        for (const InputStep& step : options->simulated_inputs) {
            const auto& ids = options->simulated;
            // A step that names a module must name one of the simulated ones; product ID 0 marks a
            // step without a name. With only 0x261 simulated, "26A:5@100" is refused.
            if (step.product_id != 0 && std::find(ids.begin(), ids.end(), step.product_id) == ids.end()) {
                *error = "--simulate-inputs: module " + product_hex(step.product_id) + " is not simulated";
                return false;
            }
            // A step without a name goes to the first virtual module, so the list must hold at
            // least one.
            if (step.product_id == 0 && ids.empty()) {
                *error = "--simulate-inputs: no module is simulated";
                return false;
            }
        }
    }

    // The values are all valid by now. What follows only checks that each option belongs to the
    // command it was given with.
    const bool monitor = options->command == Command::Monitor;
    if (options->count_given && !monitor) {
        *error = "--count belongs to monitor";
        return false;
    }
    if (vcd && !monitor) {
        *error = "--vcd belongs to monitor";
        return false;
    }
    if (edges && !monitor) {
        *error = "--edges belongs to monitor";
        return false;
    }
    // Asking for edges is enough here: --edges was tied to monitor just above, so these two are
    // confined to monitor as well.
    for (const auto& [asked, name] : {std::pair{lines, "--lines"}, std::pair{debounce, "--debounce"}}) {
        if (asked && !edges) {
            *error = std::string(name) + " belongs to monitor --edges";
            return false;
        }
    }
    if (repeat && options->command != Command::Pattern) {
        *error = "--repeat belongs to pattern";
        return false;
    }
    // Either copy of the flag counts. The setting is only ever switched off here; without the
    // flag, the default in Options stands.
    if (raw.no_initial_state || raw.command_no_initial_state) {
        if (!monitor) {
            *error = "--no-initial-state belongs to monitor";
            return false;
        }
        options->initial_state = false;
    }
    if (options->timeout_given && options->command != Command::Input && options->command != Command::Wait && !monitor) {
        *error = "--timeout belongs to input, monitor and wait";
        return false;
    }
    return true;
}

}  // namespace

// Works in a fixed order: help, version, the check on --vcd, the removal of --simulate, the CLI11
// parse, then check. *options is reset first, so nothing from an earlier call survives. A false
// return comes with the reason in *error.
bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* error) {
    *options = Options{};
    // Help wins over everything else: the command's own help when a command is named.
    for (const std::string& arg : args) {
        // Looks at the raw words before any parsing, so help is shown even if the rest of the line
        // is wrong, and even where the word stands as another option's value.
        if (arg == "-h" || arg == "--help") {
            options->command = Command::Help;
            for (const std::string& word : args) {
                // The first word that equals a command name decides, wherever it stands: "high 261
                // --help" selects the help of high. With no such word, help_command keeps its
                // default.
                if (find_command(word) != nullptr) {
                    options->help_command = word;
                    break;
                }
            }
            return true;
        }
    }
    // Then the version, whatever else is given.
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        options->command = Command::Version;
        return true;
    }

    // The parser would take the word after --vcd as the file name even when it is an option
    // (--vcd --json): such a name is written --vcd=NAME.
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "--vcd" && args[k + 1].size() > 0 && args[k + 1][0] == '-') {
            *error = "--vcd needs a file name, not '" + args[k + 1] +
                     "' (for a file of that name write --vcd=" + args[k + 1] + ")";
            return false;
        }
    }

    // --simulate[=LIST] is read as Kestrum.exe reads it; the rest goes to the parser.
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        // There are three outcomes: a malformed list ends the parse, a valid --simulate is
        // consumed here, and any other word is passed on. The parser does not know --simulate, so
        // leaving it in would make it an unknown option.
        const SimulateArgument simulate = parse_simulate_argument(arg, &options->simulated, error);
        if (simulate == SimulateArgument::Refused) return false;
        if (simulate == SimulateArgument::Accepted) {
            options->simulate = true;
        } else {
            rest.push_back(arg);
        }
    }

    // Declared before the parser so that it is destroyed after it, since the parser's options
    // refer to its fields.
    Raw raw;
    const std::unique_ptr<CLI::App> app = make_app(&raw);
    try {
        std::vector<std::string> reversed(rest.rbegin(), rest.rend());  // CLI11 takes them last first
        app->parse(reversed);
    } catch (const CLI::ParseError& e) {
        *error = usage_message(e);
        return false;
    }
    // The parser only sorted words into fields. The ranges, and which option goes with which
    // command, are settled in this last step.
    return check(raw, *app, options, error);
}

// Splits a list of timed steps such as "26A:0x05@100ms,unplug@50". The shared reader separates the
// items and their delays, and the function passed to it interprets each item. On failure the list
// comes back empty.
bool parse_input_steps(const std::string& text, std::vector<InputStep>* steps, std::string* error) {
    steps->clear();
    const signal::TimedStepGrammar grammar{
        "--simulate-inputs: ", "a step is VALUE@DELAY (0x05@100ms), unplug@DELAY or plug@DELAY",
        "the delay is a number of milliseconds"};
    const bool ok = signal::read_timed_steps(
        text, grammar,
        [&](std::string what, std::uint32_t ms, std::string* why) {
            InputStep step;
            step.delay_ms = ms;
            // The product ID before the colon is optional. In "26A:0x05" the ID is 0x26A and
            // "0x05" goes on to be read as the action or value; without a colon the step keeps its
            // default ID.
            const std::size_t colon = what.find(':');
            if (colon != std::string::npos) {
                std::uint32_t id = 0;
                if (!parse_product_id(what.substr(0, colon), &id)) {
                    *why = "'" + what.substr(0, colon) + "' is not a product ID";
                    return false;
                }
                step.product_id = static_cast<std::uint16_t>(id);
                what = what.substr(colon + 1);
            }
            if (what == "unplug") {
                step.action = InputStep::Action::Unplug;
            } else if (what == "plug") {
                step.action = InputStep::Action::Plug;
            } else {
                std::uint32_t value = 0;
                // At most four characters means one or two hex digits, so the value cannot exceed
                // 0xFF and needs no range check. "0x" alone and "0x123" do not qualify and fall to
                // the decimal branch.
                const bool hex = what.size() > 2 && what[0] == '0' && (what[1] == 'x' || what[1] == 'X') &&
                                 what.size() <= 4 &&
                                 what.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
                if (hex) {
                    // Starts after the prefix. The characters were checked above, so strtoul
                    // cannot stop early.
                    value = static_cast<std::uint32_t>(std::strtoul(what.c_str() + 2, nullptr, 16));
                } else if (!parse_decimal(what, &value) || value > 255) {
                    *why = "the input lines are a byte: 0 to 255 or 0x00 to 0xFF";
                    return false;
                }
                // Both branches have limited the value to 255, so the narrowing loses nothing.
                step.lines = static_cast<std::uint8_t>(value);
            }
            steps->push_back(step);
            return true;
        },
        error);
    // Steps before the faulty one were already added, so they are removed to keep a caller from
    // using half a list.
    if (!ok) steps->clear();
    return ok;
}

// Returns the command's own help for a known name, and the general text for an empty or unknown
// one.
std::string help_text(const std::string& command) {
    if (!command.empty() && find_command(command) != nullptr) {
        // The parser needs somewhere to bind its options, but nothing is parsed here, so these
        // values are never read.
        Raw raw;
        const std::unique_ptr<CLI::App> app = make_app(&raw);
        // CLI11 throws when asked for a subcommand it does not have. The test above rules that
        // out, because the subcommands are made from the same table that find_command searches.
        std::string text = app->get_subcommand(command)->help();
        // The usage line as the program is called, operands required.
        const std::size_t usage = text.find("Usage: ");
        // If "Usage: " was not found, this search starts past the end and finds nothing either, so
        // both results can be tested together below.
        const std::size_t end = text.find('\n', usage);
        if (usage != std::string::npos && end != std::string::npos) {
            // For high the line becomes "Usage: kestrumctl high [OPTIONS] PID N".
            std::string line = "Usage: kestrumctl " + command + " [OPTIONS]";
            for (const char* operand : find_command(command)->operands) line += std::string(" ") + operand;
            // Replaces up to the line end but not the newline itself, so the rest of CLI11's
            // layout stays in place.
            text.replace(usage, end - usage, line);
        }
        return text;
    }
    // This text is written by hand, apart from the PID rule. A new command or option, or a changed
    // limit such as the largest debounce time, has to be entered here as well, because nothing
    // ties it to the table or the checks.
    return "Usage: kestrumctl [OPTIONS] COMMAND [ARGUMENTS]\n"
           "\n"
           "Drives a USB I/O module (vendor 0x10F7) through the module interface, one call per\n"
           "command, and prints the call and what it returned:\n"
           "  Function Call : usb_io_output(0x261,0,1,0,0,0);\n"
           "  Return Value : True\n"
           "\n"
           "Commands (kestrumctl COMMAND --help: the command's own help):\n"
           "  search PID              find and open the module: usb_io_init\n"
           "  high PID N              drive output N (1 to 4) high\n"
           "  low PID N               drive output N (1 to 4) low\n"
           "  blink PID N HIGH LOW    blink output N: high for HIGH, low for LOW tenths of a\n"
           "                          second, 1 to 15 each (blink byte HIGH*16+LOW), or in\n"
           "                          milliseconds: 100ms to 1500ms in steps of 100ms\n"
           "  input PID               ask the module for its inputs and wait for its input\n"
           "                          report (reports of other modules are passed over)\n"
           "  reset PID               set all four outputs low\n"
           "  monitor                 ask every module present for its inputs, then print\n"
           "                          every input report of every module as it arrives, with\n"
           "                          a timestamp, and every unplug and replug, until\n"
           "                          interrupted; with --edges, the edges of the input lines\n"
           "  pattern PID N STEPS     play LEVEL@TIME,... on output N (1@100ms,0@50ms,1@200ms):\n"
           "                          each level (1 or 0) held TIME milliseconds, one output\n"
           "                          report per step; the output keeps the last step's level,\n"
           "                          and is driven low when interrupted\n"
           "  list                    list the modules present: product ID, serial and device\n"
           "                          path\n"
           "  wait PID                wait until the module is present (--gone: until it is\n"
           "                          not); exit 4 when --timeout passes first\n"
           "\n" +
           std::string(kPidRule) +
           "\n"
           "Times are in milliseconds, written 500 or 500ms (blink's HIGH and LOW: tenths of\n"
           "a second, 1 to 15, or 100ms to 1500ms).\n"
           "\n"
           "Options:\n"
           "  --json             print one JSON object per call (monitor: one per event, JSON\n"
           "                     Lines); every failure prints one object with \"error\" and\n"
           "                     \"exit_code\"\n"
           "  -t, --timeout MS   input: wait at most MS milliseconds for the report (default\n"
           "                     1000; 0: take only what has arrived already); monitor:\n"
           "                     stop after MS milliseconds; wait: give up after MS\n"
           "                     milliseconds\n"
           "  -n, --count N      monitor: stop after N input reports (with --edges: N edges)\n"
           "  -e, --edges KIND   monitor: one edge event per change of an input line instead of\n"
           "                     the reports (KIND: rising, falling or both), and at the end\n"
           "                     a summary per line: rising, falling, glitches\n"
           "  --lines LIST       monitor --edges: only these input lines (0,3; 0 to 7)\n"
           "  --debounce MS      monitor --edges: a change must hold MS milliseconds to count;\n"
           "                     a shorter one is dropped and counted as a glitch (default 0,\n"
           "                     at most 3600000: an hour)\n"
           "  --repeat N         pattern: play the steps N times (default 1)\n"
           "  --gone             wait: until the module is not present\n"
           "  --vcd FILE         monitor: also record the run as a Value Change Dump in FILE\n"
           "                     (a FILE that begins with '-' is written --vcd=FILE); its\n"
           "                     header names each module's product ID and serial\n"
           "  --no-initial-state monitor: do not ask the modules for their inputs at the\n"
           "                     start (unknown until each reports: x in the VCD)\n"
           "  --serial S         the module whose serial string is S, where several share\n"
           "                     its product ID (list shows the serials)\n"
           "  --path P           the module at interface path P, likewise\n"
           "  --simulate[=LIST]  use virtual modules instead of devices; LIST is a comma-\n"
           "                     separated list of PIDs (default 261)\n"
           "  --simulate-inputs STEPS\n"
           "                     the virtual modules change on their own, once the command\n"
           "                     listens: STEPS is a comma-separated list of VALUE@DELAY (the\n"
           "                     eight input lines, 0x05 or 5), unplug@DELAY or plug@DELAY,\n"
           "                     each optionally PID: first (default: the first module), with\n"
           "                     DELAY in milliseconds after the step before (100 or 100ms)\n"
           "  --version          print the program's name and version, and exit\n"
           "  -h, --help         print this help\n"
           "\n"
           "Exit status:\n"
           "  0  success\n"
           "  1  the call returned false or found nothing (False, Device not found,\n"
           "     Access denide: a product ID outside the valid ranges; list: no module);\n"
           "     monitor: the trace file could not be written; any command: what it\n"
           "     prints could not be written to standard output (a full disk, a closed pipe)\n"
           "  2  bad usage\n"
           "  3  no permission to open a module's device\n"
           "  4  no input report in time, or interrupted before it came (input; monitor\n"
           "     with --count: \"only k of N\"); wait: the module did not come or go in time;\n"
           "     pattern: interrupted (the output driven low)\n"
           "\n"
           "On Linux, modules are hidraw devices; contrib/60-kestrum.rules gives the logged-in\n"
           "user access to them (see the README).\n";
}

// KESTRUMCTL_VERSION has to expand to text that can be appended to a std::string. If the build
// does not define it, this does not compile.
std::string version_text() {
    // The project's version (project() in CMakeLists.txt), given by the build.
    return std::string("kestrumctl ") + KESTRUMCTL_VERSION + "\n";
}

}  // namespace kestrum::ctl

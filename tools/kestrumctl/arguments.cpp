// kestrumctl: the command line and the help text.
#include <cstdlib>

#include "kestrumctl.h"
#include "sim/simulate_option.h"

namespace kestrum::ctl {
namespace {

struct CommandInfo {
    const char* name;
    Command command;
    const char* operands;  // for messages
    std::size_t count;     // operands required
};

constexpr CommandInfo kCommands[] = {
    {"search", Command::Search, "PID", 1},
    {"high", Command::High, "PID N", 2},
    {"low", Command::Low, "PID N", 2},
    {"blink", Command::Blink, "PID N HIGH LOW", 4},
    {"input", Command::Input, "PID", 1},
    {"reset", Command::Reset, "PID", 1},
    {"monitor", Command::Monitor, "", 0},
    {"list", Command::List, "", 0},
};

// A decimal number of at most nine digits, nothing else.
bool parse_decimal(const std::string& text, std::uint32_t* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool parse_in_range(const std::string& text, int low, int high, int* value) {
    std::uint32_t v = 0;
    if (!parse_decimal(text, &v) || v < static_cast<std::uint32_t>(low) || v > static_cast<std::uint32_t>(high)) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// "--name=value" or "--name" followed by the value in the next argument.
bool option_value(const std::vector<std::string>& args, std::size_t* i, const std::string& name, std::string* value,
                  std::string* error) {
    const std::string& arg = args[*i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        *value = arg.substr(name.size() + 1);
        return true;
    }
    if (*i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
    }
    *value = args[++*i];
    return true;
}

bool is_option(const std::string& arg, const std::string& name) {
    return arg == name || (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=');
}

}  // namespace

bool parse_product_id(const std::string& text, ProductId* product_id) {
    // Written as the --simulate list writes its product IDs.
    return parse_listed_product_id(text, product_id);
}

bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* error) {
    *options = Options{};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        const SimulateArgument simulate = parse_simulate_argument(arg, &options->simulated, error);
        if (simulate == SimulateArgument::Refused) return false;
        if (arg == "-h" || arg == "--help") {
            options->command = Command::Help;
            return true;
        } else if (arg == "--json") {
            options->json = true;
        } else if (simulate == SimulateArgument::Accepted) {
            options->simulate = true;
        } else if (is_option(arg, "--timeout")) {
            if (!option_value(args, &i, "--timeout", &value, error)) return false;
            if (!parse_decimal(value, &options->timeout_ms)) {
                *error = "--timeout: '" + value + "' is not a number of milliseconds";
                return false;
            }
            options->timeout_given = true;
        } else if (is_option(arg, "--count")) {
            if (!option_value(args, &i, "--count", &value, error)) return false;
            if (!parse_decimal(value, &options->count) || options->count == 0) {
                *error = "--count: '" + value + "' is not a number of input reports (1 or more)";
                return false;
            }
            options->count_given = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) != std::string::npos) {
            // (A negative number is an operand, and gets the operand's message.)
            *error = "unknown option '" + arg + "'";
            return false;
        } else {
            words.push_back(arg);
        }
    }

    if (words.empty()) {
        *error = "no command given";
        return false;
    }
    const CommandInfo* info = nullptr;
    for (const CommandInfo& c : kCommands) {
        if (words[0] == c.name) info = &c;
    }
    if (info == nullptr) {
        *error = "unknown command '" + words[0] + "'";
        return false;
    }
    const std::string form = std::string(info->name) + (info->count ? " " : "") + info->operands;
    if (words.size() - 1 != info->count) {
        *error = (words.size() - 1 < info->count ? "missing arguments: " : "too many arguments: ") +
                 std::string("the command is '") + form + "'";
        return false;
    }
    options->command = info->command;

    if (info->count >= 1 && !parse_product_id(words[1], &options->product_id)) {
        *error = "'" + words[1] + "' is not a product ID: write it as the list does (261) or in hexadecimal (0x261)";
        return false;
    }
    if (info->count >= 2 && !parse_in_range(words[2], 1, 4, &options->output)) {
        *error = "'" + words[2] + "' is not an output: outputs are 1 to 4";
        return false;
    }
    if (info->count == 4) {
        if (!parse_in_range(words[3], 1, 15, &options->high_tenths)) {
            *error = "high time '" + words[3] + "' is out of range: 1 to 15 tenths of a second";
            return false;
        }
        if (!parse_in_range(words[4], 1, 15, &options->low_tenths)) {
            *error = "low time '" + words[4] + "' is out of range: 1 to 15 tenths of a second";
            return false;
        }
    }
    if (options->count_given && options->command != Command::Monitor) {
        *error = "--count belongs to monitor";
        return false;
    }
    if (options->timeout_given && options->command != Command::Input && options->command != Command::Monitor) {
        *error = "--timeout belongs to input and monitor";
        return false;
    }
    return true;
}

std::string help_text() {
    return
        "Usage: kestrumctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "\n"
        "Drives a USB I/O module (vendor 0x10F7) through the module interface, one call per\n"
        "command, and prints the call and what it returned:\n"
        "  Function Call : usb_io_output(0x261,0,1,0,0,0);\n"
        "  Return Value : True\n"
        "\n"
        "Commands:\n"
        "  search PID              find and open the module: usb_io_init\n"
        "  high PID N              drive output N (1 to 4) high\n"
        "  low PID N               drive output N (1 to 4) low\n"
        "  blink PID N HIGH LOW    blink output N: high for HIGH, low for LOW tenths of a\n"
        "                          second, 1 to 15 each (blink byte HIGH*16+LOW)\n"
        "  input PID               ask the module for its inputs and wait for its input\n"
        "                          report (reports of other modules are passed over)\n"
        "  reset PID               set all four outputs low\n"
        "  monitor                 print every input report of every module as it arrives,\n"
        "                          with a timestamp, until interrupted\n"
        "  list                    list the modules present: product ID and device path\n"
        "\n"
        "PID is a product ID, written as the dialog's list writes it, three decimal digits\n"
        "read as hexadecimal digits (261 means 0x261, 289 means 0x289), or in hexadecimal\n"
        "with 0x (0x261, 0x26A). Modules have the IDs 0x261 to 0x26F and 0x281 to 0x28F.\n"
        "\n"
        "Options:\n"
        "  --json             print one JSON object per call (monitor: per input report)\n"
        "  --timeout MS       input: wait at most MS milliseconds for the report (default\n"
        "                     1000; 0: take only what has arrived already); monitor:\n"
        "                     stop after MS milliseconds\n"
        "  --count N          monitor: stop after N input reports\n"
        "  --simulate[=LIST]  use virtual modules instead of devices; LIST is a comma-\n"
        "                     separated list of PIDs (default 261), at most 256, none\n"
        "                     twice\n"
        "  -h, --help         print this help\n"
        "\n"
        "Exit status:\n"
        "  0  success\n"
        "  1  the call returned false or found nothing (False, Device not found,\n"
        "     Access denide: a product ID outside the valid ranges; list: no module)\n"
        "  2  bad usage\n"
        "  3  no permission to open a module's device\n"
        "  4  no input report in time, or interrupted before it came (input; monitor\n"
        "     with --count: \"only k of N\")\n"
        "\n"
        "On Linux, modules are hidraw devices; contrib/60-kestrum.rules gives the logged-in\n"
        "user access to them (see the README).\n";
}

}  // namespace kestrum::ctl

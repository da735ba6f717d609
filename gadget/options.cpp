/*
 * Turns the argument list into one Options value and builds the texts derived from it: a module's
 * product and serial strings, and the help. parse_options walks the arguments once, checking
 * values as they come, and then checks the rules that span several options, such as the chip and
 * its lines going together. The helpers in the unnamed namespace read the GPIO line list for it.
 * Nothing here touches a device or a file, so a UDC or chip that does not exist is found out
 * later, by the server.
 */
#include "options.h"

#include <cstdio>
#include <string>
#include <set>

#include "protocol/product_id.h"

namespace kestrum::gadget {
namespace {

// Reads one entry of a line list: '-' becomes kNoGpioLine, which keeps its place in the list so
// that the entries after it still belong to the right output or input.
bool parse_offset(const std::string& text, int* value) {
    if (text == "-") {
        *value = kNoGpioLine;
        return true;
    }
    // At most four digits get through, so the largest offset is 9999 and std::stoi can neither
    // overflow nor throw. A sign fails the digit test, so "-1" cannot pass for kNoGpioLine.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoi(text);
    return true;
}

// Splits at the commas and appends one offset per piece: in "17,27" the first comma is at 2, so
// "17" is read and the next piece starts at 3. An empty text is a valid empty list, but an empty
// piece is not, so "17," and "17,,22" fail. On false, `offsets` may hold the entries read before
// the bad one.
bool parse_offsets(const std::string& text, std::size_t most, std::vector<int>* offsets) {
    offsets->clear();
    if (text.empty()) return true;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = text.find(',', at);
        int value = 0;
        if (!parse_offset(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), &value)) {
            return false;
        }
        offsets->push_back(value);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return offsets->size() <= most;
}

// "17,27,22,23:5,6,13,19": up to four output lines, then up to eight input lines.
bool parse_gpio_lines(const std::string& text, Options* options) {
    // With no colon, substr(0, npos) takes the whole text as outputs and the inputs stay empty. A
    // second colon lands in the input part and fails there as a non-digit.
    const std::size_t colon = text.find(':');
    const std::string outputs = text.substr(0, colon);
    const std::string inputs = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    if (!parse_offsets(outputs, 4, &options->gpio_outputs)) return false;
    if (!parse_offsets(inputs, 8, &options->gpio_inputs)) return false;
    // One set serves both lists, so a line can be neither repeated within a list nor used as
    // output and input at once: "17:17" fails. '-' may repeat, as it names no line.
    std::set<int> seen;
    for (const auto* list : {&options->gpio_outputs, &options->gpio_inputs}) {
        for (int line : *list) {
            if (line != kNoGpioLine && !seen.insert(line).second) return false;  // a line used twice
        }
    }
    // Either side may be left out (":5" is one input and no outputs), but ":" and the empty text
    // are refused. parse_options relies on that: once --gpio-lines has been accepted, its text is
    // not empty.
    return !options->gpio_outputs.empty() || !options->gpio_inputs.empty();
}

}  // namespace

// Starts from the defaults, so nothing from an earlier call remains. The first error met ends the
// reading and leaves `options` partly filled: use it only after true.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error) {
    *options = Options{};
    std::string gpio_lines;
    std::vector<std::uint16_t> products;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string* out) {
            // Advances the loop's own index, so the value is not read again as an option. Whatever
            // comes next is taken, even with a leading dash: "--log --version" logs to a file
            // named "--version".
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value (see --help)";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string text;
        // Returns at once, before the checks at the end, so help and version need no product ID
        // and what follows them is not looked at. An error in an argument before them still wins.
        if (arg == "-h" || arg == "--help") {
            options->help = true;
            return true;
        } else if (arg == "--version") {
            options->version = true;
            return true;
        } else if (arg == "--udc") {
            if (!value(&text)) return false;
            if (text.empty() || text.find('/') != std::string::npos) {
                *error = "'" + text + "' is not a UDC name: give one of those in /sys/class/udc (dummy_udc.0)";
                return false;
            }
            // Repeated --udc options add up, and their order matters: the first name goes to the
            // first product ID, wherever the two stand among the arguments.
            options->udcs.push_back(text);
        } else if (arg == "--wire") {
            if (!value(&text)) return false;
            if (text != "loopback" && text != "none") {
                *error = "--wire is 'loopback' (output N drives input line N-1) or 'none', not '" + text + "'";
                return false;
            }
            options->loopback = text == "loopback";
        } else if (arg == "--control") {
            if (!value(&options->control_path)) return false;
        } else if (arg == "--no-stdin") {
            options->stdin_control = false;
        } else if (arg == "--log") {
            if (!value(&options->log_path)) return false;
        } else if (arg == "--configfs") {
            if (!value(&options->configfs)) return false;
        } else if (arg == "--manufacturer") {
            if (!value(&options->manufacturer)) return false;
        } else if (arg == "--product") {
            if (!value(&options->product_name)) return false;
        } else if (arg == "--serial") {
            if (!value(&options->serial)) return false;
            if (options->serial.size() > kMaxSerialLength) {
                *error = "--serial is at most " + std::to_string(kMaxSerialLength) +
                         " characters (the host keeps no more, and could not pick the module by it): '" +
                         options->serial + "' has " + std::to_string(options->serial.size());
                return false;
            }
        } else if (arg == "--gpio-chip") {
            if (!value(&options->gpio_chip)) return false;
        } else if (arg == "--gpio-lines") {
            if (!value(&gpio_lines)) return false;
            if (!parse_gpio_lines(gpio_lines, options)) {
                *error = "'" + gpio_lines +
                         "' is not a list of lines: write up to four output lines, a colon and up to eight input "
                         "lines, each a line offset or '-' (17,27,22,23:5,6,13,19)";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option '" + arg + "' (see --help)";
            return false;
        } else {
            ProductId id = 0;
            if (!parse_module_id(arg, &id, error)) return false;
            products.push_back(static_cast<std::uint16_t>(id));
        }
    }
    if (products.empty()) {
        *error = "give the product ID of the module to be, as the list writes it (261) or in hexadecimal (0x261)";
        return false;
    }
    if (!check_product_list(products, error)) return false;
    // pick_udcs in the server starts from this list and only adds to it, so it must not be longer
    // than the list of modules.
    if (options->udcs.size() > products.size()) {
        *error = "more --udc than modules: each module takes one UDC";
        return false;
    }
    // True when exactly one of the two is empty. An empty --gpio-chip value counts as not given,
    // and the server likewise opens GPIO only when the chip's name is not empty.
    if (gpio_lines.empty() != options->gpio_chip.empty()) {
        *error = "--gpio-chip and --gpio-lines go together (--gpio-chip gpiochip0 --gpio-lines 17,27,22,23:5,6)";
        return false;
    }
    // serial_string would hand the same text to every module, and the host could not tell them
    // apart by it.
    if (!options->serial.empty() && products.size() > 1) {
        *error = "--serial names one module's serial: give one product ID with it";
        return false;
    }
    options->products.assign(products.begin(), products.end());
    return true;
}

// A name given with --product goes to every module unchanged. Otherwise the ID is written as four
// upper-case hex digits, zero-padded: 0x261 gives "USB IO Module 0261".
std::string product_string(const Options& options, ProductId product_id) {
    if (!options.product_name.empty()) return options.product_name;
    char text[32];
    std::snprintf(text, sizeof text, "USB IO Module %04X", product_id);
    return text;
}

// The default carries the product ID, so modules with different IDs get different serials: 0x261
// gives "G0261A", 0x281 gives "G0281A".
std::string serial_string(const Options& options, ProductId product_id) {
    if (!options.serial.empty()) return options.serial;
    char text[16];
    std::snprintf(text, sizeof text, "G%04XA", product_id);
    return text;
}

// The defaults and limits in this text are written by hand, not taken from the constants: a change
// to kMaxSerialLength, to a default in Options or to the offsets parse_gpio_lines accepts has to
// be made here too.
std::string help_text() {
    return R"(Usage: kestrum-gadget [OPTIONS] PRODUCT_ID [PRODUCT_ID ...]

Makes this Linux machine a USB I/O module (vendor 0x10F7) on a USB device controller (UDC):
a board on a cable to a PC, or dummy_hcd in tests. One module per product ID (261, 0x281,
...), each a configfs HID gadget bound to a UDC of its own. It serves /dev/hidgN as the
module does: decodes each output report, drives the four outputs (blinking too), answers
input requests and sends an input report when its input lines change. Needs root.

Options:
  --udc NAME            the UDC of the next module (default: the first free, by name)
  --wire loopback|none  loopback: output N drives input line N-1
  --control PATH        also read control lines from a Unix socket at PATH
  --no-stdin            do not read control lines from standard input
  --log FILE            JSON Lines of every report received and sent, and every event
  --manufacturer TEXT   the manufacturer string (Kestrum)
  --product TEXT        the product string (USB IO Module 0261)
  --serial TEXT         the serial string, one module only, up to 63 characters (G0261A)
  --gpio-chip CHIP      drive and read real lines on CHIP (gpiochip0) for the first module
  --gpio-lines OUT:IN   up to four output lines (outputs 1..4), a colon, up to eight input
                        lines (lines 0..7), each a line offset or '-': 17,27,22,23:5,6,13,19
  --configfs DIR        where configfs is mounted (/sys/kernel/config)
  -h, --help            this text
  --version             the version

Control lines (standard input, or the socket), each answered with one line ("ok ...",
"error: ..."). A product ID first picks a module (289 set 0x01); else the first:
  set LINES             the input lines as set from outside (0x05, 5, 0b101)
  status                outputs, input lines, counts and faults
  report                send an input report now
  unplug | plug         take the module off the bus, and put it back
  fail-writes on|off    stop taking the host's reports (its writes then time out)
  stuck LINE 0|1|free   hold input line 0..7 at a level whatever drives it
  unplug-after N        unplug once N more output reports arrived (0: never)
  wire loopback|none    as --wire
  burst N [EVERY_MS]    send N input reports back to back, as fast as the host takes
                        them, or one every EVERY_MS ms (the input lines count up by one each)
  quit                  tear everything down and exit

Ends on quit and on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM, each time
after taking every module off the bus and removing its gadget.

Exit status: 0 after quit or one of those signals; 1 on a setup error or when the log could
not be written (the gadget says so and stops); 2 on a bad command line.
)";
}

}  // namespace kestrum::gadget

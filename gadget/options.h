// kestrum-gadget's command line, read once (portable: no I/O).
//
//   kestrum-gadget [OPTIONS] PRODUCT_ID [PRODUCT_ID ...]
//
// One module per product ID, each a USB gadget on a UDC of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/identity.h"

namespace kestrum::gadget {

inline constexpr int kNoGpioLine = -1;
// The longest serial string the host keeps (and so can pick a module by).
inline constexpr std::size_t kMaxSerialLength = 63;

struct Options {
    std::vector<ProductId> products;              // one module each, in order
    std::vector<std::string> udcs;                // --udc: the UDC of each module, in order (rest: first free)
    bool loopback = false;                        // --wire loopback: output N drives input line N-1
    bool stdin_control = true;                    // --no-stdin: control lines from the socket only
    std::string control_path;                     // --control: a Unix socket for control lines
    std::string log_path;                         // --log: JSON Lines of what the modules received and sent
    std::string configfs = "/sys/kernel/config";  // --configfs
    std::string manufacturer = "Kestrum";
    std::string product_name;       // "USB IO Module 0261" for each module when empty
    std::string serial;             // "G0261A" for each module when empty
    std::string gpio_chip;          // --gpio-chip: the first module's lines on this chip
    std::vector<int> gpio_outputs;  // line offsets driven by outputs 1..4 (kNoGpioLine: none)
    std::vector<int> gpio_inputs;   // line offsets read as input lines 0..7 (kNoGpioLine: none)
    bool help = false;
    bool version = false;
};

// Reads argv[1..]. false with a one-line reason (and how to write it right) otherwise.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error);

// --help
std::string help_text();

// The strings a module's gadget carries.
std::string product_string(const Options& options, ProductId product_id);
std::string serial_string(const Options& options, ProductId product_id);

}  // namespace kestrum::gadget

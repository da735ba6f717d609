// kestrum-gadget: this Linux machine as one or more USB I/O modules on USB device
// controllers. The server (server.h) does the work; this reads the command line.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "gadget_system.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace kestrum::gadget;
    if (!take_standard_descriptors()) return 1;
    Options options;
    std::string error;
    if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::cerr << "kestrum-gadget: " << error << "\n";
        return 2;
    }
    if (options.help) {
        std::cout << help_text();
        return 0;
    }
    if (options.version) {
        std::cout << "kestrum-gadget " << KESTRUM_VERSION << "\n";
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const auto system = configfs_system(options.configfs);
    Server server(options, *system);
    if (!server.start(&error)) {
        std::cerr << "kestrum-gadget: " << error << "\n";
        return 1;
    }
    std::cerr << "kestrum-gadget: serving; stop with Ctrl+C\n";
    return server.run();
}

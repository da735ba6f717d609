// kestrumctl: see kestrumctl.h and --help.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "kestrumctl.h"

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    kestrum::ctl::RunSettings settings;
    settings.interrupted = [] { return g_interrupted != 0; };
    return kestrum::ctl::run(args, std::cout, std::cerr, settings);
}

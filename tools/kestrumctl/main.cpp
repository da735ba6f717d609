// kestrumctl: see kestrumctl.h and --help.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kestrumctl.h"

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

#if defined(_WIN32)
void prepare_standard_streams() {}  // the C runtime gives the program its three streams
#else
// Descriptors 0 to 2 are taken (by /dev/null where the caller closed them) before any file
// is opened, so a trace never becomes standard output by accident.
void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(kestrum::ctl::kExitFailed);
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    prepare_standard_streams();
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    kestrum::ctl::RunSettings settings;
    settings.interrupted = [] { return g_interrupted != 0; };
    return kestrum::ctl::run(args, std::cout, std::cerr, settings);
}

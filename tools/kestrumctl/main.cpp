// kestrumctl: see kestrumctl.h and --help.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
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
// is opened, so a trace never becomes standard output by accident. A write to a pipe whose
// reader has gone fails with EPIPE instead of ending the program, so a monitor ends its
// trace and says what happened.
void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(kestrum::ctl::kExitFailed);
    }
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

// Standard output through C stdio, remembering why the first write that failed did.
class StandardOutput final : public std::streambuf {
public:
    std::string error() const { return error_ == 0 ? std::string() : std::strerror(error_); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        errno = 0;
        const std::size_t written = std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
        if (written != static_cast<std::size_t>(n)) failed();
        return static_cast<std::streamsize>(written);
    }
    int sync() override {
        errno = 0;
        if (std::fflush(stdout) == 0) return 0;
        failed();
        return -1;
    }

private:
    void failed() {
        if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    }
    int error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    prepare_standard_streams();
    // Every signal that asks the program to end (Ctrl+C, kill, the terminal hung up, Ctrl+\)
    // ends the command as an interruption does: a pattern drives its output low, a monitor
    // ends its trace.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#if !defined(_WIN32)
    std::signal(SIGHUP, on_interrupt);
    std::signal(SIGQUIT, on_interrupt);
#endif
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StandardOutput standard_output;
    std::ostream out(&standard_output);
    kestrum::ctl::RunSettings settings;
    settings.interrupted = [] { return g_interrupted != 0; };
    settings.output_error = [&] { return standard_output.error(); };
    return kestrum::ctl::run(args, out, std::cerr, settings);
}

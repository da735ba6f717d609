// kestrum-gadget's server: the event loop (poll) over the modules' nodes, the control lines
// (standard input and a Unix socket), GPIO events and the ending signals; plugging and
// unplugging each module's gadget; the log. What a module does is GadgetModule's; what the
// operating system does for gadgets is behind GadgetSystem, so all of this runs in tests
// over socketpairs with a system of their own.
#pragma once

#include <signal.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gadget_module.h"
#include "gadget_system.h"
#include "gpio_lines.h"
#include "options.h"

namespace kestrum::gadget {

// The longest control line read; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxControlLine = 4096;

// The signals that end the gadget, each after tearing every module's gadget down.
inline constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

struct ServerStreams {
    int control_in = 0;                // control lines (with Options::stdin_control)
    int control_out = 1;               // their answers
    std::ostream* messages = nullptr;  // what the operator reads (std::cerr when null)
};

// Descriptors 0 to 2 opened on /dev/null where the caller closed them, before any file is
// opened, so that neither the log nor a module's node becomes standard output or error by
// accident. false when that failed.
bool take_standard_descriptors();

class Server {
public:
    Server(Options options, GadgetSystem& system, ServerStreams streams = {});
    ~Server();  // tears every module's gadget down
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Everything up to serving: the modules' gadgets bound, the log and the socket open.
    bool start(std::string* error);
    // One turn of the event loop, waiting at most `timeout_ms` for something to happen
    // (-1: as long as nothing is due).
    void step(int timeout_ms = -1);
    bool done() const { return quit_; }
    // 0 after quit or an ending signal; 1 when the log could not be written or poll failed.
    int exit_code() const { return exit_code_; }
    // Steps until done; the exit status.
    int run();

private:
    struct Served {
        std::unique_ptr<ModuleGadget> usb;
        std::unique_ptr<GadgetModule> module;
        std::string udc;
        std::string node;
        int fd = -1;
        std::deque<GadgetModule::Sent> queue;
        std::uint64_t burst_left = 0;
        std::uint64_t burst_every_us = 0;  // 0: back to back
        std::uint64_t burst_due_us = 0;    // a paced burst: when its next report is due
    };
    struct Control {
        int in;
        int out;
        std::string buffer;
        bool skipping = false;  // the rest of a line that was too long
    };

    bool pick_udcs(std::vector<std::string>* udcs, std::string* error);
    bool plug(Served& s, std::string* error);
    bool open_node(Served& s, std::string* error);
    bool listen_at_control(std::string* error);
    void accept_client();
    void stop();
    void close_node(Served& s);
    void log(const Served& s, const std::string& event, const std::uint8_t* report, std::size_t length,
             const char* key = nullptr, const std::string& text = {});
    bool write_log(const std::string& text, std::string* why);
    void say(const std::string& text);
    void apply(Served& s, GadgetModule::Effects& effects);
    void flush(Served& s);
    void read_reports(Served& s);
    std::string handle_line(const std::string& line);
    bool read_lines(Control& control);
    void drive_gpio();
    void read_gpio();
    std::uint64_t tick();

    Options options_;
    GadgetSystem& system_;
    ServerStreams streams_;
    std::vector<Served> served_;
    int log_fd_ = -1;
    bool log_failed_ = false;
    std::string log_error_;
    bool started_ = false;
    std::unique_ptr<GpioLines> gpio_;
    std::uint8_t gpio_status_ = 0xFF;  // what the output lines were driven with last (0xFF: not yet)
    sigset_t old_mask_{};
    bool masked_ = false;
    int signal_fd_ = -1;
    int listen_fd_ = -1;
    std::uint64_t listen_inode_ = 0;  // the socket file made, removed only while it is still ours
    int spare_fd_ = -1;               // given up to answer a client when descriptors run out
    std::uint64_t accept_paused_until_ms_ = 0;
    std::vector<Control> clients_;
    std::unique_ptr<Control> stdin_;
    bool quit_ = false;
    int exit_code_ = 0;
};

}  // namespace kestrum::gadget

// kestrum-gadget: this Linux machine as one or more USB I/O modules on USB device
// controllers. The event loop (poll) over the gadgets' nodes, the control lines, GPIO
// events and signals; what a module does is GadgetModule's (portable).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "configfs.h"
#include "gadget_module.h"
#include "gpio_lines.h"
#include "options.h"
#include "protocol/product_id.h"

namespace kestrum::gadget {
namespace {

constexpr std::size_t kMaxQueued = 64;  // input reports waiting for the host to poll
constexpr std::size_t kMaxLine = 4096;

std::uint64_t steady_us() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t steady_ms() { return steady_us() / 1000; }

std::uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

struct Served {
    std::unique_ptr<UsbGadget> usb;
    std::unique_ptr<GadgetModule> module;
    std::string udc;
    std::string node;
    int fd = -1;
    std::deque<GadgetModule::Sent> queue;
    std::uint64_t burst_left = 0;
    std::uint64_t burst_every_us = 0;  // 0: back to back
    std::uint64_t burst_due_us = 0;    // a paced burst: when its next report is due
};

// A paced burst whose next report is not yet due: nothing to write until then.
bool burst_waits(const Served& s, std::uint64_t now_us) {
    return s.burst_left != 0 && s.burst_every_us != 0 && now_us < s.burst_due_us;
}

struct Client {
    int fd;
    std::string buffer;
};

class Gadget {
public:
    explicit Gadget(Options options) : options_(std::move(options)) {}
    ~Gadget() { stop(); }

    bool start(std::string* error);
    int run();

private:
    void stop();
    bool open_node(Served& s, std::string* error);
    void close_node(Served& s);
    void log(const Served& s, const std::string& event, const std::uint8_t* report, std::size_t length,
             const char* key = nullptr, const std::string& text = {});
    void apply(Served& s, const GadgetModule::Effects& effects);
    void flush(Served& s);
    void read_reports(Served& s);
    std::string handle_line(const std::string& line);
    bool read_lines(int fd, std::string* buffer, const std::function<void(const std::string&)>& each);
    void drive_gpio();
    void read_gpio();
    std::uint64_t tick();

    Options options_;
    std::vector<Served> served_;
    std::ofstream log_;
    std::unique_ptr<GpioLines> gpio_;
    std::uint8_t gpio_status_ = 0xFF;  // what the output lines were driven with last (0xFF: not yet)
    int signal_fd_ = -1;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
    std::string stdin_buffer_;
    bool stdin_open_ = true;
    bool quit_ = false;
};

bool Gadget::start(std::string* error) {
    // From here on SIGINT and SIGTERM wait for the event loop, which tears everything down.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const std::string machine = check_machine(options_.configfs);
    if (!machine.empty()) {
        *error = machine;
        return false;
    }
    std::vector<std::string> udcs = options_.udcs;
    std::vector<std::string> free = free_udcs(options_.configfs);
    // The kernel answers EBUSY both for a UDC in use and for a name it does not know: look first.
    const std::vector<std::string> all = list_udcs();
    for (const std::string& udc : udcs) {
        if (std::find(all.begin(), all.end(), udc) == all.end()) {
            *error = "no UDC named '" + udc + "' (this machine has: " + join(all) + ")";
            return false;
        }
        if (std::find(free.begin(), free.end(), udc) == free.end()) {
            *error = "the UDC " + udc + " is taken by another gadget (see " + options_.configfs + "/usb_gadget/*/UDC)";
            return false;
        }
        free.erase(std::remove(free.begin(), free.end(), udc), free.end());
    }
    const std::size_t available = udcs.size() + free.size();
    while (udcs.size() < options_.products.size()) {
        if (free.empty()) {
            const std::string wanted = std::to_string(options_.products.size());
            *error = wanted + " modules need " + wanted + " UDCs, and only " + std::to_string(available) +
                     " are free (of " + std::to_string(all.size()) +
                     " in /sys/class/udc): one gadget per UDC (with dummy_hcd: modprobe dummy_hcd num=" + wanted + ")";
            return false;
        }
        udcs.push_back(free.front());
        free.erase(free.begin());
    }
    if (!options_.log_path.empty()) {
        log_.open(options_.log_path, std::ios::out | std::ios::trunc);
        if (!log_) {
            *error = "cannot write the log " + options_.log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::uint64_t now = steady_ms();
    for (std::size_t i = 0; i < options_.products.size(); ++i) {
        const ProductId id = options_.products[i];
        Served s;
        s.udc = udcs[i];
        s.module = std::make_unique<GadgetModule>(id, options_.loopback, now);
        s.usb = UsbGadget::create(options_.configfs, id,
                                  {options_.manufacturer, product_string(options_, id), serial_string(options_, id)},
                                  error);
        if (!s.usb) return false;
        // The gadget's node exists while the function is bound to a UDC.
        const bool plugged = s.usb->bind(s.udc, error) && open_node(s, error);
        served_.push_back(std::move(s));
        if (!plugged) return false;
        log(served_.back(), "started", nullptr, 0, "udc", udcs[i] + " " + served_.back().node);
        std::cerr << "kestrum-gadget: module " << product_label(id) << " on " << udcs[i] << " (" << served_.back().node
                  << ")\n";
    }
    if (!options_.gpio_chip.empty()) {
        gpio_ = GpioLines::open(options_.gpio_chip, options_.gpio_outputs, options_.gpio_inputs, error);
        if (!gpio_) return false;
        read_gpio();
        drive_gpio();
    }
    if (!options_.control_path.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (options_.control_path.size() >= sizeof address.sun_path) {
            *error = "the control socket's path is too long: " + options_.control_path;
            return false;
        }
        std::strcpy(address.sun_path, options_.control_path.c_str());
        struct stat st {};
        if (::lstat(options_.control_path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                *error = options_.control_path + " exists and is no socket: give --control a new path";
                return false;
            }
            ::unlink(options_.control_path.c_str());  // a socket left by an earlier run
        }
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 8) != 0) {
            *error = "cannot listen at " + options_.control_path + ": " + std::strerror(errno);
            return false;
        }
    }
    stdin_open_ = options_.stdin_control;
    return true;
}

bool Gadget::open_node(Served& s, std::string* error) {
    s.node = s.usb->node(error);
    if (s.node.empty()) return false;
    s.fd = ::open(s.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s.fd >= 0) return true;
    *error = "cannot open " + s.node + ": " + std::strerror(errno);
    return false;
}

void Gadget::close_node(Served& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

void Gadget::stop() {
    for (Served& s : served_) {
        if (s.module) log(s, "stopped", nullptr, 0);
        close_node(s);
        s.usb.reset();  // unbinds and removes the tree
    }
    served_.clear();
    for (Client& c : clients_) ::close(c.fd);
    clients_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(options_.control_path.c_str());
        listen_fd_ = -1;
    }
    if (signal_fd_ >= 0) ::close(signal_fd_);
    signal_fd_ = -1;
}

void Gadget::log(const Served& s, const std::string& event, const std::uint8_t* report, std::size_t length,
                 const char* key, const std::string& text) {
    if (!log_.is_open()) return;
    std::vector<std::uint8_t> bytes;
    if (report != nullptr) bytes.assign(report, report + length);
    log_ << log_line(wall_ms(), steady_us(), s.module->product_id(), event, bytes, key, text) << '\n';
    log_.flush();
}

void Gadget::apply(Served& s, const GadgetModule::Effects& effects) {
    for (const GadgetModule::Sent& sent : effects.send) {
        if (s.queue.size() == kMaxQueued) {
            const auto& old = s.queue.front().report;
            log(s, "dropped", old.data() + 1, kWireReportLength, "why", "the host did not poll");
            s.queue.pop_front();
        }
        s.queue.push_back(sent);
    }
    std::string error;
    if (effects.unplug) {
        for (const GadgetModule::Sent& sent : s.queue) {
            log(s, "dropped", sent.report.data() + 1, kWireReportLength, "why", "unplugged before the host polled");
        }
        s.queue.clear();
        s.burst_left = 0;
        close_node(s);  // the node goes away with the binding
        if (!s.usb->unbind(&error)) std::cerr << "kestrum-gadget: " << error << "\n";
        log(s, "unplugged", nullptr, 0, "udc", s.udc);
    }
    if (effects.plug) {
        if (!s.usb->bind(s.udc, &error) || !open_node(s, &error)) std::cerr << "kestrum-gadget: " << error << "\n";
        log(s, "plugged", nullptr, 0, "udc", s.udc + " " + s.node);
    }
    if (effects.quit) quit_ = true;
    if (effects.burst != 0) {
        s.burst_left = effects.burst;
        s.burst_every_us = effects.burst_every_ms * 1000;
        s.burst_due_us = steady_us();
    }
    flush(s);
    drive_gpio();
}

// Writes queued reports (and the reports of a burst, one after the other, or each when it is
// due) until the host has not yet taken the last one written.
void Gadget::flush(Served& s) {
    while (s.fd >= 0) {
        if (s.queue.empty()) {
            if (s.burst_left == 0) return;
            if (s.burst_every_us != 0) {
                const std::uint64_t now = steady_us();
                if (burst_waits(s, now)) return;
                s.burst_due_us = next_paced_due(s.burst_due_us, now, s.burst_every_us);
            }
            --s.burst_left;
            for (const auto& sent : s.module->burst_step(steady_ms()).send) s.queue.push_back(sent);
            continue;
        }
        const GadgetModule::Sent& sent = s.queue.front();
        const std::uint8_t* wire = sent.report.data() + 1;  // the report ID is not on the wire
        const ssize_t n = ::write(s.fd, wire, kWireReportLength);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // the host has not taken the last one yet
        if (n == static_cast<ssize_t>(kWireReportLength)) {
            s.module->count_sent();
            log(s, "sent", wire, kWireReportLength, "why", sent.why);
        } else {
            log(s, "dropped", wire, kWireReportLength, "why", n < 0 ? std::strerror(errno) : "a short write");
        }
        s.queue.pop_front();
    }
}

void Gadget::read_reports(Served& s) {
    std::uint8_t buffer[64];
    while (s.fd >= 0 && !s.module->fail_writes()) {
        const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
        if (n <= 0) return;
        log(s, "received", buffer, static_cast<std::size_t>(n), "meaning", [&] {
            std::uint8_t report[kOutputReportLength] = {};
            std::copy(buffer, buffer + std::min<std::size_t>(static_cast<std::size_t>(n), kWireReportLength),
                      report + 1);
            return describe_report(report, kOutputReportLength);
        }());
        apply(s, s.module->on_report(buffer, static_cast<std::size_t>(n), steady_ms()));
    }
}

std::string Gadget::handle_line(const std::string& line) {
    Command command;
    std::string error;
    if (!parse_command(line, &command, &error)) return "error: " + error;
    Served* target = &served_.front();
    if (command.module != 0) {
        auto it = std::find_if(served_.begin(), served_.end(),
                               [&](const Served& s) { return s.module->product_id() == command.module; });
        if (it == served_.end()) return "error: no module " + product_label(command.module) + " here";
        target = &*it;
    }
    const GadgetModule::Effects effects = target->module->on_command(command, steady_ms());
    if (command.verb == Verb::Set && gpio_ && target == &served_.front()) read_gpio();
    apply(*target, effects);
    return effects.reply;
}

// Reads what is there; calls `each` per complete line. false at the end of the stream.
bool Gadget::read_lines(int fd, std::string* buffer, const std::function<void(const std::string&)>& each) {
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer->find('\n')) != std::string::npos;) {
        std::string line = buffer->substr(0, end);
        buffer->erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) each(line);
    }
    return buffer->size() <= kMaxLine;
}

void Gadget::drive_gpio() {
    if (!gpio_) return;
    const std::uint8_t status = served_.front().module->behaviour().status_byte(steady_ms());
    if (status == gpio_status_) return;
    gpio_status_ = status;
    gpio_->drive(status);
}

// The first module's lines: those on GPIO as read, the others as set from outside.
void Gadget::read_gpio() {
    Served& s = served_.front();
    const std::uint8_t mask = gpio_->mask();
    const std::uint8_t set = s.module->behaviour().input_lines();
    const auto lines = static_cast<std::uint8_t>((set & ~mask) | (gpio_->read() & mask));
    apply(s, s.module->on_lines(lines, steady_ms()));
}

std::uint64_t Gadget::tick() {
    const std::uint64_t now = steady_ms();
    std::uint64_t next = device::ModuleBehaviour::kNoChange;
    for (Served& s : served_) {
        GadgetModule::Effects effects;
        next = std::min(next, s.module->tick(now, &effects));
        if (!effects.send.empty()) apply(s, effects);
    }
    if (gpio_) {
        drive_gpio();
        next = std::min(next, served_.front().module->behaviour().next_output_change(now));
    }
    return next;
}

int Gadget::run() {
    if (stdin_open_) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    while (!quit_) {
        std::uint64_t next = tick();
        const std::uint64_t now_us = steady_us();
        std::vector<pollfd> fds;
        std::vector<std::function<void(short)>> handlers;
        auto watch = [&](int fd, short events, std::function<void(short)> handler) {
            fds.push_back({fd, events, 0});
            handlers.push_back(std::move(handler));
        };
        watch(signal_fd_, POLLIN, [&](short) { quit_ = true; });
        for (Served& s : served_) {
            if (s.fd < 0) continue;
            short events = 0;
            if (!s.module->fail_writes()) events |= POLLIN;
            if (!s.queue.empty() || (s.burst_left != 0 && !burst_waits(s, now_us))) events |= POLLOUT;
            if (s.queue.empty() && burst_waits(s, now_us)) {
                next = std::min(next, (s.burst_due_us - now_us + 999) / 1000);  // wake when it is due
            }
            watch(s.fd, events, [&s, this](short revents) {
                if (revents & POLLOUT) flush(s);
                if (revents & POLLIN) read_reports(s);
            });
        }
        if (stdin_open_) {
            watch(0, POLLIN, [this](short) {
                stdin_open_ = read_lines(0, &stdin_buffer_, [this](const std::string& line) {
                    std::cout << handle_line(line) << std::endl;
                });
            });
        }
        if (listen_fd_ >= 0) {
            watch(listen_fd_, POLLIN, [this](short) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) clients_.push_back({fd, {}});
            });
        }
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            watch(clients_[i].fd, POLLIN, [this, fd = clients_[i].fd](short) {
                auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == fd; });
                const bool open = read_lines(fd, &it->buffer, [&](const std::string& line) {
                    const std::string reply = handle_line(line) + "\n";
                    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
                });
                if (!open) {
                    ::close(fd);
                    clients_.erase(
                        std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == fd; }));
                }
            });
        }
        if (gpio_) {
            for (int fd : gpio_->event_fds()) {
                watch(fd, POLLIN, [this, fd](short) {
                    gpio_->consume(fd);
                    read_gpio();
                });
            }
        }
        const int timeout =
            next == device::ModuleBehaviour::kNoChange ? -1 : static_cast<int>(std::min<std::uint64_t>(next, 60000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "kestrum-gadget: poll: " << std::strerror(errno) << "\n";
            return 1;
        }
        for (std::size_t i = 0; i < fds.size() && ready > 0 && !quit_; ++i) {
            if (fds[i].revents != 0) handlers[i](fds[i].revents);
        }
    }
    return 0;
}

}  // namespace
}  // namespace kestrum::gadget

int main(int argc, char** argv) {
    using namespace kestrum::gadget;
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
    Gadget gadget(options);
    if (!gadget.start(&error)) {
        std::cerr << "kestrum-gadget: " << error << "\n";
        return 1;
    }
    std::cerr << "kestrum-gadget: serving; stop with Ctrl+C\n";
    return gadget.run();
}

/*
 * Runs the modules in a single thread around one poll() loop. start() takes over the ending
 * signals, opens the control socket and the log, binds one gadget per product ID and then opens
 * GPIO and standard input; run() repeats step() until quit_ is set, and stop() undoes the setup.
 * Host reports, control lines, GPIO changes and timers go to a GadgetModule, which answers with
 * Effects, and apply() carries those out: it queues reports, plugs or unplugs, starts bursts and
 * drives the GPIO outputs. Reports leave through flush(), which writes until the host is behind
 * and resumes when poll() finds the node writable.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <utility>

#include "protocol/product_id.h"

namespace kestrum::gadget {
namespace {

// apply() holds the queue to this by dropping the oldest report. Burst reports do not pile up
// against it, as flush() makes them only once the queue is empty.
constexpr std::size_t kMaxQueued = 64;                // input reports waiting for the host to poll
constexpr std::uint64_t kAcceptPauseMs = 100;         // out of descriptors with none spare: wait so long
const char kOutOfDescriptors[] = "error: kestrum-gadget is out of file descriptors: try again later\n";

// Deadlines use this monotonic clock, so setting the machine's time neither hurries nor stalls a
// burst.
std::uint64_t steady_us() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t steady_ms() { return steady_us() / 1000; }

// Used for log lines only, next to the steady time: this clock can jump when the date is set.
std::uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// All of `text`, or false with errno saying why.
bool write_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is put there to keep the promise that
            // errno tells why.
            if (n == 0) errno = EIO;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// A control line's answer: a socket's peer may have gone (no SIGPIPE for that), standard
// output is no socket.
void answer(int fd, const std::string& text) {
    // Client sockets are non-blocking, so a peer that does not read loses its answer rather than
    // stalling every module. Only ENOTSOCK leads on to write_all, for an output that is a file,
    // pipe or terminal.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
    write_all(fd, text);
}

// A paced burst whose next report is not yet due: nothing to write until then.
bool burst_waits(std::uint64_t burst_left, std::uint64_t every_us, std::uint64_t due_us, std::uint64_t now_us) {
    // With 3 reports left, a 10000 us pace and the next due at 50000, this is true at 42000 and
    // false from 50000 on. A pace of 0 means back to back and does not wait.
    return burst_left != 0 && every_us != 0 && now_us < due_us;
}

const char* signal_name(int number) {
    switch (number) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGALRM:
        return "SIGALRM";
    default:
        return "a signal";
    }
}

}  // namespace

// Fills the closed ones among descriptors 0, 1 and 2 with /dev/null. Otherwise the next file
// opened, such as the log or a module's node, would take the free number, and messages for
// standard output or error would be written into it. It therefore has to run before anything else
// is opened.
bool take_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

// `system` is kept by reference, so it has to outlive the server.
Server::Server(Options options, GadgetSystem& system, ServerStreams streams)
    : options_(std::move(options)), system_(system), streams_(streams) {}

// stop() comes first because it still writes "stopped" lines, which need the log and, when a FIFO
// is full, the signal descriptor. The signal mask is restored last: an ending signal still pending
// is delivered only then, with the gadgets already gone.
Server::~Server() {
    stop();
    if (log_fd_ >= 0) ::close(log_fd_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
    if (masked_) sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

void Server::say(const std::string& text) {
    std::ostream& out = streams_.messages != nullptr ? *streams_.messages : std::cerr;
    out << "kestrum-gadget: " << text << std::endl;
}

// Each stage needs the ones before it. On false, what was already opened or bound stays in the
// members, and stop(), called by the destructor, takes it down.
bool Server::start(std::string* error) {
    // From here on the ending signals wait for the event loop, which tears everything down.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : kEndingSignals) sigaddset(&signals, number);
    // signalfd delivers only signals that are blocked; unblocked, they would take their default
    // action and kill the process with gadgets still bound.
    sigprocmask(SIG_BLOCK, &signals, &old_mask_);
    masked_ = true;
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        *error = std::string("cannot wait for signals: ") + std::strerror(errno);
        return false;
    }
    const std::string machine = system_.check_machine();
    if (!machine.empty()) {
        *error = machine;
        return false;
    }
    // Held in reserve for accept_client(), which gives it up to answer a client when descriptors
    // run out. Failing to get it does not stop the start.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The control socket first: a path another gadget serves leaves configfs as it was.
    if (!options_.control_path.empty() && !listen_at_control(error)) return false;
    if (!options_.log_path.empty()) {
        // Not blocking in open(): a FIFO nobody reads is refused at once. A line waits for a
        // FIFO's reader to take the one before, but not past an ending signal (write_log).
        log_fd_ = ::open(options_.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        if (log_fd_ < 0) {
            *error = "cannot write the log " + options_.log_path + ": " + std::strerror(errno) +
                     (errno == ENXIO ? " (a FIFO nobody reads yet: start its reader first)" : "");
            return false;
        }
    }
    if (!system_.lock_udcs(error)) return false;
    std::vector<std::string> udcs;
    // From here to unlock_udcs() a failure is carried in `plugged` instead of returning, so that
    // the lock is released on every path.
    bool plugged = pick_udcs(&udcs, error);
    const std::uint64_t now = steady_ms();
    for (std::size_t i = 0; plugged && i < options_.products.size(); ++i) {
        const ProductId id = options_.products[i];
        Served s;
        s.udc = udcs[i];
        s.module = std::make_unique<GadgetModule>(id, options_.loopback, now);
        s.usb = system_.create(id, {options_.manufacturer, product_string(options_, id), serial_string(options_, id)},
                               error);
        if (!s.usb) {
            plugged = false;
            break;
        }
        plugged = plug(s, error);
        // `s` is moved from here, so the lines below go through served_.back(). A module whose
        // plug failed is kept too, and stop() removes its gadget.
        served_.push_back(std::move(s));
        if (!plugged) break;
        served_.back().module->plugged_in();
        log(served_.back(), "started", nullptr, 0, "udc", udcs[i] + " " + served_.back().node);
        say("module " + product_label(id) + " on " + udcs[i] + " (" + served_.back().node + ")");
    }
    system_.unlock_udcs();
    if (!plugged) return false;
    // log() only records a failure while started_ is false, so one met while writing the "started"
    // lines becomes start()'s own error here.
    if (log_failed_) {
        *error = log_error_;
        return false;
    }
    // GPIO comes after the modules because read_gpio() and drive_gpio() work on served_.front().
    if (!options_.gpio_chip.empty()) {
        gpio_ = GpioLines::open(options_.gpio_chip, options_.gpio_outputs, options_.gpio_inputs, error);
        if (!gpio_) return false;
        read_gpio();
        drive_gpio();
    }
    if (options_.stdin_control && streams_.control_in >= 0) {
        stdin_ = std::make_unique<Control>(Control{streams_.control_in, streams_.control_out, {}});
        ::fcntl(stdin_->in, F_SETFL, ::fcntl(stdin_->in, F_GETFL) | O_NONBLOCK);
    }
    started_ = true;
    return true;
}

// The UDC of each module: those given, then the first free ones. Called with the UDCs locked.
bool Server::pick_udcs(std::vector<std::string>* udcs, std::string* error) {
    *udcs = options_.udcs;
    std::vector<std::string> free = system_.free_udcs();
    // The kernel answers EBUSY both for a UDC in use and for a name it does not know: look first.
    const std::vector<std::string> all = system_.udcs();
    for (const std::string& udc : *udcs) {
        if (!contains(all, udc)) {
            *error = "no UDC named '" + udc + "' (this machine has: " + join(all) + ")";
            return false;
        }
        if (!contains(free, udc)) {
            *error = "the UDC " + udc + " is taken by another gadget (see " + options_.configfs + "/usb_gadget/*/UDC)";
            return false;
        }
        // Taking the name out of the free list keeps it from being handed out again below, and
        // makes a second --udc with the same name fail the check above.
        free.erase(std::remove(free.begin(), free.end(), udc), free.end());
    }
    // Counted before the loop, which empties `free` as it goes; the error message needs the full
    // number.
    const std::size_t available = udcs->size() + free.size();
    while (udcs->size() < options_.products.size()) {
        if (free.empty()) {
            const std::string wanted = std::to_string(options_.products.size());
            *error = wanted + " modules need " + wanted + " UDCs, and only " + std::to_string(available) +
                     " are free (of " + std::to_string(all.size()) +
                     " in /sys/class/udc): one gadget per UDC (with dummy_hcd: modprobe dummy_hcd num=" + wanted + ")";
            return false;
        }
        udcs->push_back(free.front());
        free.erase(free.begin());
    }
    return true;
}

// Binds the module's gadget to its UDC and opens its node; on any failure the gadget is left
// unbound (a node nobody serves would hang the host's programs).
bool Server::plug(Served& s, std::string* error) {
    if (!s.usb->bind(s.udc, error)) return false;
    // The unbinds below report into this string, so that they cannot overwrite the reason already
    // in *error.
    std::string ignored;
    // A successful bind() is not taken as proof: the kernel is asked which UDC the gadget really
    // has before its node is opened.
    const std::string bound = s.usb->bound_udc();
    if (bound != s.udc) {
        *error = "the gadget is bound to '" + bound + "' instead of " + s.udc;
        s.usb->unbind(&ignored);
        return false;
    }
    if (open_node(s, error)) return true;
    s.usb->unbind(&ignored);
    return false;
}

bool Server::open_node(Served& s, std::string* error) {
    s.node = s.usb->node(error);
    if (s.node.empty()) return false;
    s.fd = system_.open_node(s.node, error);
    return s.fd >= 0;
}

// An fd of -1 is how flush(), read_reports() and step() know the module has no open node. Closing
// twice does no harm.
void Server::close_node(Served& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

bool Server::listen_at_control(std::string* error) {
    const std::string& path = options_.control_path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path of exactly its size is already too
    // long.
    if (path.size() >= sizeof address.sun_path) {
        *error = "the control socket's path is too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as "no socket" even when it points at
    // one, and is left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is no socket: give --control a new path";
            return false;
        }
        // A socket somebody listens at is theirs; one nobody listens at was left by a gadget
        // that was killed, and is taken over.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) {
            *error = "cannot look at " + path + ": " + std::strerror(errno);
            return false;
        }
        // The probe is non-blocking: EAGAIN means the listener's backlog is full, so somebody is
        // there all the same.
        const bool live = ::connect(probe, name, sizeof address) == 0 || errno == EAGAIN || errno == EINPROGRESS;
        // Saved before close(), which may change errno.
        const int why = errno;
        ::close(probe);
        if (live) {
            *error = "another program (another kestrum-gadget?) listens at " + path +
                     ": stop it, or give --control another path";
            return false;
        }
        // ECONNREFUSED is a socket file without a listener, and ENOENT one that vanished since
        // lstat. Other errors, such as a lack of permission, prove nothing, so the path is not
        // removed on them.
        if (why != ECONNREFUSED && why != ENOENT) {
            *error = "cannot tell whether a program listens at " + path + ": " + std::strerror(why);
            return false;
        }
        ::unlink(path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, name, sizeof address) != 0) {
        *error = "cannot listen at " + path + ": " + std::strerror(errno) +
                 (errno == EADDRINUSE ? " (another program took it as this gadget started)" : "");
        if (listen_fd_ >= 0) ::close(listen_fd_);
        // With -1 here stop() leaves the path alone; after a failed bind it may belong to another
        // program.
        listen_fd_ = -1;
        return false;
    }
    // Lets stop() recognise its own socket file and leave one that has since replaced it at the
    // same path.
    if (::stat(path.c_str(), &st) == 0) listen_inode_ = st.st_ino;
    if (::listen(listen_fd_, 8) != 0) {
        *error = "cannot listen at " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        // A client's input and output are the same descriptor, so it is closed once, through `in`.
        clients_.push_back({fd, fd, {}});
        return;
    }
    if (errno != EMFILE && errno != ENFILE) return;  // that client gave up already: the next
    // Out of descriptors: the spare one answers the client (which else waits for ever, and the
    // socket stays readable), then it is taken again.
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        // Closing the spare freed one descriptor, just enough to accept this client, tell it why
        // and hang up.
        const int refused = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (refused >= 0) {
            answer(refused, kOutOfDescriptors);
            ::close(refused);
        }
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Without a spare the waiting client cannot be accepted and the socket stays readable, so
    // poll() would return at once again and again. step() leaves the socket out until this time
    // has passed.
    if (spare_fd_ < 0) accept_paused_until_ms_ = steady_ms() + kAcceptPauseMs;
    say("out of file descriptors: a control client was refused");
}

// Can be called again without harm: run() calls it and the destructor does so once more, finding
// the lists empty and the descriptor at -1. Each "stopped" line is written while the module still
// exists.
void Server::stop() {
    for (Served& s : served_) {
        if (s.module) log(s, "stopped", nullptr, 0);
        close_node(s);
        s.usb.reset();  // unbinds and removes the gadget
    }
    served_.clear();
    for (Control& c : clients_) ::close(c.in);
    clients_.clear();
    // Not closed: standard input came from the caller.
    stdin_.reset();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        struct stat st {};
        if (::stat(options_.control_path.c_str(), &st) == 0 && st.st_ino == listen_inode_) {
            ::unlink(options_.control_path.c_str());
        }
        listen_fd_ = -1;
    }
}

void Server::log(const Served& s, const std::string& event, const std::uint8_t* report, std::size_t length,
                 const char* key, const std::string& text) {
    // After the first failure nothing more is written, so the log stays a complete record up to
    // one point.
    if (log_fd_ < 0 || log_failed_) return;
    std::vector<std::uint8_t> bytes;
    if (report != nullptr) bytes.assign(report, report + length);
    std::string why;
    if (write_log(log_line(wall_ms(), steady_us(), s.module->product_id(), event, bytes, key, text) + "\n", &why)) {
        return;
    }
    // A log with lines missing is worse than none: stop, and say so.
    log_failed_ = true;
    log_error_ = "cannot write the log " + options_.log_path + ": " + why + " (it ends before this " + event + " line)";
    if (started_) {
        say(log_error_ + "; stopping");
        quit_ = true;
        exit_code_ = 1;
    }
}

// All of `text`: while a FIFO's reader is behind, it waits for it, or for an ending signal.
// A line that did not fit is taken off a file again: the log holds whole lines only.
bool Server::write_log(const std::string& text, std::string* why) {
    const off_t start = ::lseek(log_fd_, 0, SEEK_CUR);  // -1 for a FIFO
    auto failed = [&](const std::string& reason) {
        *why = reason;
        // ftruncate does not move the file offset; without the seek, a later write would leave a
        // gap of zeros. On a FIFO `start` is -1, and what the reader already took cannot be called
        // back.
        if (start >= 0 && ::ftruncate(log_fd_, start) == 0) ::lseek(log_fd_, start, SEEK_SET);
        return false;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(log_fd_, text.data() + at, text.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The signal descriptor is watched too, since step() does not run while this waits:
            // otherwise a stalled reader would keep Ctrl+C from ending the gadget. The signal is
            // only noticed here, not read.
            pollfd fds[2] = {{log_fd_, POLLOUT, 0}, {signal_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return failed(std::strerror(errno));
            if (fds[1].revents & POLLIN) return failed("an ending signal came while its reader took nothing");
            continue;
        }
        return failed(n == 0 ? "nothing was written" : std::strerror(errno));
    }
    return true;
}

// Carries out what a module decided, in a fixed order: queue, unplug, plug, quit, burst, then
// write. `effects` is not const because a failed plug or unplug replaces the reply, which
// handle_line() sends back afterwards.
void Server::apply(Served& s, GadgetModule::Effects& effects) {
    for (const GadgetModule::Sent& sent : effects.send) {
        // When the host stops polling, the oldest report goes, so the newest line states are the
        // ones kept. Byte 0 of a stored report is its ID, hence the +1 for the log.
        if (s.queue.size() == kMaxQueued) {
            const auto& old = s.queue.front().report;
            log(s, "dropped", old.data() + 1, kWireReportLength, "why", "the host did not poll");
            s.queue.pop_front();
        }
        s.queue.push_back(sent);
    }
    std::string error;
    if (effects.unplug) {
        // These reports will not reach the host, so each is logged as dropped before the queue is
        // cleared; a running burst ends as well.
        for (const GadgetModule::Sent& sent : s.queue) {
            log(s, "dropped", sent.report.data() + 1, kWireReportLength, "why", "unplugged before the host polled");
        }
        s.queue.clear();
        s.burst_left = 0;
        close_node(s);  // the node goes away with the binding
        if (s.usb->unbind(&error)) {
            log(s, "unplugged", nullptr, 0, "udc", s.udc);
        } else {
            say(error);
            log(s, "unplug-failed", nullptr, 0, "why", error);
            effects.reply = "error: " + error;
        }
    }
    if (effects.plug) {
        const bool plugged = system_.lock_udcs(&error) && plug(s, &error);
        system_.unlock_udcs();
        if (plugged) {
            s.module->plugged_in();
            log(s, "plugged", nullptr, 0, "udc", s.udc + " " + s.node);
        } else {
            error = "cannot plug " + product_label(s.module->product_id()) + " in on " + s.udc + ": " + error;
            say(error);
            log(s, "plug-failed", nullptr, 0, "why", error);
            effects.reply = "error: " + error + " (it stays unplugged; plug tries again)";
        }
    }
    if (effects.quit) quit_ = true;
    if (effects.burst != 0) {
        s.burst_left = effects.burst;
        // Milliseconds to microseconds: "burst 5 20" gives 20000. The first report is due now, so
        // it does not wait out an interval.
        s.burst_every_us = effects.burst_every_ms * 1000;
        s.burst_due_us = steady_us();
    }
    flush(s);
    drive_gpio();
}

// Writes queued reports (and the reports of a burst, one after the other, or each when it is
// due) until the host has not yet taken the last one written.
void Server::flush(Served& s) {
    while (s.fd >= 0) {
        // Burst reports are made one step at a time and only when nothing is waiting, so reports
        // queued for other reasons go first.
        if (s.queue.empty()) {
            if (s.burst_left == 0) return;
            if (s.burst_every_us != 0) {
                const std::uint64_t now = steady_us();
                if (burst_waits(s.burst_left, s.burst_every_us, s.burst_due_us, now)) return;
                // The due time moves on before the report is made, so the next turn of the loop
                // returns unless another one is already due.
                s.burst_due_us = next_paced_due(s.burst_due_us, now, s.burst_every_us);
            }
            --s.burst_left;
            for (const auto& sent : s.module->burst_step(steady_ms()).send) s.queue.push_back(sent);
            continue;
        }
        const GadgetModule::Sent& sent = s.queue.front();
        const std::uint8_t* wire = sent.report.data() + 1;  // the report ID is not on the wire
        const ssize_t n = ::write(s.fd, wire, kWireReportLength);
        // The report stays at the front of the queue; step() then asks for POLLOUT and calls
        // flush() again once the node accepts a write.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // the host has not taken the last one yet
        if (n == static_cast<ssize_t>(kWireReportLength)) {
            s.module->count_sent();
            log(s, "sent", wire, kWireReportLength, "why", sent.why);
        } else {
            // Other errors cost this one report, which is logged and taken off, so that it cannot
            // block those behind it.
            log(s, "dropped", wire, kWireReportLength, "why", n < 0 ? std::strerror(errno) : "a short write");
        }
        s.queue.pop_front();
    }
}

void Server::read_reports(Served& s) {
    std::uint8_t buffer[64];
    // All three conditions can change inside the loop: a report may set off an unplug, which
    // closes the node through apply(), and a failed log line sets quit_.
    while (s.fd >= 0 && !s.module->fail_writes() && !quit_) {
        const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
        if (n <= 0) return;
        log(s, "received", buffer, static_cast<std::size_t>(n), "meaning", [&] {
            // describe_report() expects the ID byte in front, so the data goes in from index 1. A
            // longer read is cut to kWireReportLength and a shorter one leaves zeros; on_report()
            // below still gets the bytes and length as read.
            std::uint8_t report[kOutputReportLength] = {};
            std::copy(buffer, buffer + std::min<std::size_t>(static_cast<std::size_t>(n), kWireReportLength),
                      report + 1);
            return describe_report(report, kOutputReportLength);
        }());
        GadgetModule::Effects effects = s.module->on_report(buffer, static_cast<std::size_t>(n), steady_ms());
        apply(s, effects);
    }
}

std::string Server::handle_line(const std::string& line) {
    Command command;
    std::string error;
    if (!parse_command(line, &command, &error)) return "error: " + error;
    Served* target = &served_.front();
    // 0 means the line named no module, and the first one takes it: with 261 and 289 served,
    // "status" asks 261 and "289 status" asks 289.
    if (command.module != 0) {
        auto it = std::find_if(served_.begin(), served_.end(),
                               [&](const Served& s) { return s.module->product_id() == command.module; });
        if (it == served_.end()) return "error: no module " + product_label(command.module) + " here";
        target = &*it;
    }
    GadgetModule::Effects effects = target->module->on_command(command, steady_ms());
    if (command.verb == Verb::Set && gpio_ && target == &served_.front()) read_gpio();
    apply(*target, effects);
    return effects.reply;
}

// Reads what is there and answers each complete line. false at the end of the stream.
bool Server::read_lines(Control& c) {
    static const std::string too_long =
        "error: a control line is at most " + std::to_string(kMaxControlLine) + " bytes; this one was skipped\n";
    char chunk[512];
    // One read per call is enough: poll() reports the descriptor again while data remains, and the
    // other descriptors get their turn in between.
    const ssize_t n = ::read(c.in, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = c.buffer.find('\n')) != std::string::npos;) {
        std::string line = c.buffer.substr(0, end);
        c.buffer.erase(0, end + 1);
        if (c.skipping) {  // the end of a line already answered
            c.skipping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxControlLine) {
            answer(c.out, too_long);
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
            answer(c.out, handle_line(line) + "\n");
        }
    }
    // Keeps a peer that sends no newline from growing the buffer without end. The error goes out
    // once, when skipping begins; later chunks of the same line are thrown away silently until its
    // newline turns up above.
    if (c.buffer.size() > kMaxControlLine) {  // answered now; the rest up to its newline is skipped
        c.buffer.clear();
        if (!c.skipping) answer(c.out, too_long);
        c.skipping = true;
    }
    return true;
}

void Server::drive_gpio() {
    if (!gpio_) return;
    const std::uint8_t status = served_.front().module->behaviour().status_byte(steady_ms());
    // Called after every apply() and on every tick(), so the lines are written only when the
    // status byte has changed.
    if (status == gpio_status_) return;
    gpio_status_ = status;
    gpio_->drive(status);
}

// The first module's lines: those on GPIO as read, the others as set from outside.
void Server::read_gpio() {
    Served& s = served_.front();
    const std::uint8_t mask = gpio_->mask();
    const std::uint8_t set = s.module->behaviour().input_lines();
    // With mask 0x0F, lines set to 0x35 and a reading of 0x02, the upper half comes from the
    // setting (0x30) and the lower from the chip (0x02), giving 0x32.
    const auto lines = static_cast<std::uint8_t>((set & ~mask) | (gpio_->read() & mask));
    GadgetModule::Effects effects = s.module->on_lines(lines, steady_ms());
    apply(s, effects);
}

// Lets time pass for the modules and returns how many milliseconds may go by before something is
// due again, or kNoChange; step() uses that as its poll timeout.
std::uint64_t Server::tick() {
    const std::uint64_t now = steady_ms();
    std::uint64_t next = device::ModuleBehaviour::kNoChange;
    for (Served& s : served_) {
        GadgetModule::Effects effects;
        next = std::min(next, s.module->tick(now, &effects));
        if (!effects.send.empty()) apply(s, effects);
    }
    if (gpio_) {
        drive_gpio();
        // A blinking output changes with no report or command to wake the loop. Only real lines
        // need that moment met, so without GPIO it does not shorten the wait.
        next = std::min(next, served_.front().module->behaviour().next_output_change(now));
    }
    return next;
}

// One round of the loop: timers first, then a poll set built afresh from the current state, then
// the handlers of what is ready. A negative timeout_ms sets no limit of its own.
void Server::step(int timeout_ms) {
    if (quit_) return;
    std::uint64_t next = tick();
    const std::uint64_t now_us = steady_us();
    std::vector<pollfd> fds;
    std::vector<std::function<void(short)>> handlers;
    // Fills both lists together: handlers[i] belongs to fds[i].
    auto watch = [&](int fd, short events, std::function<void(short)> handler) {
        fds.push_back({fd, events, 0});
        handlers.push_back(std::move(handler));
    };
    // Watched first, so on an ending signal quit_ is set before the other handlers of this round,
    // and the dispatch loop skips them.
    watch(signal_fd_, POLLIN, [this](short) {
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
        say(std::string(signal_name(static_cast<int>(info.ssi_signo))) + ": tearing down");
        quit_ = true;
    });
    for (Served& s : served_) {
        if (s.fd < 0) continue;
        const bool waits = burst_waits(s.burst_left, s.burst_every_us, s.burst_due_us, now_us);
        short events = 0;
        // A module told to fail writes is left out of POLLIN: its unread reports would otherwise
        // wake poll() at once, round after round.
        if (!s.module->fail_writes()) events |= POLLIN;
        // POLLOUT is asked for only with something to send, since an idle node is writable and
        // would keep the loop spinning.
        if (!s.queue.empty() || (s.burst_left != 0 && !waits)) events |= POLLOUT;
        // Rounds up, so 2500 us becomes 3 ms: rounding down would wake the loop before the report
        // is due. The difference cannot go below zero, as `waits` was worked out from the same
        // now_us.
        if (s.queue.empty() && waits) next = std::min(next, (s.burst_due_us - now_us + 999) / 1000);  // when due
        // Holding a reference to `s` is sound because served_ does not change between start() and
        // stop().
        watch(s.fd, events, [&s, this](short revents) {
            if (revents & POLLOUT) flush(s);
            if (revents & POLLIN) read_reports(s);
        });
    }
    if (stdin_) {
        watch(stdin_->in, POLLIN, [this](short) {
            // The end of standard input only stops the watching; the modules go on being served.
            if (!read_lines(*stdin_)) stdin_.reset();
        });
    }
    if (listen_fd_ >= 0) {
        const std::uint64_t now_ms = now_us / 1000;
        if (now_ms >= accept_paused_until_ms_) {
            watch(listen_fd_, POLLIN, [this](short) { accept_client(); });
        } else {
            next = std::min(next, accept_paused_until_ms_ - now_ms);
        }
    }
    for (const Control& client : clients_) {
        // Looks the client up by descriptor when it runs, because accept_client() may have added
        // to clients_ earlier in the same round.
        watch(client.in, POLLIN, [this, fd = client.in](short) {
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Control& c) { return c.in == fd; });
            if (it == clients_.end() || read_lines(*it)) return;
            ::close(fd);
            clients_.erase(
                std::find_if(clients_.begin(), clients_.end(), [&](const Control& c) { return c.in == fd; }));
        });
    }
    if (gpio_) {
        for (int fd : gpio_->event_fds()) {
            watch(fd, POLLIN, [this, fd](short) {
                // Drained before the lines are read: a change that comes in between makes the
                // descriptor readable again, whereas the other order could throw away its event.
                gpio_->consume(fd);
                read_gpio();
            });
        }
    }
    // kNoChange becomes -1, which waits without limit, and longer waits are cut to a minute. The
    // caller's limit then applies if it is shorter: next = 250 with timeout_ms = 100 waits 100 ms.
    int timeout =
        next == device::ModuleBehaviour::kNoChange ? -1 : static_cast<int>(std::min<std::uint64_t>(next, 60000));
    if (timeout_ms >= 0 && (timeout < 0 || timeout > timeout_ms)) timeout = timeout_ms;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
        say(std::string("poll: ") + std::strerror(errno));
        quit_ = true;
        exit_code_ = 1;
        return;
    }
    // After an interrupted poll `ready` is -1 and no handler runs. quit_ is tested before each
    // one, so nothing more is handled once a handler has asked to end.
    for (std::size_t i = 0; i < fds.size() && ready > 0 && !quit_; ++i) {
        if (fds[i].revents != 0) handlers[i](fds[i].revents);
    }
}

int Server::run() {
    while (!quit_) step();
    // Done before returning, so every gadget is off the bus by the time the caller has the exit
    // code.
    stop();
    return exit_code_;
}

}  // namespace kestrum::gadget

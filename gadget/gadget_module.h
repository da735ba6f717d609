// One module of kestrum-gadget, and its control lines and log (portable: no I/O).
//
// The module's behaviour is device/module_behaviour.h, the one the virtual module has;
// this adds what the gadget's operator controls (control lines) and what it records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/module_behaviour.h"
#include "protocol/identity.h"

namespace kestrum::gadget {

// The bytes of a report on the USB wire: 8, without the report ID hidraw adds on the host.
inline constexpr std::size_t kWireReportLength = 8;

// ---- Control lines -------------------------------------------------------------------------
enum class Verb { Set, Status, Report, Unplug, Plug, FailWrites, Stuck, UnplugAfter, Wire, Burst, Quit };

struct Command {
    ProductId module = 0;  // 0: the first module
    Verb verb = Verb::Status;
    int line = 0;             // Stuck: 0..7
    int level = 0;            // Stuck: 0, 1 or device::ModuleBehaviour::kNotStuck
    std::uint64_t value = 0;  // Set: the lines; FailWrites, Wire: 0 or 1; UnplugAfter, Burst: N
    std::uint64_t every_ms = 0;  // Burst: 0 back to back, else one report every EVERY_MS
};

// "set 0x05", "289 stuck 3 1", ... (see --help). false with why otherwise.
bool parse_command(const std::string& line, Command* command, std::string* error);

// ---- Log ---------------------------------------------------------------------------------------
// One JSON line:
//   {"time":"2026-12-15T21:40:00.125Z","t_us":8123456,"module":"261","event":"received",
//    "report":"55 AA 45 00 01 00 00 00","meaning":"output 1 high"}
// t_us: the machine's monotonic clock (CLOCK_MONOTONIC) in microseconds, to compare with
// other programs' times on the same machine.
// events: "received" (with meaning), "sent" (with why: "input request", "inputs changed",
// "asked", "burst"), "dropped" (with why), "unplugged", "plugged", "started" (with udc),
// "stopped", "plug-failed" and "unplug-failed" (with why). `report` is left out when empty.
std::string log_line(std::uint64_t wall_ms, std::uint64_t t_us, ProductId module, const std::string& event,
                     const std::vector<std::uint8_t>& report, const char* key = nullptr, const std::string& text = {});

// A paced burst: when the next report is due, after one due at `due_us` went out at `now_us`.
// Each is due `every_us` after the one before; once a report went out a whole interval or more
// late, the next is due `every_us` after it went out (the ones after a stall never bunch up).
std::uint64_t next_paced_due(std::uint64_t due_us, std::uint64_t now_us, std::uint64_t every_us);

// ---- The module ---------------------------------------------------------------------------------
class GadgetModule {
public:
    GadgetModule(ProductId product_id, bool loopback, std::uint64_t now_ms);

    ProductId product_id() const { return behaviour_.product_id(); }
    device::ModuleBehaviour& behaviour() { return behaviour_; }
    const device::ModuleBehaviour& behaviour() const { return behaviour_; }

    struct Sent {
        device::InputReport report;  // report ID first, as the behaviour gives it
        const char* why;
    };
    struct Effects {
        std::vector<Sent> send;
        bool unplug = false;
        bool plug = false;
        bool quit = false;
        std::uint64_t burst = 0;  // input reports to send back to back, as fast as the host takes them
        std::uint64_t burst_every_ms = 0;  // 0: back to back; else one report of the burst every so many ms
        std::string reply;        // to a control line: "ok", "error: ...", or the status
    };

    // A report as read from the gadget's node (kWireReportLength bytes; shorter ones are
    // padded with zeros as the host's HID layer would).
    Effects on_report(const std::uint8_t* data, std::size_t length, std::uint64_t now_ms);
    Effects on_command(const Command& command, std::uint64_t now_ms);
    // Input lines changed by a wired blinking output, and answers due: see ModuleBehaviour::tick.
    std::uint64_t tick(std::uint64_t now_ms, Effects* effects);
    // Lines read from real input lines (GPIO) replace those set from outside.
    Effects on_lines(std::uint8_t lines, std::uint64_t now_ms);
    // The next report of a burst: the input lines (as set from outside) advance by one.
    Effects burst_step(std::uint64_t now_ms);

    // The module's gadget is bound to its UDC and its node open: the host sees it. A plug
    // command asks for that (Effects::plug) and leaves the module unplugged until then.
    void plugged_in() { behaviour_.set_attached(true); }

    bool fail_writes() const { return fail_writes_; }
    std::uint64_t reports_sent() const { return sent_; }
    void count_sent() { ++sent_; }
    // "261 plugged outputs=high,low,blink 0.5/0.3,low lines=0x05 read=0x07 received=12 sent=3 fail-writes=off"
    std::string status(std::uint64_t now_ms) const;

private:
    device::ModuleBehaviour behaviour_;
    bool fail_writes_ = false;
    std::uint64_t sent_ = 0;
};

}  // namespace kestrum::gadget

// kestrumctl: the module interface from the command line.
//
// Each command makes the call the dialog's button makes (through the same module and input
// layers), prints the same two lines the dialog shows, and ends with an exit code a script
// can rely on. Everything but main() lives here, so tests run commands in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "protocol/identity.h"
#include "platform/hid_platform.h"
#include "sim/hid_virtual.h"
#include "sim/virtual_module.h"

namespace kestrum::ctl {

// The program's exit codes.
enum ExitCode : int {
    kExitOk = 0,          // the call succeeded
    kExitFailed = 1,      // the call returned false or found nothing
    kExitUsage = 2,       // bad command line
    kExitPermission = 3,  // a module's device could not be opened for lack of permission
    kExitTimeout = 4,     // no input report in time
};

enum class Command { None, Help, Search, High, Low, Blink, Input, Reset, Monitor, List };

// One step of --simulate-inputs: after `delay_ms`, a virtual module sets its input lines,
// or is unplugged or plugged in again.
struct InputStep {
    enum class Action { Inputs, Unplug, Plug };
    std::uint32_t delay_ms = 0;
    std::uint16_t product_id = 0;  // 0: the first virtual module
    Action action = Action::Inputs;
    std::uint8_t lines = 0;  // Inputs
};

// "VALUE@DELAY,..." with VALUE the eight input lines (0x05, 5), "unplug" or "plug", each
// optionally prefixed by a product ID ("289:0x0F"), and DELAY in milliseconds after the
// step before ("100ms" or "100"). false with a message otherwise.
bool parse_input_steps(const std::string& text, std::vector<InputStep>* steps, std::string* error);

inline constexpr std::uint32_t kDefaultInputTimeoutMs = 1000;

struct Options {
    Command command = Command::None;
    std::string help_command;  // Help: the command whose help was asked for, if any
    ProductId product_id = 0;
    int output = 0;       // high, low, blink: 1..4
    int high_tenths = 0;  // blink: 1..15
    int low_tenths = 0;   // blink: 1..15
    bool json = false;
    bool simulate = false;
    std::vector<std::uint16_t> simulated;  // the virtual modules of --simulate
    bool timeout_given = false;
    std::uint32_t timeout_ms = kDefaultInputTimeoutMs;
    bool count_given = false;
    std::uint32_t count = 0;
    std::string vcd_path;                     // monitor --vcd: empty when none
    std::vector<InputStep> simulated_inputs;  // --simulate-inputs
};

// The command line without the program's name. false with a message on bad usage.
bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* error);

// The text of --help; with a command's name, that command's help.
std::string help_text(const std::string& command = {});

// A module that went away (present false) or came back while a source listens.
struct ModuleChange {
    bool present = false;
    std::uint16_t product_id = 0;
    std::string path;
};

// Something that happened to a device being listened to: "node_lost" (its read failed; it
// is read again when it is back) or "node_opened" (it appeared while listening).
struct InputEvent {
    std::string event;
    std::string node;
    std::string message;  // for a person: what happened and what follows
};

// Input reports, however this build receives them.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Starts listening. Reports sent before this are not seen. false with *error when
    // nothing can be heard at all; *permission tells whether that is for lack of access.
    virtual bool start(std::string* error, bool* permission) = 0;
    // Waits up to `timeout` for the next input report and decodes it. Returns false early
    // when a module change is waiting, so that changes() keeps the order of events.
    virtual bool next(usb_in_report* report, std::chrono::milliseconds timeout) = 0;
    // Modules unplugged and plugged in again since the last call, oldest first; a module that
    // appears for the first time while the source listens counts as plugged in again.
    virtual std::vector<ModuleChange> changes() { return {}; }
    // What went wrong since the last call and did not stop the listening (a module that
    // appeared but cannot be opened), one message each.
    virtual std::vector<std::string> warnings() { return {}; }
    // The devices lost and found since the last call.
    virtual std::vector<InputEvent> events() { return {}; }
};

// What one run talks to: the HID seam the module layer uses, and the input reports.
class Backend {
public:
    virtual ~Backend() = default;
    virtual HidPlatform& hid() = 0;
    virtual std::unique_ptr<InputSource> input() = 0;
    // Right after an open on hid() failed: whether it was refused for lack of permission.
    virtual bool last_open_denied() const { return false; }
    // How to get access, for the message that goes with kExitPermission.
    virtual std::string permission_hint() const { return {}; }
};

// The virtual modules of --simulate: the listed modules among a mouse and a keyboard.
class SimulatedBackend : public Backend {
public:
    // real_pauses: sleep the module layer's 20 ms pauses, as a real run does.
    explicit SimulatedBackend(const std::vector<std::uint16_t>& product_ids, bool real_pauses = true);
    ~SimulatedBackend() override;
    HidPlatform& hid() override { return hid_; }
    // Listening starts the steps of --simulate-inputs, once.
    std::unique_ptr<InputSource> input() override;
    sim::VirtualBench& bench() { return bench_; }
    VirtualHid& virtual_hid() { return hid_; }

    // The steps to play once the first input source starts listening (see InputStep).
    void set_steps(std::vector<InputStep> steps);
    // Plays them on a thread of its own, once; stop_steps() or the backend's destruction
    // ends it.
    void play_steps();
    void stop_steps();

private:
    sim::VirtualBench bench_;
    VirtualHid hid_;
    std::vector<InputStep> steps_;
    struct Player;
    std::unique_ptr<Player> player_;
};

// Input reports from a bench's input sink, decoded as every input report is.
std::unique_ptr<InputSource> bench_input(sim::VirtualBench& bench);

// This build's own devices (hidraw on Linux, SetupAPI and raw input on Windows).
std::unique_ptr<Backend> system_backend();

// Runs one parsed command and returns its exit code. `interrupted` is polled while a
// command waits (monitor, input); it ends the wait.
int execute(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
            const std::function<bool()>& interrupted = {});

struct RunSettings {
    bool real_pauses = true;            // for --simulate
    std::function<bool()> interrupted;  // see execute()
};

// The whole program: arguments (without the program's name) to exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunSettings& settings = {});

}  // namespace kestrum::ctl

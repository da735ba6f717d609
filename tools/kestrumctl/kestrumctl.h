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

#include "host/backend.h"
#include "host/failure.h"
#include "protocol/identity.h"
#include "signal/steps.h"

namespace kestrum::ctl {

// The program's exit codes.
enum ExitCode : int {
    kExitOk = 0,          // the call succeeded
    kExitFailed = 1,      // the call returned false or found nothing
    kExitUsage = 2,       // bad command line
    kExitPermission = 3,  // a module's device could not be opened for lack of permission
    kExitTimeout = 4,     // no input report in time
};

// kestrumctl's one mapping of a host::Failure to its exit code: a refusal for lack of
// permission and a time-out (or an interruption) have their own; a bad value is bad usage;
// everything else is a call that failed or found nothing.
inline int exit_code(host::FailureKind kind) {
    using host::FailureKind;
    switch (kind) {
    case FailureKind::None:
        return kExitOk;
    case FailureKind::NoPermission:
        return kExitPermission;
    case FailureKind::TimedOut:
        return kExitTimeout;
    case FailureKind::NotAProductId:
    case FailureKind::BadArgument:
        return kExitUsage;
    case FailureKind::NotAModule:
    case FailureKind::NotFound:
    case FailureKind::OpenFailed:
    case FailureKind::WriteFailed:
    case FailureKind::ListUnavailable:
    case FailureKind::ListenFailed:
    case FailureKind::Unsupported:
    case FailureKind::WrongState:
    case FailureKind::TraceFile:
    case FailureKind::Internal:
        return kExitFailed;
    }
    return kExitFailed;
}

enum class Command { None, Help, Version, Search, High, Low, Blink, Input, Reset, Monitor, List, Wait, Pattern };

// One step of --simulate-inputs (the host layer plays them).
using host::InputStep;

// "VALUE@DELAY,..." with VALUE the eight input lines (0x05, 5), "unplug" or "plug", each
// optionally prefixed by a product ID ("289:0x0F"), and DELAY in milliseconds after the
// step before ("100ms" or "100"). false with a message otherwise.
bool parse_input_steps(const std::string& text, std::vector<InputStep>* steps, std::string* error);

inline constexpr std::uint32_t kDefaultInputTimeoutMs = 1000;

struct Options {
    Command command = Command::None;
    std::string help_command;  // Help: the command whose help was asked for, if any
    ProductId product_id = 0;
    std::string product_text;  // the product ID as given
    int output = 0;            // high, low, blink: 1..4
    int high_tenths = 0;       // blink: 1..15
    int low_tenths = 0;        // blink: 1..15
    bool json = false;
    bool simulate = false;
    std::vector<std::uint16_t> simulated;  // the virtual modules of --simulate
    bool timeout_given = false;
    std::uint32_t timeout_ms = kDefaultInputTimeoutMs;
    bool count_given = false;
    std::uint32_t count = 0;
    std::vector<ProductId> monitored;          // monitor PID...: only these modules (none: every one)
    std::string vcd_path;                      // monitor --vcd: empty when none
    bool initial_state = true;                 // monitor: ask each module for its state first
    bool gone = false;                         // wait --gone: for the module to go
    std::string serial;                        // --serial: the unit, among modules of one product ID
    std::string unit_path;                     // --path: the same by its interface path
    std::vector<InputStep> simulated_inputs;   // --simulate-inputs
    unsigned edges = 0;                        // monitor --edges: a mask of signal::EdgeKinds; 0: none
    std::uint8_t lines = 0xFF;                 // monitor --lines: the lines watched, line N in bit N
    std::uint32_t debounce_ms = 0;             // monitor --debounce
    std::vector<signal::PatternStep> pattern;  // pattern: its steps
    std::uint32_t repeat = 1;                  // pattern --repeat
};

// The command line without the program's name. false with a message on bad usage.
bool parse_arguments(const std::vector<std::string>& args, Options* options, std::string* error);

// The text of --help; with a command's name, that command's help.
std::string help_text(const std::string& command = {});

// The line of --version: "kestrumctl <project version>".
std::string version_text();

// What a command talks to, and its input reports: the host layer's, as the library's.
using host::Backend;
using host::bench_input;
using host::InputEvent;
using host::InputSource;
using host::ModuleChange;
using host::SimulatedBackend;
using host::system_backend;

// Runs one parsed command and returns its exit code. `interrupted` is polled while a
// command waits (monitor, input); it ends the wait.
int execute(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
            const std::function<bool()>& interrupted = {});

struct RunSettings {
    bool real_pauses = true;            // for --simulate
    std::function<bool()> interrupted;  // see execute()
    // Why standard output could not be written ("No space left on device"), when known.
    std::function<std::string()> output_error;
};

// The whole program: arguments (without the program's name) to exit code. What it printed
// must have reached `out`: when it could not be written, the program says so and fails
// (exit code 1, unless the command failed already with its own).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunSettings& settings = {});

}  // namespace kestrum::ctl

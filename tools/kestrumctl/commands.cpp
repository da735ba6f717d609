// kestrumctl: one command, one call of the module interface, one exit code.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrumctl.h"
#include "module/usb_io.h"
#include "module/usb_io_calls.h"
#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "host/engine.h"
#include "host/session.h"
#include "protocol/product_id.h"
#include "host/initial_state.h"
#include "host/monitoring.h"
#include "host/play.h"
#include "host/unit_wait.h"
#include "record/input_event.h"
#include "record/json_text.h"
#include "record/output.h"
#include "record/recorder.h"
#include "record/vcd.h"
#include "signal/player.h"

namespace kestrum::ctl {
namespace {

constexpr const char* kProgram = "kestrumctl: ";
constexpr std::chrono::milliseconds kWaitSlice(100);  // how often a wait looks at `interrupted`

// ---- JSON ----------------------------------------------------------------------------

// Members keep the order they were added in, as the README shows them.
using record::Json;
using record::json_text;
const auto dump = record::json_line;

// ---- Reporting ------------------------------------------------------------------------

using host::Failure;
using host::FailureKind;

const char* command_name(Command c) {
    switch (c) {
    case Command::Search:
        return "search";
    case Command::High:
        return "high";
    case Command::Low:
        return "low";
    case Command::Blink:
        return "blink";
    case Command::Input:
        return "input";
    case Command::Reset:
        return "reset";
    case Command::Monitor:
        return "monitor";
    case Command::List:
        return "list";
    case Command::Wait:
        return "wait";
    case Command::Pattern:
        return "pattern";
    case Command::None:
    case Command::Help:
    case Command::Version:
        break;
    }
    return "";
}

// ---- The commands ---------------------------------------------------------------------

class Runner {
public:
    Runner(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
           const std::function<bool()>& interrupted)
        : o_(options),
          out_(out),
          err_(err),
          interrupted_(interrupted),
          engine_(host::Engine::over(backend)),
          session_(engine_->session()) {
        // --serial, --path: the calls for the product ID find that unit and no other.
        if (o_.product_id != 0) session_.select_unit({o_.product_id, o_.serial, o_.unit_path});
    }

    int run() {
        switch (o_.command) {
        case Command::Search:
        case Command::High:
        case Command::Low:
        case Command::Blink:
        case Command::Reset:
        case Command::Input:
            return call();
        case Command::Monitor:
            return monitor();
        case Command::List:
            return list();
        case Command::Wait:
            return wait();
        case Command::Pattern:
            return pattern();
        case Command::None:
        case Command::Help:
        case Command::Version:
            break;
        }
        return kExitUsage;
    }

private:
    bool interrupted() const { return interrupted_ && interrupted_(); }

    void error(const std::string& message) { err_ << kProgram << message << '\n'; }

    // The call text, exactly as the dialog's Function Call box shows it.
    std::string call_text() const {
        const ProductId id = o_.product_id;
        switch (o_.command) {
        case Command::Search:
            return usb_io_init_text(id);
        case Command::High:
            return usb_io_output_text(id, o_.output);
        case Command::Low:
            return usb_io_output_text(id, -o_.output);
        case Command::Blink:
            return usb_io_blink_text(id, blink_time(), o_.output);
        case Command::Input:
            return usb_in_request_text(id);
        case Command::Reset:
            return usb_io_reset_text(id);
        default:
            return {};
        }
    }

    std::uint8_t blink_time() const { return blink_time_from(o_.high_tenths, o_.low_tenths); }

    int make_call() const {
        const ProductId id = o_.product_id;
        const auto code = static_cast<signed char>(o_.output);
        switch (o_.command) {
        case Command::Search:
            return usb_io_init(id);
        case Command::High:
            return usb_io_output(id, 0, code, 0, 0, 0);
        case Command::Low:
            return usb_io_output(id, 0, static_cast<signed char>(-code), 0, 0, 0);
        case Command::Blink:
            return usb_io_output(id, blink_time(), code, 0, 0, 0);
        case Command::Input:
            return usb_in_request(id);
        case Command::Reset:
            return usb_io_reset(id);
        default:
            return 0;
        }
    }

    // The Return Value box's text.
    std::string result_text(int value) const {
        if (o_.command != Command::Search) return usb_io_result_word(value);
        return usb_io_init_result_text(value);
    }

    bool succeeded(int value) const {
        if (o_.command == Command::Search) return value != 0 && static_cast<std::uint32_t>(value) != 0xFFFF;
        return value != 0;
    }

    int call() {
        const std::string text = call_text();
        if (!o_.json) out_ << "Function Call : " << text << std::endl;

        // Listen before asking: the answer may come back while the request is written.
        Failure listening;
        if (o_.command == Command::Input) listening = listen();

        const int value = make_call();
        const std::string result = result_text(value);
        if (!o_.json) out_ << "Return Value : " << result << std::endl;

        Failure outcome;
        if (!succeeded(value)) {
            outcome = session_.explain(o_.product_id);
            const std::string hint = decimal_hint(o_.product_text);
            if (outcome && !hint.empty()) outcome.message += " (" + hint + ")";
        } else if (listening) {
            outcome = listening;
        }

        Json input = nullptr;
        if (o_.command == Command::Input && !outcome) {
            usb_in_report report{};
            if (wait_for_answer(&report)) {
                const record::Event event = record::input_event(report, usb_in_take_count());
                if (o_.json) {
                    input = Json::object();
                    record::input_json(input, event);
                } else {
                    out_ << "Input :" << event.line << std::endl;
                }
            } else {
                outcome = {FailureKind::TimedOut, std::string(interrupted() ? "interrupted: " : "") + "no input report from " +
                                             product_hex(o_.product_id) + " within " + std::to_string(o_.timeout_ms) +
                                             " ms"};
            }
        }

        if (o_.json) {
            Json object;
            object["command"] = command_name(o_.command);
            object["product_id"] = product_label(o_.product_id);  // as the list writes it
            object["pid"] = o_.product_id;
            object["function_call"] = text;
            object["return_value"] = result;
            object["value"] = value;
            if (o_.command == Command::Input) object["input"] = input;
            object["exit_code"] = exit_code(outcome.kind);
            if (!outcome.message.empty()) object["error"] = outcome.message;
            out_ << dump(object) << std::endl;
        }
        if (!outcome.message.empty()) error(outcome.message);
        return exit_code(outcome.kind);
    }

    // The first input report of the requested module, within the timeout.
    bool wait_for_answer(usb_in_report* report) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.timeout_ms);
        return wait_loop(deadline, [&](const usb_in_report& r) {
            if (static_cast<std::uint32_t>(r.pid) != o_.product_id) return false;
            *report = r;
            return true;
        });
    }

    // Waits until `take` accepts a report (true), or the deadline passes or the run is
    // interrupted (false). What has arrived already is looked at even when the deadline has
    // passed: a timeout of 0 means "what is there now". Modules unplugged and plugged in
    // again go to `changed`, in their order among the reports; it returns false to end the wait.
    // `tick`, when given, is asked before every wait how long it may last at most (it may
    // shorten *slice); true from it ends the wait as `take` does.
    template <typename Take>
    bool wait_loop(std::chrono::steady_clock::time_point deadline, Take take,
                   const std::function<bool(const ModuleChange&)>& changed = {},
                   const std::function<bool(std::chrono::milliseconds*)>& tick = {}) {
        using Clock = std::chrono::steady_clock;
        constexpr int kLateReports = 64;  // looked at after the deadline, at most
        int late = 0;
        bool settled = false;
        while (!interrupted()) {
            std::chrono::milliseconds slice = kWaitSlice;
            if (tick && tick(&slice)) return true;
            const Clock::time_point now = Clock::now();
            const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                             : std::chrono::milliseconds(0);
            // Everything in the order the engine's reading thread heard it: what happened on
            // the way to a report comes before it.
            host::Arrival a;
            const bool got = engine_->next_arrival(&a, std::min(left, slice));
            const bool report = got && a.kind == host::Arrival::Kind::Report;
            if (got && !report && !notice(a, changed)) return false;
            if (report && take(a.report)) return true;
            if (Clock::now() >= deadline && (!report || ++late > kLateReports)) {
                // Time is up: once more, with what reached the engine's reading thread by now.
                if (got || settled) return false;
                settled = true;
                engine_->settle();
            }
        }
        return false;
    }

    // Warnings on stderr; lost and found devices on stderr too, except under monitor --json,
    // where the modules' changes are its disconnected and reconnected events. false when
    // `changed` ends the wait.
    bool notice(const host::Arrival& a, const std::function<bool(const ModuleChange&)>& changed) {
        switch (a.kind) {
        case host::Arrival::Kind::Warning:
            error(a.warning);
            return true;
        case host::Arrival::Kind::Event:
            if (!(o_.json && o_.command == Command::Monitor)) error(a.event.message);
            return true;
        case host::Arrival::Kind::Change:
            return !changed || changed(a.change);
        case host::Arrival::Kind::Report:
            break;
        }
        return true;
    }

    // Starts the engine's reading thread; on failure says why.
    Failure listen() { return engine_->listen_stream(); }

    // A failure of a command that prints no object of its own: the message, and under
    // --json one object with the error and the exit code.
    int fail(const Failure& failure) {
        if (o_.json) {
            Json object;
            object["error"] = failure.message;
            object["exit_code"] = exit_code(failure.kind);
            out_ << dump(object) << std::endl;
        }
        error(failure.message);
        return exit_code(failure.kind);
    }

    // Every module present now, as the list shows them (the unit of --serial and --path
    // alone, when given).
    std::vector<host::ModuleIdentity> present_modules(host::Failure* failure) {
        std::vector<host::ModuleIdentity> modules = session_.present_modules(failure);
        modules.erase(std::remove_if(modules.begin(), modules.end(),
                                     [&](const host::ModuleIdentity& m) {
                                         return (!o_.serial.empty() && m.serial != o_.serial) ||
                                                (!o_.unit_path.empty() && m.path != o_.unit_path);
                                     }),
                      modules.end());
        return modules;
    }

    int monitor() {
        const Failure listening = listen();
        if (listening) return fail(listening);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline =
            o_.timeout_given ? Clock::now() + std::chrono::milliseconds(o_.timeout_ms) : Clock::time_point::max();

        // The trace declares every module present now; see docs/traces.md for later ones.
        host::Failure unlisted;  // a list that is unavailable declares no module
        const auto present = present_modules(&unlisted);
        const std::vector<std::uint16_t> declared = host::Monitoring::declared(present);

        std::unique_ptr<record::FileOutput> file;
        std::unique_ptr<record::VcdWriter> vcd;
        if (!o_.vcd_path.empty()) {
            std::string why;
            if (!record::VcdWriter::fits(declared.size(), false, &why)) {
                return fail({FailureKind::TraceFile, "no trace written to " + o_.vcd_path + ": " + why +
                                              "; pick one module with --serial or --path"});
            }
            file = record::FileOutput::create(o_.vcd_path, &why);
            if (!file) return fail({FailureKind::TraceFile, why});
            record::VcdWriter::Settings settings;
            settings.version = std::string("kestrumctl ") + KESTRUMCTL_VERSION;
            settings.date = record::utc_text(std::chrono::system_clock::now());
            vcd = std::make_unique<record::VcdWriter>(*file, declared, settings);
        }
        // Nothing to show yet is no failure: modules plugged in later are monitored too.
        if (!unlisted && present.empty()) {
            error("no module present; waiting for one" +
                  (o_.vcd_path.empty() ? std::string()
                                       : " (" + o_.vcd_path + " will hold no wires: its header says so)"));
        }

        record::StreamOutput standard_output(out_, "standard output");
        // With --edges, standard output has the edges (and the modules' changes) as events
        // of their own; the reports go to the trace alone.
        const bool edges = o_.edges != 0;
        record::Recorder::Outputs outputs;
        (o_.json ? outputs.json_lines : outputs.text) = edges ? nullptr : &standard_output;
        outputs.vcd = vcd.get();
        record::Recorder::Outputs shown_outputs;
        if (edges) (o_.json ? shown_outputs.json_lines : shown_outputs.text) = &standard_output;
        host::Monitoring::Settings settings;
        settings.tool = "kestrumctl";
        settings.version = KESTRUMCTL_VERSION;
        settings.initial_state = o_.initial_state;
        settings.edges = o_.edges;
        settings.lines = o_.lines;
        settings.debounce_ms = o_.debounce_ms;
        settings.count_given = o_.count_given;
        settings.count = o_.count;
        settings.vcd_path = o_.vcd_path;
        host::Monitoring monitoring(present, settings, outputs, shown_outputs,
                                    [this](const std::string& warning) { error(warning); });

        if (monitoring.asks()) {
            monitoring.ask();
            wait_loop(
                std::min(deadline, Clock::now() + host::InitialState::kTimeout),
                [&](const usb_in_report& report) { return monitoring.early_report(report, usb_in_take_count()); },
                [&](const ModuleChange& change) {
                    monitoring.early_change(change);
                    return true;
                });
        }
        if (monitoring.begin()) {
            wait_loop(
                deadline, [&](const usb_in_report& report) { return monitoring.report(report, usb_in_take_count()); },
                [&](const ModuleChange& change) { return monitoring.change(change); },
                [&](std::chrono::milliseconds* slice) { return monitoring.tick(slice); });
        }
        const bool output_lost = !standard_output.error().empty();
        bool written = monitoring.finish(output_lost);
        // A file that could not be written in full is a failure, whatever else happened.
        if (file && !file->close() && written) written = false;
        // Standard output lost, the trace whole: run() says so, as for every command.
        if (output_lost && written) return kExitFailed;
        if (!written) {
            std::string why = output_lost ? std::string() : monitoring.error();
            if (why.empty() && file) why = file->error();
            return fail({FailureKind::TraceFile, why + (file ? " (the trace in " + o_.vcd_path + " is incomplete)" : "")});
        }
        const Failure short_of = monitoring.shortfall(interrupted(), o_.timeout_ms);
        return short_of ? fail(short_of) : kExitOk;
    }

    int wait() {
        // Virtual modules play their --simulate-inputs steps (an unplug, a plug) once
        // something listens; the system's modules are looked at in the list alone.
        if (o_.simulate) {
            const Failure listening = listen();
            if (listening) return fail(listening);
        }
        const int timeout = o_.timeout_given ? static_cast<int>(std::min<std::uint32_t>(o_.timeout_ms, 0x7FFFFFFF)) : -1;
        const Failure waited = host::wait_for_unit(session_, {o_.product_id, o_.serial, o_.unit_path}, o_.gone, timeout,
                                                   [&] { return interrupted(); });
        if (waited) return fail(waited);
        const std::string unit = product_label(o_.product_id) + (o_.serial.empty() ? "" : " with serial " + o_.serial);
        if (o_.json) {
            Json object;
            object["command"] = command_name(o_.command);
            object["product_id"] = product_label(o_.product_id);
            object["pid"] = o_.product_id;
            object["present"] = !o_.gone;
            object["exit_code"] = kExitOk;
            out_ << dump(object) << std::endl;
        } else {
            out_ << "module " << unit << (o_.gone ? " is gone" : " is present") << std::endl;
        }
        return kExitOk;
    }

    // pattern PID N STEPS: one output report per step, each when it is due (signal/player.h).
    int pattern() {
        const ProductId id = o_.product_id;
        using Clock = std::chrono::steady_clock;
        const Clock::time_point origin = Clock::now();
        const auto now_us = [origin] {
            return static_cast<signal::Micros>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count());
        };
        signal::PlayClock clock{now_us, [&](signal::Micros until) {
                                    // In slices, so that Ctrl+C is heard while a step is held.
                                    for (;;) {
                                        if (interrupted()) return false;
                                        const signal::Micros now = now_us();
                                        if (now >= until) return true;
                                        std::this_thread::sleep_for(
                                            std::chrono::microseconds(std::min<signal::Micros>(until - now, 50'000)));
                                    }
                                }};
        const auto call_of = [&](bool level) {
            return level ? usb_io_output_text(id, o_.output) : usb_io_output_text(id, -o_.output);
        };
        const std::uint64_t total = static_cast<std::uint64_t>(o_.pattern.size()) * o_.repeat;
        const auto milliseconds = [](signal::Micros us) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
            return std::string(text);
        };
        // Every object names the command, the module and the output first.
        const auto pattern_object = [&] {
            Json object;
            object["command"] = "pattern";
            object["product_id"] = product_label(id);
            object["pid"] = id;
            object["output"] = o_.output;
            return object;
        };
        const signal::PlayResult result =
            host::play_output(id, o_.output, o_.pattern, o_.repeat, clock, [&](const signal::PlayedStep& step) {
                const std::string result_word = usb_io_result_word(step.written ? 1 : 0);
                if (o_.json) {
                    Json object = pattern_object();
                    object["step"] = step.index;
                    object["level"] = step.level ? 1 : 0;
                    object["due_us"] = step.due_us;
                    object["t_us"] = step.sent_us;
                    object["function_call"] = call_of(step.level);
                    object["return_value"] = result_word;
                    out_ << dump(object) << std::endl;
                } else {
                    out_ << "step " << step.index + 1 << " of " << total << " at " << milliseconds(step.sent_us)
                         << " ms (due " << milliseconds(step.due_us) << " ms): " << call_of(step.level) << " "
                         << result_word << std::endl;
                }
            });

        Failure outcome;
        const std::string played = std::to_string(result.steps) + " of " + std::to_string(total) + " steps played";
        if (result.failed) {
            outcome = session_.explain(id);
            if (!outcome) outcome.kind = FailureKind::WriteFailed;
            outcome.message = "pattern stopped: " + played + ": " + outcome.message;
        } else if (result.interrupted) {
            outcome = {FailureKind::TimedOut,
                       "interrupted: " + played + "; output " + std::to_string(o_.output) +
                           (result.left_low ? " driven low" : " could not be driven low: " + session_.explain(id).message)};
        }
        if (o_.json) {
            Json object = pattern_object();
            object["steps"] = result.steps;
            object["of"] = total;
            object["interrupted"] = result.interrupted;
            object["exit_code"] = exit_code(outcome.kind);
            if (!outcome.message.empty()) object["error"] = outcome.message;
            out_ << dump(object) << std::endl;
        }
        if (!outcome.message.empty()) error(outcome.message);
        return exit_code(outcome.kind);
    }

    int list() {
        host::Failure failure;
        const std::vector<host::ModuleIdentity> modules = present_modules(&failure);
        Failure outcome = failure;
        if (!failure && modules.empty()) {
            outcome = {FailureKind::NotFound,
                       "no module found" + host::WatchedHid::among_interfaces(session_.hid().interfaces())};
        }

        if (o_.json) {
            Json array = Json::array();
            for (const auto& m : modules) {
                Json module;
                module["product_id"] = product_label(m.product_id);  // as the text list writes it
                module["pid"] = m.product_id;
                json_text(module, "serial", m.serial);
                json_text(module, "path", m.path);
                array.push_back(module);
            }
            Json object;
            object["command"] = "list";
            object["modules"] = array;
            object["exit_code"] = exit_code(outcome.kind);
            if (!outcome.message.empty()) object["error"] = outcome.message;
            out_ << dump(object) << std::endl;
        } else {
            // Product ID, serial ("-" where the module has none) and path.
            for (const auto& m : modules) {
                out_ << product_label(m.product_id) << "  " << (m.serial.empty() ? "-" : m.serial) << "  " << m.path
                     << '\n';
            }
            out_.flush();
        }
        if (!outcome.message.empty()) error(outcome.message);
        return exit_code(outcome.kind);
    }

    const Options& o_;
    std::ostream& out_;
    std::ostream& err_;
    const std::function<bool()>& interrupted_;
    // The engine under every command: its session makes the calls, its reading thread hears
    // the reports (listen()), which this thread formats and writes.
    std::unique_ptr<host::Engine> engine_;
    host::Session& session_;
};

// What --help and --version print; empty for a command that runs.
std::string information(const Options& options) {
    if (options.command == Command::Help) return help_text(options.help_command);
    if (options.command == Command::Version) return version_text();
    return {};
}

}  // namespace

int execute(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
            const std::function<bool()>& interrupted) {
    if (const std::string text = information(options); !text.empty()) {
        out << text;
        return kExitOk;
    }
    Runner runner(options, backend, out, err, interrupted);
    return runner.run();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunSettings& settings) {
    // A failure before a command ran: the message on standard error and, with --json, one
    // object that a script reading standard output can take apart.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const auto fail = [&](int code, const std::string& message, const char* advice) {
        err << kProgram << message << '\n' << advice;
        if (json) {
            Json object;
            object["error"] = message;
            object["exit_code"] = code;
            out << dump(object) << std::endl;
        }
        return code;
    };

    // What was printed must have been written.
    const auto written = [&](int code) {
        if (out.flush()) return code;
        const std::string why = settings.output_error ? settings.output_error() : std::string();
        err << kProgram << "standard output: " << (why.empty() ? "cannot write" : why) << '\n';
        return code == kExitOk ? static_cast<int>(kExitFailed) : code;
    };

    Options options;
    std::string problem;
    if (!parse_arguments(args, &options, &problem)) {
        return written(fail(kExitUsage, problem, "Try 'kestrumctl --help'.\n"));
    }
    if (const std::string text = information(options); !text.empty()) {
        out << text;
        return written(kExitOk);
    }
    try {
        std::unique_ptr<Backend> backend;
        if (options.simulate) {
            // On Windows the virtual modules' reports come as raw input, as the dialog hears them.
            SimulatedBackend::Settings simulated_settings;
            simulated_settings.real_pauses = settings.real_pauses;
            simulated_settings.raw_input = true;
            auto simulated = std::make_unique<SimulatedBackend>(options.simulated, simulated_settings);
            simulated->set_steps(options.simulated_inputs);
            backend = std::move(simulated);
        } else {
            backend = system_backend();
        }
        return written(execute(options, *backend, out, err, settings.interrupted));
    } catch (const std::exception& e) {
        return written(fail(kExitFailed, e.what(), ""));
    }
}

}  // namespace kestrum::ctl

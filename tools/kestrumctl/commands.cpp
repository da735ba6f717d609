// kestrumctl: one command, one call of the module interface, one exit code.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "kestrumctl.h"
#include "module/usb_io.h"
#include "module/usb_io_calls.h"
#include "module/usb_io_ext.h"
#include "protocol/identity.h"
#include "platform/forwarding_hid.h"
#include "platform/hid_walk.h"
#include "tools/record/json_text.h"
#include "tools/record/trace.h"

namespace kestrum::ctl {
namespace {

constexpr const char* kProgram = "kestrumctl: ";
constexpr std::chrono::milliseconds kWaitSlice(100);  // how often a wait looks at `interrupted`

std::string format(const char* pattern, unsigned a) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

std::string hex(std::uint32_t value) { return format("0x%X", value); }

// ---- JSON ----------------------------------------------------------------------------

// Members keep the order they were added in, as the README shows them.
using record::Json;
using record::json_text;
const auto dump = record::json_line;

// ---- The seam, watched ------------------------------------------------------------------

// Forwards every call to the backend's seam and keeps what went wrong on the way, so a
// failed call can say which device failed and why. The module layer sees no difference.
class TracingHid final : public ForwardingHid {
public:
    struct Failure {
        std::string path;
        std::string error;
        bool denied = false;
    };

    explicit TracingHid(Backend& backend) : ForwardingHid(backend.hid()), backend_(backend) {}

    bool open_interface_set(HidInterfaceSet* set) override {
        interfaces_ = 0;
        if (ForwardingHid::open_interface_set(set)) return true;
        list_error_ = last_error();
        return false;
    }
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override {
        if (!ForwardingHid::enum_interface(set, index)) return false;
        interfaces_ = std::max<std::size_t>(interfaces_, index + 1);
        return true;
    }

    HidHandle open_device(const char* path) override {
        const HidHandle handle = ForwardingHid::open_device(path);
        if (handle == kInvalidHandle || handle == kNoHandle) {
            open_failures_.push_back({path, last_error(), backend_.last_open_denied()});
        } else {
            paths_[handle] = path;
        }
        return handle;
    }
    void close_device(HidHandle handle) override {
        paths_.erase(handle);
        ForwardingHid::close_device(handle);
    }
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        if (ForwardingHid::write_report(handle, data, length)) return true;
        const auto it = paths_.find(handle);
        write_failures_.push_back({it != paths_.end() ? it->second : std::string(), last_error(), false});
        return false;
    }

    std::size_t interfaces() const { return interfaces_; }
    const std::string& list_error() const { return list_error_; }
    const std::vector<Failure>& open_failures() const { return open_failures_; }
    const std::vector<Failure>& write_failures() const { return write_failures_; }

private:
    Backend& backend_;
    std::size_t interfaces_ = 0;
    std::string list_error_;
    std::vector<Failure> open_failures_;
    std::vector<Failure> write_failures_;
    std::map<HidHandle, std::string> paths_;
};

// The module layer's tables belong to one run: fresh at the start, and whatever the run
// opened is closed at its end.
class ModuleSession {
public:
    explicit ModuleSession(TracingHid& hid) {
        usb_io_clear_state();
        hid_platform_select(&hid);
    }
    ~ModuleSession() {
        usb_io_close_all();  // through hid_, still the seam in use
        hid_platform_select(nullptr);
    }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;
};

// ---- Reporting ------------------------------------------------------------------------

struct Outcome {
    int exit = kExitOk;
    std::string error;  // empty on success
};

// Why a call for `product_id` returned false or found nothing.
Outcome explain_failure(std::uint32_t product_id, const TracingHid& hid, const Backend& backend) {
    const std::string id = hex(product_id);
    if (!usb_io_valid_product(product_id)) {
        return {kExitFailed, id + " is not a module's product ID (modules have 0x261 to 0x26F and 0x281 to 0x28F)"};
    }
    for (const TracingHid::Failure& f : hid.open_failures()) {
        if (!usb_io_path_names(f.path.c_str(), product_id)) continue;
        if (f.denied) {
            std::string hint = backend.permission_hint();
            return {kExitPermission, "module " + id + " at " + f.path + ": no permission: " + f.error +
                                         (hint.empty() ? "" : "\n" + hint)};
        }
        return {kExitFailed, "module " + id + " at " + f.path + ": " + f.error};
    }
    if (!hid.write_failures().empty()) {
        const TracingHid::Failure& f = hid.write_failures().back();
        return {kExitFailed,
                "writing to module " + id + (f.path.empty() ? "" : " at " + f.path) + " failed: " + f.error};
    }
    if (!hid.list_error().empty()) {
        return {kExitFailed, "the list of HID interfaces is unavailable: " + hid.list_error()};
    }
    return {kExitFailed,
            "module " + id + " not found (HID interfaces present: " + std::to_string(hid.interfaces()) + ")"};
}

// The fields of one input report, added to `object` (monitor puts its time stamps first).
void input_fields(Json& object, const usb_in_report& report, std::int32_t count, const std::string& line) {
    object["line"] = line;
    object["pid"] = report.pid;
    object["status"] = report.status;
    object["button"] = report.button;
    object["mask"] = report.mask;
    object["count"] = count;
}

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
    case Command::None:
    case Command::Help:
        break;
    }
    return "";
}

// ---- The commands ---------------------------------------------------------------------

class Runner {
public:
    Runner(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
           const std::function<bool()>& interrupted)
        : o_(options), backend_(backend), out_(out), err_(err), interrupted_(interrupted), hid_(backend) {}

    int run() {
        ModuleSession session(hid_);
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
        case Command::None:
        case Command::Help:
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
        Outcome listening;
        if (o_.command == Command::Input) listening = listen();

        const int value = make_call();
        const std::string result = result_text(value);
        if (!o_.json) out_ << "Return Value : " << result << std::endl;

        Outcome outcome;
        if (!succeeded(value)) {
            outcome = explain_failure(o_.product_id, hid_, backend_);
        } else if (listening.exit != kExitOk) {
            outcome = listening;
        }

        Json input = nullptr;
        if (o_.command == Command::Input && outcome.exit == kExitOk) {
            usb_in_report report{};
            if (wait_for_answer(&report)) {
                const std::int32_t count = usb_in_take_count();
                const std::string line = usb_in_line(report, count);
                if (o_.json) {
                    input = Json::object();
                    input_fields(input, report, count, line);
                } else {
                    out_ << "Input :" << line << std::endl;
                }
            } else {
                outcome = {kExitTimeout, std::string(interrupted() ? "interrupted: " : "") + "no input report from " +
                                             hex(o_.product_id) + " within " + std::to_string(o_.timeout_ms) + " ms"};
            }
        }

        if (o_.json) {
            Json object;
            object["command"] = command_name(o_.command);
            object["product_id"] = o_.product_id;
            object["function_call"] = text;
            object["return_value"] = result;
            object["value"] = value;
            if (o_.command == Command::Input) object["input"] = input;
            object["exit_code"] = outcome.exit;
            if (!outcome.error.empty()) object["error"] = outcome.error;
            out_ << dump(object) << std::endl;
        }
        if (!outcome.error.empty()) error(outcome.error);
        return outcome.exit;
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
    template <typename Take>
    bool wait_loop(std::chrono::steady_clock::time_point deadline, Take take,
                   const std::function<bool(const ModuleChange&)>& changed = {}) {
        using Clock = std::chrono::steady_clock;
        constexpr int kLateReports = 64;  // looked at after the deadline, at most
        int late = 0;
        while (!interrupted()) {
            if (!report_notices(changed)) return false;
            const Clock::time_point now = Clock::now();
            const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                             : std::chrono::milliseconds(0);
            usb_in_report r{};
            const bool got = source_->next(&r, std::min(left, kWaitSlice));
            // What happened on the way to this report comes before it.
            if (!report_notices(changed)) return false;
            if (got && take(r)) return true;
            if (Clock::now() >= deadline && (!got || ++late > kLateReports)) return false;
        }
        return false;
    }

    // Warnings on stderr; lost and found devices on stderr too, except under monitor --json,
    // where the modules' changes are its disconnected and reconnected events. false when
    // `changed` ends the wait.
    bool report_notices(const std::function<bool(const ModuleChange&)>& changed) {
        for (const std::string& warning : source_->warnings()) error(warning);
        for (const InputEvent& e : source_->events()) {
            if (!(o_.json && o_.command == Command::Monitor)) error(e.message);
        }
        for (const ModuleChange& change : source_->changes()) {
            if (changed && !changed(change)) return false;
        }
        return true;
    }

    // Starts the input source; on failure the outcome says why.
    Outcome listen() {
        source_ = backend_.input();
        std::string why;
        bool denied = false;
        if (source_->start(&why, &denied)) return {};
        Outcome outcome{denied ? kExitPermission : kExitFailed, "cannot listen for input reports: " + why};
        if (denied && !backend_.permission_hint().empty()) outcome.error += "\n" + backend_.permission_hint();
        return outcome;
    }

    // A failure of a command that prints no object of its own: the message, and under
    // --json one object with the error and the exit code.
    int fail(const Outcome& outcome) {
        if (o_.json) {
            Json object;
            object["error"] = outcome.error;
            object["exit_code"] = outcome.exit;
            out_ << dump(object) << std::endl;
        }
        error(outcome.error);
        return outcome.exit;
    }

    // Every module present now, as the list shows them.
    std::vector<std::pair<ProductId, std::string>> present_modules(HidWalk* walk) {
        std::vector<std::pair<ProductId, std::string>> modules;
        const HidWalk result = walk_hid_interfaces(hid_, [&](const char* path) {
            ProductId product_id = 0;
            if (usb_io_path_product(path, &product_id)) modules.emplace_back(product_id, path);
            return true;
        });
        if (walk != nullptr) *walk = result;
        return modules;
    }

    int monitor() {
        const Outcome listening = listen();
        if (listening.exit != kExitOk) return fail(listening);

        // The trace declares every module present now; see the README for later ones.
        std::unique_ptr<record::FileOutput> file;
        std::unique_ptr<record::VcdWriter> vcd;
        if (!o_.vcd_path.empty()) {
            std::vector<std::uint16_t> declared;
            for (const auto& m : present_modules(nullptr)) {
                const auto id = static_cast<std::uint16_t>(m.first);
                if (std::find(declared.begin(), declared.end(), id) == declared.end()) declared.push_back(id);
            }
            std::sort(declared.begin(), declared.end());
            std::string why;
            file = record::FileOutput::create(o_.vcd_path, &why);
            if (!file) return fail({kExitFailed, why});
            record::VcdWriter::Settings settings;
            settings.version = "kestrumctl";
            settings.date = record::utc_text(std::chrono::system_clock::now());
            vcd = std::make_unique<record::VcdWriter>(*file, declared, settings);
        }
        record::StreamOutput standard_output(out_, "standard output");
        record::Recorder::Outputs outputs;
        (o_.json ? outputs.json_lines : outputs.text) = &standard_output;
        outputs.vcd = vcd.get();
        record::Recorder recorder(outputs);

        bool written = recorder.begin();
        std::size_t undeclared = 0;
        const auto keep = [&](const record::Event& event) {
            written = recorder.record(event);
            if (recorder.undeclared().size() > undeclared) {
                undeclared = recorder.undeclared().size();
                error("module " + product_label(recorder.undeclared().back()) +
                      " was not present when the trace began: its events are not in " + o_.vcd_path);
            }
            return written;
        };

        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline =
            o_.timeout_given ? Clock::now() + std::chrono::milliseconds(o_.timeout_ms) : Clock::time_point::max();
        std::uint32_t shown = 0;
        const bool counted = written && wait_loop(
                                            deadline,
                                            [&](const usb_in_report& report) {
                                                record::Event event;
                                                event.product_id = static_cast<std::uint16_t>(report.pid);
                                                event.status = report.status;
                                                event.button = report.button;
                                                event.mask = report.mask;
                                                event.count = usb_in_take_count();
                                                event.line = usb_in_line(report, event.count);
                                                if (!keep(event)) return true;
                                                ++shown;
                                                return o_.count_given && shown >= o_.count;
                                            },
                                            [&](const ModuleChange& change) {
                                                record::Event event;
                                                event.kind = change.present ? record::Event::Kind::Reconnected
                                                                            : record::Event::Kind::Disconnected;
                                                event.product_id = change.product_id;
                                                event.path = change.path;
                                                return keep(event);
                                            });

        // The trace ends however the monitor ends; a file that could not be written in full
        // is a failure, whatever else happened.
        if (written) written = recorder.end();
        if (file && !file->close() && written) {
            written = false;
        }
        if (!written) {
            std::string why = recorder.error();
            if (why.empty() && file) why = file->error();
            return fail({kExitFailed, why + (file ? " (the trace in " + o_.vcd_path + " is incomplete)" : "")});
        }
        if (counted || !o_.count_given) return kExitOk;
        const std::string got = "only " + std::to_string(shown) + " of " + std::to_string(o_.count) + " input reports";
        return fail({kExitTimeout,
                     interrupted() ? "interrupted: " + got : got + " within " + std::to_string(o_.timeout_ms) + " ms"});
    }

    int list() {
        Outcome outcome;
        HidWalk walk = HidWalk::Ended;
        const std::vector<std::pair<ProductId, std::string>> modules = present_modules(&walk);
        if (walk == HidWalk::Unavailable) {
            outcome = {kExitFailed, "the list of HID interfaces is unavailable: " + hid_.list_error()};
        } else if (modules.empty()) {
            outcome = {kExitFailed,
                       "no module found (HID interfaces present: " + std::to_string(hid_.interfaces()) + ")"};
        }

        if (o_.json) {
            Json array = Json::array();
            for (const auto& m : modules) {
                Json module;
                module["product_id"] = m.first;
                json_text(module, "path", m.second);
                array.push_back(module);
            }
            Json object;
            object["command"] = "list";
            object["modules"] = array;
            object["exit_code"] = outcome.exit;
            if (!outcome.error.empty()) object["error"] = outcome.error;
            out_ << dump(object) << std::endl;
        } else {
            for (const auto& m : modules) out_ << format("%X", m.first) << "  " << m.second << '\n';
            out_.flush();
        }
        if (!outcome.error.empty()) error(outcome.error);
        return outcome.exit;
    }

    const Options& o_;
    Backend& backend_;
    std::ostream& out_;
    std::ostream& err_;
    const std::function<bool()>& interrupted_;
    TracingHid hid_;
    std::unique_ptr<InputSource> source_;
};

}  // namespace

int execute(const Options& options, Backend& backend, std::ostream& out, std::ostream& err,
            const std::function<bool()>& interrupted) {
    if (options.command == Command::Help) {
        out << help_text(options.help_command);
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

    Options options;
    std::string problem;
    if (!parse_arguments(args, &options, &problem)) {
        return fail(kExitUsage, problem, "Try 'kestrumctl --help'.\n");
    }
    if (options.command == Command::Help) {
        out << help_text(options.help_command);
        return kExitOk;
    }
    try {
        std::unique_ptr<Backend> backend;
        if (options.simulate) {
            auto simulated = std::make_unique<SimulatedBackend>(options.simulated, settings.real_pauses);
            simulated->set_steps(options.simulated_inputs);
            backend = std::move(simulated);
        } else {
            backend = system_backend();
        }
        return execute(options, *backend, out, err, settings.interrupted);
    } catch (const std::exception& e) {
        return fail(kExitFailed, e.what(), "");
    }
}

}  // namespace kestrum::ctl

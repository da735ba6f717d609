// The virtual module: an in-process simulation of any number of USB I/O modules,
// listed among other HID interfaces, with fault controls for tests and operators.
//
// Each module keeps its four outputs (low, high or blinking), eight input lines, a log
// of the reports it received and the handles open on it. It answers an input request,
// and a change of its input lines, with a 9-byte input report:
//   0: report ID 0   1: product ID high byte   2: product ID low byte
//   3: status, the outputs' current levels in bits 0..3 (a blinking output: its phase)
//   4: the eight input lines   5: mask 0xFF   6..8: 0
//
// A module can be set to answer an input request only after a delay (the answer then
// goes out from tick(), so a bench needs a BenchTicker for it), and to report its inputs
// only when asked, not on a change.
//
// Inputs as the module reads them: the lines set from outside (set_input_lines), then
// every wired output drives its line with its level (a loop-back bench), then every
// stuck line holds its level whatever drives it. A change of what the module reads is
// reported at once; a blinking output on a wire changes its line by itself, and tick()
// (or a BenchTicker) is what notices that.
//
// Blinking: the blink byte's upper nibble is the high time, the lower nibble the low
// time, in 0.1 s. A zero high time keeps the output low, a zero low time keeps it high
// (a nibble of 0 never gives a phase of zero length). The phase starts high at the
// moment the blink report arrives.
//
// Everything here is safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::sim {

using kestrum::OutputMode;

// What an output of the module does (never Unknown), and since when.
struct OutputState {
    OutputMode mode = OutputMode::Low;
    std::uint8_t high_tenths = 0;  // Blink only
    std::uint8_t low_tenths = 0;   // Blink only
    std::uint64_t since_ms = 0;    // when this state began (clock of the bench)
};

// One report the module received, as it went over the wire.
struct ReceivedReport {
    std::uint64_t wall_ms = 0;  // milliseconds since the Unix epoch, for the log's time
    std::uint8_t bytes[9] = {};
    std::string meaning;  // "output 1 high", "input request", ...
};

// "12:04:31.250  00 55 AA 45 00 01 00 00 00  output 1 high" (local time)
std::string format_log_line(const ReceivedReport& report);

// "\\?\hid#vid_10f7&pid_0261#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"
std::string module_path(std::uint16_t product_id, std::size_t serial);

class VirtualBench {
public:
    using Clock = std::function<std::uint64_t()>;  // milliseconds, monotonic
    using InputSink = std::function<void(const std::uint8_t* report, std::size_t length)>;
    using Observer = std::function<void()>;
    using PlugSink = std::function<void(std::size_t module, bool attached)>;

    static constexpr std::size_t kLogCapacity = 64;
    static constexpr std::size_t kInputReportLength = 9;

    explicit VirtualBench(Clock clock = {});
    VirtualBench(const VirtualBench&) = delete;
    VirtualBench& operator=(const VirtualBench&) = delete;

    // --- Setup -------------------------------------------------------------------------
    std::size_t add_module(std::uint16_t product_id);     // returns the module's index
    void add_foreign_interface(const std::string& path);  // an interface that is no module
    std::size_t module_count() const;
    std::uint16_t product_id(std::size_t module) const;
    std::string path(std::size_t module) const;
    // The serial string the module reports: "V0261A" for module 261 until set otherwise.
    std::string serial(std::size_t module) const;
    void set_serial(std::size_t module, const std::string& serial);
    // The serial of the module behind an interface path; empty for any other path.
    std::string serial_of_path(const std::string& path) const;
    // The index of the first module with this product ID, or module_count().
    std::size_t find_module(std::uint16_t product_id) const;

    // --- Fault controls ----------------------------------------------------------------
    void set_attached(std::size_t module, bool attached);  // unplug / replug
    bool attached(std::size_t module) const;
    void set_fail_writes(std::size_t module, bool fail);
    bool fail_writes(std::size_t module) const;
    void set_refuse_open(std::size_t module, bool refuse);
    // Refuses every open as a system does for lack of permission.
    void set_deny_open(std::size_t module, bool deny);
    void set_list_unavailable(bool unavailable);  // the interface list cannot be obtained
    bool list_unavailable() const;
    // Unplugs the module once it has received `reports` more output reports (the last of
    // them still counts as received). 0 cancels.
    void set_unplug_after(std::size_t module, std::uint64_t reports);
    // Answers each input request `ms` milliseconds after it arrives (0: at once), from
    // tick(). An answer still due when the module is unplugged is never sent.
    void set_answer_delay(std::size_t module, std::uint64_t ms);
    // Reports a change of what the module reads (true, the default) or stays silent until
    // asked (false).
    void set_report_changes(std::size_t module, bool report);

    // --- Wiring and line faults ----------------------------------------------------------
    static constexpr int kNotWired = -1;
    // Output 0..3 drives input line 0..7 (kNotWired: drives nothing, a broken wire).
    void set_wire(std::size_t module, int output, int line);
    int wire(std::size_t module, int output) const;
    // Holds input line 0..7 at `level` (0 or 1) whatever drives it; kNotStuck frees it.
    static constexpr int kNotStuck = -1;
    void set_stuck_input(std::size_t module, int line, int level);

    // --- Inputs ------------------------------------------------------------------------
    std::uint8_t input_lines(std::size_t module) const;
    // Changes the lines; when they changed, the module reports them at once.
    void set_input_lines(std::size_t module, std::uint8_t lines);
    // The module sends one input report now (if it is attached).
    void send_input_report(std::size_t module);
    // The input report the module would send now.
    std::vector<std::uint8_t> input_report(std::size_t module) const;
    // The eight lines as the module reads them now (wiring and stuck lines applied).
    std::uint8_t input_levels(std::size_t module) const;
    // Reads every module's lines at the bench's clock and reports those that changed, and
    // sends the delayed answers that are due. Returns the milliseconds until a wired
    // blinking output changes next or an answer is due (kNoChange: neither).
    static constexpr std::uint64_t kNoChange = ~std::uint64_t{0};
    std::uint64_t tick();

    // --- Outputs and traffic -----------------------------------------------------------
    OutputState output_state(std::size_t module, int output) const;  // output 0..3
    bool output_level(std::size_t module, int output) const;         // level right now
    std::uint8_t status_byte(std::size_t module) const;
    std::vector<ReceivedReport> log(std::size_t module) const;  // oldest first
    std::uint64_t reports_received(std::size_t module) const;
    std::uint64_t input_reports_sent() const;
    int open_handles() const;  // handles opened and not yet closed, over all interfaces

    // --- Observers ---------------------------------------------------------------------
    // Receives every input report a module sends (called without the bench's lock held).
    void set_input_sink(InputSink sink);
    // Receives every unplug (false) and replug (true) of a module (called without the lock).
    void set_plug_sink(PlugSink sink);
    // Called after any change of a module's state (outputs, inputs, faults, log).
    void set_observer(Observer observer);

    // --- Device access, as the HID seam uses it -----------------------------------------
    bool present_interfaces(std::vector<std::string>* paths) const;  // false: unavailable
    // kInvalidHandle when refused or absent; *denied tells a refusal for lack of permission.
    HidHandle open(const std::string& path, bool* denied = nullptr);
    bool close(HidHandle handle);  // false: not a handle of this bench
    bool write(HidHandle handle, const std::uint8_t* data, std::size_t length);
    std::uint64_t now_ms() const;

private:
    struct Module {
        std::uint16_t product_id = 0;
        std::string path;
        std::string serial;
        bool attached = true;
        bool fail_writes = false;
        bool refuse_open = false;
        bool deny_open = false;
        std::uint32_t generation = 0;  // advances on unplug: older handles are dead
        std::uint8_t inputs = 0;       // as set from outside
        std::uint8_t read_inputs = 0;  // as the module last read them
        int wires[4] = {kNotWired, kNotWired, kNotWired, kNotWired};
        std::uint8_t stuck_mask = 0;
        std::uint8_t stuck_levels = 0;
        std::uint64_t unplug_at = 0;  // the received count that unplugs it; 0: never
        std::uint64_t answer_delay_ms = 0;
        std::deque<std::uint64_t> answers_due;  // when the requests waiting for an answer are due
        bool report_changes = true;
        OutputState outputs[4];
        std::deque<ReceivedReport> log;
        std::uint64_t received = 0;
    };
    struct OpenHandle {
        HidHandle token;
        bool foreign;
        std::size_t index;
        std::uint32_t generation;
    };

    bool level_locked(const Module& m, int output, std::uint64_t now) const;
    std::uint8_t status_locked(const Module& m, std::uint64_t now) const;
    std::uint8_t levels_locked(const Module& m, std::uint64_t now) const;
    // Reads the lines again; the report to send when what the module reads changed.
    std::vector<std::uint8_t> reread_locked(Module& m, std::uint64_t now);
    std::vector<std::uint8_t> report_locked(const Module& m, std::uint64_t now) const;
    void apply_locked(Module& m, const std::uint8_t* bytes, std::uint64_t now, bool* send_input);
    void deliver(std::vector<std::uint8_t> report);
    void notify();
    const Module& at(std::size_t module) const;
    Module& at(std::size_t module);

    mutable std::mutex mutex_;
    Clock clock_;
    std::vector<Module> modules_;
    std::vector<std::string> foreign_;
    std::vector<OpenHandle> handles_;
    HidHandle next_token_ = 0x1000;
    bool list_unavailable_ = false;
    std::uint64_t inputs_sent_ = 0;
    InputSink sink_;
    PlugSink plug_sink_;
    Observer observer_;
};

}  // namespace kestrum::sim

// The virtual module: an in-process simulation of any number of USB I/O modules,
// listed among other HID interfaces, with fault controls for tests and operators.
//
// What each module does with reports and input lines (outputs, blinking, wiring, stuck
// lines, input reports, answer delay, unplug after N reports) is device/module_behaviour.h,
// the behaviour kestrum-gadget has on a real USB bus too. The bench adds what makes it an
// in-process device: interface paths, serials, handles, refused opens, failing writes, a
// log of the reports received, and a clock.
//
// A delayed answer, and a wired blinking output changing its line, go out from tick(), so
// a bench needs a BenchTicker for them.
//
// Everything here is safe to call from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/module_behaviour.h"
#include "platform/hid_platform.h"
#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::sim {

using kestrum::OutputMode;

using device::OutputState;  // what an output of the module does, and since when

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
    static constexpr int kNotWired = device::ModuleBehaviour::kNotWired;
    // Output 0..3 drives input line 0..7 (kNotWired: drives nothing, a broken wire).
    void set_wire(std::size_t module, int output, int line);
    int wire(std::size_t module, int output) const;
    // Holds input line 0..7 at `level` (0 or 1) whatever drives it; kNotStuck frees it.
    static constexpr int kNotStuck = device::ModuleBehaviour::kNotStuck;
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
    static constexpr std::uint64_t kNoChange = device::ModuleBehaviour::kNoChange;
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
    // Returns once no other thread delivers to the sink it replaces.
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
        Module(std::uint16_t product_id, std::uint64_t now) : behaviour(product_id, now) {}
        device::ModuleBehaviour behaviour;  // outputs, inputs, wiring, faults, plugged in
        std::string path;
        std::string serial;
        bool fail_writes = false;
        bool refuse_open = false;
        bool deny_open = false;
        std::uint32_t generation = 0;  // advances on unplug: older handles are dead
        std::deque<ReceivedReport> log;
    };
    struct OpenHandle {
        HidHandle token;
        bool foreign;
        std::size_t index;
        std::uint32_t generation;
    };

    // Sends `report` (if any) after the lock is released.
    void deliver(const std::optional<device::InputReport>& report);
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
    std::vector<std::thread::id> delivering_;  // the threads in a call of sink_ (a copy of it)
    std::condition_variable delivered_;
    PlugSink plug_sink_;
    Observer observer_;
};

}  // namespace kestrum::sim

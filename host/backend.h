// What a session talks to: the system's modules, or virtual ones. A backend hands out the
// HID seam the module layer uses, the input reports, and how to get access when the system
// refuses it. One file per system provides system_backend(): system_linux.cpp (hidraw),
// system_windows.cpp (SetupAPI, raw input to a hidden window), system_none.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/usb_in.h"
#include "platform/hid_platform.h"
#include "sim/bench_ticker.h"
#include "sim/hid_virtual.h"
#include "sim/virtual_module.h"

namespace kestrum::host {

// A module that went away (present false) or came back while a source listens; with
// `unit_known`, the unit's serial string (a source that tells units apart: hidraw).
struct ModuleChange {
    ModuleChange() = default;
    ModuleChange(bool present_now, std::uint16_t product, std::string path_now, bool known = false,
                 std::string unit_serial = {})
        : present(present_now), product_id(product), path(std::move(path_now)), unit_known(known),
          serial(std::move(unit_serial)) {}
    bool present = false;
    std::uint16_t product_id = 0;
    std::string path;
    bool unit_known = false;
    std::string serial;
};

// Something that happened to a device being listened to: "node_lost" (its read failed; it
// is read again when it is back) or "node_opened" (it appeared while listening).
struct InputEvent {
    std::string event;
    std::string node;
    std::string message;  // for a person: what happened and what follows
};

// An input report and when it arrived: when the source's reading thread read it from the
// system, or (a source without one) when next_batch() took it. With `unit_known`, the
// serial string of the unit that sent it (hidraw knows each report's node; raw input and
// the virtual modules, one per product ID, do not say).
struct ReceivedReport {
    usb_in_report report{};
    std::chrono::steady_clock::time_point arrived;
    bool unit_known = false;
    std::string serial;
};

// Input reports, however this build receives them. One thread uses a source: the one
// that started it, or (a source that is readable_anywhere()) one thread at a time, in turn.
class InputSource {
public:
    // Whether any thread may use the source, one at a time, the turn handed over under a
    // lock: then a reader waiting for a report reads it on its own thread (the engine's
    // ReadingTurn). false: only the thread that started it (a window's raw input belongs to
    // the thread that made the window).
    virtual bool readable_anywhere() const { return false; }
    // A readable_anywhere() source: ends the next() or next_batch() that waits, or the next
    // one, soon. Any thread.
    virtual void interrupt() {}

    virtual ~InputSource() = default;
    // Starts listening. Reports sent before this are not seen. false with *error when
    // nothing can be heard at all; *permission tells whether that is for lack of access.
    virtual bool start(std::string* error, bool* permission) = 0;
    // Waits up to `timeout` for the next input report and decodes it. Returns false early
    // when a module change is waiting, so that changes() keeps the order of events.
    virtual bool next(usb_in_report* report, std::chrono::milliseconds timeout) = 0;
    // As next(), for every report waiting: waits up to `timeout` for the first, then appends
    // it and all that are waiting behind it, oldest first, up to the next module change.
    // true: at least one was appended. The default takes them one by one through next().
    virtual bool next_batch(std::vector<ReceivedReport>* batch, std::chrono::milliseconds timeout) {
        ReceivedReport received;
        if (!next(&received.report, timeout)) return false;
        std::size_t taken = 0;
        do {
            received.arrived = std::chrono::steady_clock::now();
            batch->push_back(received);
        } while (++taken < kBatchLimit && next(&received.report, std::chrono::milliseconds(0)));
        return true;
    }
    // Reports this source read and then dropped because nobody took them in time (its own
    // queue was full), since it started. Its warnings() say so too.
    virtual std::uint64_t dropped() const { return 0; }
    // Modules unplugged and plugged in again since the last call, oldest first; a module that
    // appears for the first time while the source listens counts as plugged in again.
    virtual std::vector<ModuleChange> changes() { return {}; }
    // What went wrong since the last call and did not stop the listening (a module that
    // appeared but cannot be opened), one message each.
    virtual std::vector<std::string> warnings() { return {}; }
    // The devices lost and found since the last call.
    virtual std::vector<InputEvent> events() { return {}; }
    // A source that hears each report on the sender's own thread (the virtual modules) can
    // hand it over there and then, so that a report is waiting the moment it was sent:
    // after a true return, `deliver` gets every report and next() none. false: use next().
    virtual bool deliver_directly(std::function<void(const usb_in_report&)> deliver) {
        (void)deliver;
        return false;
    }

private:
    static constexpr std::size_t kBatchLimit = 4096;  // the default next_batch() hands over at most
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual HidPlatform& hid() = 0;
    virtual std::unique_ptr<InputSource> input() = 0;
    // How to get access, for a message about a refused module.
    virtual std::string permission_hint() const { return {}; }
    // The virtual modules, or null for the system's.
    virtual sim::VirtualBench* virtual_bench() { return nullptr; }
    // false: this build has no HID back end, so the system's modules cannot be reached.
    virtual bool available() const { return true; }
};

// One step of a scripted run: after `delay_ms`, a virtual module sets its input lines, or
// is unplugged or plugged in again.
struct InputStep {
    enum class Action { Inputs, Unplug, Plug };
    std::uint32_t delay_ms = 0;
    std::uint16_t product_id = 0;  // 0: the first virtual module
    Action action = Action::Inputs;
    std::uint8_t lines = 0;  // Inputs
};

// Virtual modules, listed among a mouse and a keyboard that are no modules.
class SimulatedBackend : public Backend {
public:
    struct Settings {
        bool real_pauses = true;  // sleep the module layer's 20 ms pauses, as a real run does
        bool raw_input = false;   // Windows: input reports as raw input to a window, as the
                                  // dialog hears them (elsewhere: straight from the bench)
        bool ticker = false;      // a thread that lets wired blinking outputs drive their lines
    };

    explicit SimulatedBackend(const std::vector<std::uint16_t>& product_ids, Settings settings);
    // kestrumctl's and the tests' form: straight input, no ticker.
    explicit SimulatedBackend(const std::vector<std::uint16_t>& product_ids, bool real_pauses = true);
    ~SimulatedBackend() override;
    HidPlatform& hid() override { return hid_; }
    // Listening starts the steps (set_steps), once.
    std::unique_ptr<InputSource> input() override;
    sim::VirtualBench* virtual_bench() override { return &bench_; }
    sim::VirtualBench& bench() { return bench_; }

    // The steps to play once the first input source starts listening (see InputStep).
    void set_steps(std::vector<InputStep> steps);
    // Plays them on a thread of its own, once; stop_steps() or the backend's destruction
    // ends it.
    void play_steps();
    void stop_steps();

private:
    sim::VirtualBench bench_;
    VirtualHid hid_;
    Settings settings_;
    std::vector<InputStep> steps_;
    struct Player;
    std::unique_ptr<Player> player_;
    std::unique_ptr<sim::BenchTicker> ticker_;
};

// Input reports from a bench's input sink, decoded as every input report is.
std::unique_ptr<InputSource> bench_input(sim::VirtualBench& bench);

// This build's own devices (hidraw on Linux, SetupAPI and raw input on Windows).
std::unique_ptr<Backend> system_backend();

// What a user of this system needs to know about reaching the modules, for the end of
// kestrumctl's help: a paragraph that begins with an empty line, or "" where there is none.
std::string system_help_note();

}  // namespace kestrum::host

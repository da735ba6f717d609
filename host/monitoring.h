// A monitor's recording (kestrumctl's monitor): the states at the start first, the events
// that came while they were asked for held back and recorded after them, a module back
// from an unplug asked again, every event recorded (text or JSON Lines, the VCD) and, with
// edges, the edges found in the states and reports shown as events of their own. The
// caller moves the engine's arrivals in; this object decides their order and their fate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arrival_wait.h"
#include "backend.h"
#include "edge_watch.h"
#include "failure.h"
#include "initial_state.h"
#include "input/usb_in.h"
#include "session.h"
#include "record/recorder.h"

namespace kestrum::host {

// An unplug or replug as an event.
record::Event change_event(const ModuleChange& change);

class Engine;

class Monitoring {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::string tool;               // the header's program and version
        std::string version;
        bool initial_state = true;      // ask each present module for its state first
        unsigned edges = 0;             // a mask of signal::EdgeKinds; 0: the reports are shown
        std::uint8_t lines = 0xFF;      // the lines whose edges are shown, line N in bit N
        std::uint32_t debounce_ms = 0;
        bool count_given = false;       // stop after `count` reports (or edges)
        std::uint32_t count = 0;
        std::string vcd_path;           // named in the warning about a module not declared
        // When the monitor started: t_us counts from here (as its --timeout does), also when
        // the states were asked for first. Unset: from begin().
        std::chrono::steady_clock::time_point origin{};
    };

    // The modules a monitor declares: every product ID of `present`, once each, in order.
    static std::vector<std::uint16_t> declared(const std::vector<ModuleIdentity>& present);

    // Of the modules `present` now (declared()). `recorded`: where every event goes;
    // `shown`: with edges, where the edges go (the reports then go to `recorded` alone).
    // `warn`: the warnings, one line each.
    Monitoring(const std::vector<ModuleIdentity>& present, const Settings& settings,
               record::Recorder::Outputs recorded, record::Recorder::Outputs shown,
               std::function<void(const std::string&)> warn);

    // The whole monitor on `engine`, whose stream is listened to: the states asked for first
    // (for at most InitialState::kTimeout, and not past `deadline`), begin(), then every
    // arrival until `deadline`, the count, a failed write or `wait.interrupted`. Only the
    // modules `monitored` says are shown: the others' reports are passed over and take no
    // count (usb_in_take_count), their changes are passed over. `wait` brings the front end's
    // notice and interrupted; the rest is this object's. Then finish() and the rest.
    void run(Engine& engine, Clock::time_point deadline, const std::function<bool(std::uint32_t)>& monitored,
             ArrivalWait wait);

    // The steps of run(), one by one:
    // True when the states are to be asked for first: ask(), then every arrival to
    // early_report() / early_change() until early_report() says all have answered (or time
    // is up), then begin().
    bool asks() const;
    void ask();
    bool early_report(const usb_in_report& report, std::int32_t count);
    void early_change(const ModuleChange& change);

    // Warns of each state that is unknown, writes the header with the states (at time 0),
    // starts the edges from them and records what was held back. A count counts the input
    // reports after the states, not the states (nor a state asked again after a replug);
    // with edges, the edges. false: no waiting for more (the count was reached, or the
    // recording failed).
    bool begin();
    // The arrivals after begin(). report() and tick() return true to stop waiting (the
    // count reached or a failed write); change() returns false to stop.
    bool report(const usb_in_report& report, std::int32_t count);
    bool change(const ModuleChange& change);
    // Before each wait: shortens *slice to when a change becomes an edge.
    bool tick(std::chrono::milliseconds* slice);

    // The end, however it came: with edges, each line's counts (of the modules seen and
    // of those present at the start); then the recording's end. With standard output lost
    // (`output_lost`), the VCD alone is ended. false: the recording could not be written in
    // full (error()).
    bool finish(bool output_lost);
    // Why the recording failed ("" when it did not fail in its own writes).
    std::string error() const;
    // With a count: None when it was reached, else how many came.
    Failure shortfall(bool interrupted, std::uint32_t timeout_ms) const;

private:
    bool keep(const record::Event& event, record::Micros t);
    bool on_input(const record::Event& event);
    bool on_change(const record::Event& event);
    bool enough() const;
    bool edges() const { return settings_.edges != 0; }

    std::vector<std::uint16_t> present_;
    record::Header header_;
    Settings settings_;
    std::function<void(const std::string&)> warn_;
    InitialState initial_;
    std::vector<record::Event> early_;  // arrived while the states were asked for
    bool asked_ = false;
    record::Recorder::Outputs recorded_;
    record::Recorder::Outputs shown_;
    // From begin() on: the recording's time counts from there.
    std::unique_ptr<record::Recorder> recorder_;
    std::unique_ptr<record::Recorder> shown_events_;
    std::unique_ptr<EdgeWatch> watch_;
    bool written_ = true;
    bool counted_ = false;
    std::size_t undeclared_ = 0;
    std::uint32_t shown_reports_ = 0;
};

}  // namespace kestrum::host

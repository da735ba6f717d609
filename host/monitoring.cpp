/*
 * Runs one monitoring session: it gathers the modules' states at the start, then records what
 * arrives until a deadline, a count or a failed write ends it. run() has two phases, split by
 * begin(): before it, reports and changes are held in early_; begin() makes the recorders and the
 * edge watch, writes the states and replays what was held; after it, arrivals go straight through.
 * Events go to recorder_, and in edges mode also to shown_events_, which the edge watch writes to.
 * written_ holds whether writing still works and counted_ whether the run is over. finish(),
 * error() and shortfall() are for after begin().
 */
#include "monitoring.h"

#include <algorithm>
#include <utility>

#include "clock.h"
#include "engine.h"
#include "protocol/product_id.h"
#include "record/input_event.h"
#include "record/vcd.h"

namespace kestrum::host {

record::Event change_event(const ModuleChange& change) {
    record::Event event;
    event.kind = change.present ? record::Event::Kind::Reconnected : record::Event::Kind::Disconnected;
    event.product_id = change.product_id;
    event.path = change.path;
    return event;
}

// One entry per product ID, sorted, however many units share it: 5, 3, 5 gives 3, 5.
std::vector<std::uint16_t> Monitoring::declared(const std::vector<ModuleIdentity>& present) {
    std::vector<std::uint16_t> declared;
    for (const ModuleIdentity& m : present) {
        const auto id = static_cast<std::uint16_t>(m.product_id);
        if (std::find(declared.begin(), declared.end(), id) == declared.end()) declared.push_back(id);
    }
    std::sort(declared.begin(), declared.end());
    return declared;
}

namespace {

record::Header header_of(const std::vector<ModuleIdentity>& present, const Monitoring::Settings& settings) {
    record::Header header;
    header.tool = settings.tool;
    header.version = settings.version;
    header.modules = recorded_modules(Monitoring::declared(present), present);
    header.initial_state = settings.initial_state;
    return header;
}

}  // namespace

// initial_ is built from header_.modules, so header_ must stay declared before initial_ in the
// class, whatever the order written here.
Monitoring::Monitoring(const std::vector<ModuleIdentity>& present, const Settings& settings,
                       record::Recorder::Outputs recorded, record::Recorder::Outputs shown,
                       std::function<void(const std::string&)> warn)
    : header_(header_of(present, settings)),
      settings_(settings),
      warn_(std::move(warn)),
      initial_(header_.modules),
      recorded_(recorded),
      shown_(shown) {
    // Keeps one entry per unit listed, duplicates and order included, unlike the header's modules.
    for (const ModuleIdentity& m : present) present_.push_back(static_cast<std::uint16_t>(m.product_id));
}

void Monitoring::run(Engine& engine, Clock::time_point deadline, const std::function<bool(std::uint32_t)>& monitored,
                     ArrivalWait wait) {
    // First phase: it ends when every module asked has told its state, after 1000 ms, or at the
    // deadline if that is sooner. Changes never end it.
    if (asks()) {
        ask();
        wait.take = [&](const usb_in_report& report) {
            return monitored(static_cast<std::uint32_t>(report.pid)) && early_report(report, usb_in_take_count());
        };
        wait.changed = [&](const ModuleChange& change) {
            if (monitored(change.product_id)) early_change(change);
            return true;
        };
        wait.run(engine, std::min(deadline, Clock::now() + InitialState::kTimeout));
    }
    if (!begin()) return;
    // From here the callbacks write at once. The tick is set only now because it uses the recorder
    // and the watch that begin() made.
    wait.take = [&](const usb_in_report& r) {
        return monitored(static_cast<std::uint32_t>(r.pid)) && this->report(r, usb_in_take_count());
    };
    wait.changed = [&](const ModuleChange& c) { return !monitored(c.product_id) || this->change(c); };
    wait.tick = [&](std::chrono::milliseconds* slice) { return tick(slice); };
    wait.run(engine, deadline);
}

bool Monitoring::asks() const { return header_.initial_state && !header_.modules.empty(); }

void Monitoring::ask() {
    asked_ = true;
    initial_.ask();
}

// If A answers, A changes and then B answers, A's change waits in early_ and is recorded after
// both states. True once all have told their state, which ends the first phase.
bool Monitoring::early_report(const usb_in_report& report, std::int32_t count) {
    // Each module's state first; what else comes meanwhile follows the states.
    if (!initial_.take(report, count)) early_.push_back(record::input_event(report, count));
    return initial_.complete();
}

void Monitoring::early_change(const ModuleChange& change) { early_.push_back(change_event(change)); }

// True when the run should go on to listen; false when a write failed or the held reports already
// reached the count.
bool Monitoring::begin() {
    if (asked_) {
        for (const record::Event& state : initial_.states()) {
            if (!state.known) {
                warn_("module " + product_label(state.product_id) + ": its state at the start is unknown (" +
                      state.why + ")");
            }
        }
    }
    // A default time_point means that no origin was given. Both recorders are made by the same
    // rule.
    const bool from_origin = settings_.origin != std::chrono::steady_clock::time_point{};
    const auto recorder = [&](record::Recorder::Outputs outputs) {
        return from_origin ? std::make_unique<record::Recorder>(outputs, system_clocks(),
                                                                monotonic_micros(settings_.origin))
                           : std::make_unique<record::Recorder>(outputs, system_clocks());
    };
    recorder_ = recorder(recorded_);
    shown_events_ = recorder(shown_);
    // The watch holds on to the recorder for shown events, so that one has to exist first.
    watch_ = std::make_unique<EdgeWatch>(*shown_events_, settings_.edges, settings_.lines, settings_.debounce_ms);

    const std::vector<record::Event> states =
        header_.initial_state ? initial_.states() : std::vector<record::Event>{};
    written_ = recorder_->begin(header_, states);
    // Only after the states were taken for the header: from now on a late first answer counts as
    // an ordinary input report.
    initial_.settle();
    // The states at the start are the levels the edges start from.
    if (edges()) {
        for (const record::Event& state : states) {
            if (!state.known) continue;
            // The watch is called before written_ is tested, so each known state reaches it, and
            // an earlier failure is still kept.
            written_ = watch_->report({state.product_id, state.status, state.button, state.mask}, recorder_->now()) &&
                       written_;
        }
    }
    for (const record::Event& event : early_) {
        if (!written_ || counted_) break;
        if (event.kind == record::Event::Kind::Input) {
            // on_input() is also true after a failed write, so the count is reached only if
            // written_ and enough() agree. With a count of 2 and three reports held, the third is
            // not replayed.
            counted_ = on_input(event) && written_ && enough();
        } else if (!on_change(event)) {
            break;
        }
    }
    early_.clear();
    return written_ && !counted_;
}

// The caller passes the time, so both recorders get the same one for an event.
bool Monitoring::keep(const record::Event& event, record::Micros t) {
    written_ = recorder_->record(event, t);
    // Input reports are left out here because on_input() hands them to the watch, which shows them
    // as edges.
    if (edges() && event.kind != record::Event::Kind::Input) written_ = shown_events_->record(event, t) && written_;
    // Warns when the list has grown since the last look, not at each event of a module already on
    // it.
    if (recorder_->undeclared().size() > undeclared_) {
        undeclared_ = recorder_->undeclared().size();
        warn_("module " + product_label(recorder_->undeclared().back()) +
              " was not present when the trace began: its events are not in " + settings_.vcd_path);
    }
    return written_;
}

bool Monitoring::enough() const {
    return settings_.count_given && (edges() ? watch_->shown() : shown_reports_) >= settings_.count;
}

// True means stop, for a failed write or a reached count. A report is counted only after it was
// written.
bool Monitoring::on_input(const record::Event& event) {
    const record::Micros t = recorder_->now();
    if (!keep(event, t)) return true;
    if (edges()) {
        const usb_in_report report{event.product_id, event.status, event.button, event.mask};
        if (!(written_ = watch_->report(report, t))) return true;
    }
    ++shown_reports_;
    return enough();
}

// True means go on, the opposite of on_input(). The watch exists in either mode, so it is told of
// an unplug without asking edges(). The new request goes out only after the reconnection is
// recorded.
bool Monitoring::on_change(const record::Event& event) {
    if (event.kind == record::Event::Kind::Disconnected) watch_->unplugged(event.product_id);
    if (!keep(event, recorder_->now())) return false;
    // A module back from an unplug is asked for its state as at the start.
    if (event.kind == record::Event::Kind::Reconnected) initial_.ask_again(event.product_id);
    return true;
}

bool Monitoring::report(const usb_in_report& report, std::int32_t count) {
    // The state of a module asked again, or an input report.
    record::Event state;
    bool stop = false;
    if (!initial_.take(report, count, &state)) {
        stop = on_input(record::input_event(report, count));
    } else {
        // A state is recorded and sets the watch's levels, but does not add to shown_reports_, and
        // only a failed write stops the run here.
        const record::Micros t = recorder_->now();
        if (!keep(state, t)) {
            stop = true;
        } else {
            if (edges()) written_ = watch_->report(report, t);
            stop = !written_;
        }
    }
    // A failed write sets counted_ too, so shortfall() then reports no missing count.
    counted_ = counted_ || stop;
    return stop;
}

bool Monitoring::change(const ModuleChange& change) { return on_change(change_event(change)); }

// A held change can become an edge by time alone, with no report coming, so the watch is advanced
// here and the count checked again. The watch also adjusts how long the next wait may last.
bool Monitoring::tick(std::chrono::milliseconds* slice) {
    if (!edges()) return false;
    const record::Micros now = recorder_->now();
    bool stop = false;
    if (!(written_ = watch_->advance(now))) {
        stop = true;
    } else {
        *slice = watch_->slice(now, *slice);
        stop = enough();
    }
    counted_ = counted_ || stop;
    return stop;
}

bool Monitoring::finish(bool output_lost) {
    if (edges() && written_) {
        // Changes held long enough by now are edges; then each line's counts.
        const record::Micros now = recorder_->now();
        // Advancing comes first so that the summary includes the last edges; if it fails, no
        // summary is written.
        written_ = watch_->advance(now) && watch_->summary(now, present_);
    }
    // The trace ends however the monitor ends, standard output lost or not.
    if (written_) return recorder_->end();
    // After a failed write with the output lost, only the VCD is ended, directly and not through
    // the recorder. Without a VCD there is nothing to end, which counts as success.
    if (output_lost) return !recorded_.vcd || recorded_.vcd->end(recorder_->now());
    return false;
}

std::string Monitoring::error() const {
    return recorder_->error().empty() ? shown_events_->error() : recorder_->error();
}

// With 3 of 10 reports and a limit of 5000 ms the message is "only 3 of 10 input reports within
// 5000 ms"; an interrupted run has "interrupted: " in front and no time. The kind is TimedOut
// either way, the weakest, so merge() lets other failures prevail.
Failure Monitoring::shortfall(bool interrupted, std::uint32_t timeout_ms) const {
    if (counted_ || !settings_.count_given) return {};
    // The states at the start are shown, and not counted: said where there were any.
    const bool states = !edges() && asked_;
    const std::string got = "only " + std::to_string(edges() ? watch_->shown() : shown_reports_) + " of " +
                            std::to_string(settings_.count) + (edges() ? " edges" : " input reports") +
                            (states ? " (the states at the start not counted)" : "");
    return {FailureKind::TimedOut,
            interrupted ? "interrupted: " + got : got + " within " + std::to_string(timeout_ms) + " ms"};
}

}  // namespace kestrum::host

// Waiting on an engine's arrivals (arrival_stream.h), as kestrumctl's input, wait and
// monitor do: each report offered to `take` until it accepts one, what happened on the way
// in its order among them, until a deadline or an interruption.
//
// What has arrived already is looked at even when the deadline has passed (a timeout of 0
// means "what is there now"), and when time is up the wait looks once more after one pass
// of the engine's reading thread (Engine::settle()), so a report already on its way is not
// missed; at most 64 reports are taken after the deadline.
#pragma once

#include <chrono>
#include <functional>

#include "arrival_stream.h"
#include "backend.h"
#include "input/usb_in.h"

namespace kestrum::host {

class Engine;

struct ArrivalWait {
    // How often a wait looks at `interrupted` (and asks `tick`).
    static constexpr std::chrono::milliseconds kSlice{100};

    // true when the report ends the wait.
    std::function<bool(const usb_in_report&)> take;
    // A module unplugged or plugged in again, in its order among the reports: false ends the
    // wait. None: changes are passed over.
    std::function<bool(const ModuleChange&)> changed;
    // Asked before every wait how long it may last at most (it may shorten *slice); true
    // ends the wait as `take` does.
    std::function<bool(std::chrono::milliseconds* slice)> tick;
    // A warning or a device lost or found (Arrival::Kind::Warning, Event), for the front end
    // to tell.
    std::function<void(const Arrival&)> notice;
    // true: stop waiting now.
    std::function<bool()> interrupted;

    // Until `take` or `tick` ends it (true), or the deadline passes, `changed` ends it or
    // the wait is interrupted (false).
    bool run(Engine& engine, std::chrono::steady_clock::time_point deadline) const;
};

}  // namespace kestrum::host

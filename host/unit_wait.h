// Waiting for a unit to come or go: kestrumctl's wait and the library's
// kestrum_wait_for_module, with one message for every front end.
#pragma once

#include <functional>

#include "failure.h"
#include "session.h"

namespace kestrum::host {

// Until a module of `unit` is present (with `gone`: until none is), looking at the list ten
// times a second: None; TimedOut ("module 261 with serial M1 did not come within 500 ms",
// prefixed "interrupted: " when `interrupted` said so first; `give_up` ends it as the
// time-out does); ListUnavailable. `timeout_ms` < 0: no limit.
Failure wait_for_unit(Session& session, const WatchedHid::Unit& unit, bool gone, int timeout_ms,
                      const std::function<bool()>& interrupted, const std::function<bool()>& give_up = {});

}  // namespace kestrum::host

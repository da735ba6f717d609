// Everything an engine's reading thread hears, in the order it heard it, for a front end
// that shows it all (kestrumctl's input, monitor and wait): input reports, modules that went
// and came back, warnings, devices lost and found. The reading thread only moves them in
// here; the front end takes them on its own thread, formats and writes them, so a slow
// terminal or pipe never holds up the reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "backend.h"
#include "input/usb_in.h"

namespace kestrum::host {

struct Arrival {
    enum class Kind { Report, Change, Warning, Event };
    Kind kind = Kind::Report;
    usb_in_report report{};  // Report
    ModuleChange change;     // Change
    std::string warning;     // Warning
    InputEvent event;        // Event
};

class ArrivalStream {
public:
    // Arrivals kept for a consumer that does not take them; beyond that new reports are
    // dropped and counted (a warning says how many, once the consumer takes again).
    static constexpr std::size_t kCapacity = 1u << 20;

    // As InputQueues::set_reader: what next() runs instead of waiting. Set before next().
    using Reader = std::function<bool(std::chrono::steady_clock::time_point until)>;
    void set_reader(Reader reader) { reader_ = std::move(reader); }

    void push(Arrival arrival);
    // The oldest arrival, waiting up to `timeout` for one: false when none came.
    bool next(Arrival* arrival, std::chrono::milliseconds timeout);

private:
    Reader reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Arrival> arrivals_;
    unsigned long long dropped_ = 0;  // since the last warning about it
};

}  // namespace kestrum::host

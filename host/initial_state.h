// Where a recording starts: what it is of (the modules with their serials, present or
// not) and each present module's state, asked for with an input request as the first
// thing kestrumctl's monitor and the library's traces do. The recorder writes it as the
// header (record::Recorder::begin).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "record/recorder.h"
#include "session.h"

namespace kestrum::host {

// The modules a recording is of, in this order, as `present` lists them: each with the
// serial string it reports (of the first unit listed) and whether it is present.
std::vector<record::RecordedModule> recorded_modules(const std::vector<std::uint16_t>& modules,
                                                     const std::vector<ModuleIdentity>& present);

// Each present module's input report, asked for at the start. One object per recording; its
// calls may come from several threads (the answers arrive on a receiving thread).
class InitialState {
public:
    // How long the recording waits for the answers.
    static constexpr std::chrono::milliseconds kTimeout{1000};

    explicit InitialState(std::vector<record::RecordedModule> modules);

    // Sends an input request to each present module (usb_in_request, through the session's
    // module layer). Listen before: the answer may come while the request is written. A
    // module whose request is not written stays unknown.
    void ask();
    // The recording began: a module that has not answered yet is unknown at the start, and
    // its answer, when it comes, an input report like any other.
    void settle();
    // A module came back after it was unplugged: asks it again (once ask() has run; a
    // recording without states at the start asks for none later either).
    void ask_again(std::uint16_t product_id);
    // A report received since ask() began: true when it is its module's first (since it came
    // back), which is the module's state (the answer, or a change that came first: either
    // tells the state); then *state, when given, is the "state" event.
    bool take(const usb_in_report& report, std::int32_t count, record::Event* state = nullptr);
    // Every module asked has told its state (or could not be asked).
    bool complete() const;
    // One "state" event per module, in the recording's order: known, or why not.
    std::vector<record::Event> states() const;

private:
    struct Module {
        record::RecordedModule identity;
        bool asked = false;
        bool answered = false;
        bool again = false;  // asked again after it came back
        std::string why;     // while not answered: why it is unknown
        record::Event state;
    };
    mutable std::mutex mutex_;
    std::vector<Module> modules_;
    bool asking_ = false;
};

}  // namespace kestrum::host

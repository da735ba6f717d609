/*
 * Builds the list of modules a recording covers and tracks, under one mutex, which of them have
 * told their state. The calls go in order: listen, ask() to write the requests, take() for
 * received reports until complete() is true or the wait ends, settle() to close the start,
 * states() for the events. Two flags carry the progress: a report counts as a module's state while
 * asked is set and answered is not.
 */
#include "initial_state.h"

#include <algorithm>

#include "module/usb_io.h"
#include "record/input_event.h"

namespace kestrum::host {

std::vector<record::RecordedModule> recorded_modules(const std::vector<std::uint16_t>& modules,
                                                     const std::vector<ModuleIdentity>& present) {
    std::vector<record::RecordedModule> recorded;
    for (const std::uint16_t pid : modules) {
        record::RecordedModule m{pid, {}, false};
        for (const ModuleIdentity& p : present) {
            if (p.product_id != pid) continue;
            m.serial = p.serial;
            m.present = true;
            break;
        }
        recorded.push_back(m);
    }
    return recorded;
}

InitialState::InitialState(std::vector<record::RecordedModule> modules) {
    for (const record::RecordedModule& m : modules) {
        Module module;
        module.identity = m;
        // Set in advance because silence runs no code that could set it later; ask() replaces it
        // when the write fails.
        module.why = m.present ? "no answer to its input request" : "absent";
        modules_.push_back(module);
    }
}

void InitialState::ask() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asking_ = true;
        // Marked before the first write: an answer can arrive while usb_in_request still runs, and
        // take() turns away a module that is not asked.
        for (Module& m : modules_) m.asked = m.identity.present;
    }
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        std::uint16_t pid = 0;
        {
            // Held only to read the entry, not during the write, so that take() can record answers
            // on the receiving thread meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!modules_[i].asked) continue;
            pid = modules_[i].identity.product_id;
        }
        if (usb_in_request(pid) != 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // An answer that did arrive outweighs a write reported as failed.
        if (!modules_[i].answered) {
            modules_[i].asked = false;
            modules_[i].why = "its input request could not be written";
        }
    }
}

void InitialState::settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Module& m : modules_) {
        // With asked cleared, complete() no longer waits for the module and take() returns false
        // for its late report.
        if (!m.answered) m.asked = false;
    }
}

void InitialState::ask_again(std::uint16_t product_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!asking_) return;
        const auto m = std::find_if(modules_.begin(), modules_.end(),
                                    [&](const Module& module) { return module.identity.product_id == product_id; });
        if (m == modules_.end()) return;
        m->asked = true;
        // Makes take() accept the next report as a new state; until then states() lists the module
        // as unknown.
        m->answered = false;
        m->again = true;
    }
    // The first write may go to the node the module had before it went (and fail): the
    // second searches for it anew.
    if (usb_in_request(product_id) != 0 || usb_in_request(product_id) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Module& m : modules_) {
        if (m.identity.product_id == product_id && !m.answered) m.asked = false;
    }
}

bool InitialState::take(const usb_in_report& report, std::int32_t count, record::Event* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!asking_) return false;
    for (Module& m : modules_) {
        if (m.identity.product_id != report.pid || m.answered) continue;
        if (!m.asked) return false;  // absent when asked, or its request failed: not its state
        m.answered = true;
        m.state = record::input_event(report, count);
        m.state.kind = record::Event::Kind::State;
        m.state.reconnected = m.again;
        if (state != nullptr) *state = m.state;
        return true;
    }
    return false;
}

bool InitialState::complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Module& m : modules_) {
        if (m.asked && !m.answered) return false;
    }
    return true;
}

std::vector<record::Event> InitialState::states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<record::Event> states;
    for (const Module& m : modules_) {
        if (m.answered) {
            states.push_back(m.state);
            continue;
        }
        record::Event unknown;
        unknown.kind = record::Event::Kind::State;
        unknown.product_id = m.identity.product_id;
        unknown.known = false;
        unknown.why = m.why;
        states.push_back(unknown);
    }
    return states;
}

}  // namespace kestrum::host

// One session with the modules: the library's bench and one kestrumctl command each open
// one. While it lives, the module layer's calls go through the session's watched seam, one
// call at a time (a program may call from several threads); when it ends, every module it
// opened is closed through that seam and the module layer returns to the system's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "failure.h"
#include "platform/hid_walk.h"
#include "protocol/identity.h"
#include "watched_hid.h"

namespace kestrum::host {

// A module as the system lists it: product ID, the serial string it reports (empty where
// it has none) and its interface path.
struct ModuleIdentity {
    ProductId product_id = 0;
    std::string serial;
    std::string path;
};

// The lock the module layer holds while a session's program calls it (usb_io_set_lock).
std::recursive_mutex& module_lock();

class Session {
public:
    // Closes whatever a program opened before, through the seam then in use, and selects
    // the backend's seam, watched. One session at a time per process.
    explicit Session(Backend& backend);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Backend& backend() { return backend_; }
    WatchedHid& hid() { return hid_; }

    // Why the latest call for `product_id` returned 0 (see WatchedHid::explain).
    Failure explain(ProductId product_id) const;

    // Starts a source of the backend's input reports. Null with *failure (NoPermission with
    // how to get access, or ListenFailed) when nothing can be heard.
    std::unique_ptr<InputSource> listen(Failure* failure);

    // Every module present now (of the selected unit, where one is selected), in the order
    // the system lists them. *failure when the list is unavailable.
    std::vector<ModuleIdentity> present_modules(Failure* failure);

    // Waits until a module of `unit.product_id` (the unit, where it names a serial or a
    // path) is present, or with `gone` until none is, looking at the list ten times a
    // second: true; false once `give_up` says so first (a deadline, an interruption), or
    // with *failure when the list is unavailable.
    bool wait_for_module(const WatchedHid::Unit& unit, bool gone, const std::function<bool()>& give_up,
                         Failure* failure);

    // Selects one unit among modules of one product ID (see WatchedHid::select_unit), under
    // the module lock: never between another thread's select and its call.
    void select_unit(WatchedHid::Unit unit) {
        std::lock_guard<std::recursive_mutex> lock(module_lock());
        hid_.select_unit(std::move(unit));
    }

private:
    Backend& backend_;
    WatchedHid hid_;
};

}  // namespace kestrum::host

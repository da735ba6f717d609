/*
 * Ties the module layer to one backend for the life of a Session: the constructor installs the
 * shared lock and the watched seam, and the destructor closes the modules and deselects the seam.
 * Both take module_lock(), as explain() does. Present modules are found by walking the HID
 * interfaces, and waiting for one polls that walk.
 */
#include "session.h"

#include <thread>

#include <chrono>

#include <algorithm>

#include "module/usb_io_ext.h"

namespace kestrum::host {

// Recursive because code here calls usb_io functions while holding it, and the module layer is
// given the same lock.
std::recursive_mutex& module_lock() {
    static std::recursive_mutex lock;
    return lock;
}

Session::Session(Backend& backend) : backend_(backend), hid_(backend.hid(), backend.permission_hint()) {
    usb_io_set_lock(&module_lock());
    std::lock_guard<std::recursive_mutex> lock(module_lock());
    usb_io_close_all();  // whatever was open, through the seam it was opened with
    hid_platform_select(&hid_);
}

Session::~Session() {
    std::lock_guard<std::recursive_mutex> lock(module_lock());
    usb_io_close_all();  // through hid_, still the seam in use
    hid_platform_select(nullptr);
}

Failure Session::explain(ProductId product_id) const {
    std::lock_guard<std::recursive_mutex> lock(module_lock());
    return hid_.explain(product_id);
}

std::unique_ptr<InputSource> Session::listen(Failure* failure) {
    std::unique_ptr<InputSource> source = backend_.input();
    std::string why;
    bool denied = false;
    if (source->start(&why, &denied)) return source;
    *failure = {denied ? FailureKind::NoPermission : FailureKind::ListenFailed,
                "cannot listen for input reports: " + why};
    const std::string hint = backend_.permission_hint();
    if (denied && !hint.empty()) failure->message += "\n" + hint;
    return nullptr;
}

bool Session::wait_for_module(const WatchedHid::Unit& unit, bool gone, const std::function<bool()>& give_up,
                              Failure* failure) {
    for (;;) {
        const std::vector<ModuleIdentity> modules = present_modules(failure);
        // present_modules() writes *failure only on error, so it must come in empty: a leftover
        // failure would end the wait at the first look.
        if (*failure) return false;
        const bool present = std::any_of(modules.begin(), modules.end(), [&](const ModuleIdentity& m) {
            // An empty serial or path matches any unit of the product ID.
            return m.product_id == unit.product_id && (unit.serial.empty() || m.serial == unit.serial) &&
                   (unit.path.empty() || m.path == unit.path);
        });
        // Covers both waits: present with gone false, or absent with gone true, ends it.
        if (present != gone) return true;
        // Asked after the list is read, so even an expired deadline gets one look.
        if (give_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::vector<ModuleIdentity> Session::present_modules(Failure* failure) {
    std::vector<ModuleIdentity> modules;
    const HidWalk walk = walk_hid_interfaces(hid_, [&](const char* path) {
        ProductId product_id = 0;
        if (usb_io_path_product(path, &product_id)) modules.push_back({product_id, hid_.serial_of(path), path});
        return true;
    });
    if (walk == HidWalk::Unavailable) {
        *failure = {FailureKind::ListUnavailable, "the list of HID interfaces is unavailable: " + hid_.list_error()};
    }
    return modules;
}

}  // namespace kestrum::host

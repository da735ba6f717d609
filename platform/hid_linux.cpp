// Linux: hidraw nodes through hidapi, behind the HID seam.
#include <fcntl.h>
#include <grp.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <locale.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "hid_linux.h"
#include "wide_text.h"
#include "path_list_hid.h"

namespace kestrum {
namespace {

// Kept per thread, so a caller that asks for the reason after a failed call gets that of its own
// call, not one from another thread.
thread_local std::string t_last_error;
thread_local HidOpenFailure t_open_failure = HidOpenFailure::None;

// hidapi's texts are wide; ours are 8-bit. Its messages are ASCII apart from device
// names, which lose nothing that matters here. wchar_t is signed on x86 and unsigned on Arm:
// compared as unsigned, a negative one is not ASCII either.
std::string narrow(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        out += static_cast<unsigned long>(*text) < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

bool access_denied(int error) { return error == EACCES || error == EPERM; }

// hidapi turns the texts the kernel hands out in UTF-8 (the serial: HID_UNIQ) into wide
// strings with mbstowcs, in the calling thread's locale. In the C locale, where every
// program starts, a serial that is not ASCII does not convert and comes back as "" (and
// under another 8-bit locale it would come back wrong). While one lives, the calling thread
// alone reads characters as UTF-8; the program's own locale is left as it is.
class Utf8Characters {
public:
    Utf8Characters() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
    }
    ~Utf8Characters() {
        if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
    }
    Utf8Characters(const Utf8Characters&) = delete;
    Utf8Characters& operator=(const Utf8Characters&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Reverses the cast in open_device; only handles that came from there may be passed.
hid_device* as_device(HidHandle h) { return reinterpret_cast<hid_device*>(h); }

// " (owner root:root, mode 0600)": who may open a node, for a refused open.
std::string owner_and_mode(const std::string& node) {
    struct stat info {};
    // If the node has vanished, the refusal message simply goes without this suffix.
    if (::stat(node.c_str(), &info) != 0) return {};
    const struct passwd* user = ::getpwuid(info.st_uid);
    const struct group* group = ::getgrgid(info.st_gid);
    // An ID without an account entry is shown as its number.
    const std::string owner = user != nullptr ? user->pw_name : std::to_string(info.st_uid);
    const std::string members = group != nullptr ? group->gr_name : std::to_string(info.st_gid);
    char mode[16];
    // The mask drops the file type bits and keeps the permissions: octal 100600 becomes 0600.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return " (owner " + owner + ":" + members + ", mode " + mode + ")";
}

// Asks the device behind `node` who it is. The caller holds the node open, so the number
// still names the device it opened. Empty when it is the expected one, else why not.
std::string identity_mismatch(const std::string& node, const HidIdentity& expected) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + node + " again to ask for its identity: " + std::strerror(errno);
    struct hidraw_devinfo info {};
    const int asked = ::ioctl(fd, HIDIOCGRAWINFO, &info);
    // Saved before close(), which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (asked < 0) return "cannot ask " + node + " for its identity: " + std::strerror(code);
    // The kernel's structure holds both IDs as signed 16-bit values. The casts bring them back to
    // the unsigned form of the expected identity, so 0x8001 does not turn up as a negative number.
    const HidIdentity found{static_cast<std::uint16_t>(info.vendor), static_cast<std::uint16_t>(info.product)};
    if (found.vendor_id == expected.vendor_id && found.product_id == expected.product_id) return {};
    return node + " is " + hid_linux_identity_text(found) + " now, not the " + hid_linux_identity_text(expected) +
           " it was listed as (replugged?)";
}

// The mutex guards the two maps only. Calls into hidapi are made outside it, so a slow write or
// close on one device does not hold up other threads. Failure texts go to the per-thread variables
// instead.
class LinuxHid final : public PathListHid {
public:
    // Counterpart of the hid_init in hid_linux_enumerate. The one instance is a static in
    // hid_platform_system, so it runs at program exit.
    ~LinuxHid() override { hid_exit(); }

    bool list_paths(std::vector<std::string>* paths) override {
        std::vector<HidEnumRecord> records;
        std::string error;
        if (!hid_linux_enumerate(&records, &error)) {
            t_last_error = error;
            return false;
        }
        *paths = hid_linux_interface_paths(records);
        std::lock_guard<std::mutex> lock(mutex_);
        // Serials of devices no longer present go away with each new listing; a failed listing
        // returns earlier and keeps the old ones.
        serials_.clear();
        for (const HidEnumRecord& r : records) serials_.emplace(r.node, r.serial);  // a node's first record
        return true;
    }

    // Answers from the latest list_paths without asking the device, so a node not in that listing
    // gives an empty text.
    std::string serial_of(const char* path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = serials_.find(hid_linux_node(path));
        return it == serials_.end() ? std::string() : it->second;
    }

    HidHandle open_device(const char* path) override {
        const std::string node = hid_linux_node(path);
        HidIdentity expected;
        // A path such as "/dev/hidraw3#vid_10f7&pid_0261&mi_00" carries the identity it was listed
        // with, and the open checks the device against it. A path that names none is opened
        // without that check.
        const bool named = hid_linux_path_identity(path, &expected.vendor_id, &expected.product_id);
        void* device = hid_linux_open(node, &t_open_failure, &t_last_error, named ? &expected : nullptr);
        if (device == nullptr) return kInvalidHandle;
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle alone does not tell which node it is; write_report looks the name up here for
        // its error text.
        nodes_[reinterpret_cast<HidHandle>(device)] = node;
        return reinterpret_cast<HidHandle>(device);
    }

    void close_device(HidHandle handle) override {
        if (handle == kNoHandle || handle == kInvalidHandle) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Has to come before hid_close. Once the device is freed, an open on another thread
            // may get the same address, and a later erase would remove that new entry.
            nodes_.erase(handle);
        }
        hid_close(as_device(handle));
    }

    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        if (handle == kNoHandle || handle == kInvalidHandle) {
            t_last_error = "write: no open device";
            return false;
        }
        // hid_write returns the number of bytes or -1, so any count is taken as success. The first
        // byte of the data is the report ID.
        if (hid_write(as_device(handle), data, length) >= 0) return true;
        std::string node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = nodes_.find(handle);
            if (it != nodes_.end()) node = it->second;
        }
        t_last_error =
            "write to " + (node.empty() ? std::string("device") : node) + ": " + narrow(hid_error(as_device(handle)));
        return false;
    }

    void pause(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    std::string last_error() const override { return t_last_error; }
    HidOpenFailure last_open_failure() const override { return t_open_failure; }

private:
    std::mutex mutex_;
    std::map<HidHandle, std::string> nodes_;      // open handles and the nodes they name
    std::map<std::string, std::string> serials_;  // node -> serial, as last listed
};

}  // namespace

bool hid_linux_enumerate(std::vector<HidEnumRecord>* records, std::string* error) {
    records->clear();
    if (hid_init() != 0) {
        *error = "hid_init: " + narrow(hid_error(nullptr));
        return false;
    }
    // An empty list and a failed enumeration both come back as no list at all; there is
    // nothing to open either way, so both read as "nothing present".
    const Utf8Characters utf8;
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        if (d->path == nullptr) continue;
        HidEnumRecord r;
        r.node = d->path;
        r.vendor_id = d->vendor_id;
        r.product_id = d->product_id;
        r.usage_page = d->usage_page;
        r.usage = d->usage;
        r.interface_number = d->interface_number;
        r.serial = utf8_from_wide(d->serial_number);
        records->push_back(std::move(r));
    }
    hid_free_enumeration(list);
    return true;
}

// On success the caller owns the returned hid_device and must hid_close it; the error text is left
// as it was. On failure the result is null, with both the failure kind and the text set. A null
// expected skips the identity check.
void* hid_linux_open(const std::string& node, HidOpenFailure* failure, std::string* error,
                     const HidIdentity* expected) {
    // Cleared so that a value left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    hid_device* device = hid_open_path(node.c_str());
    if (device != nullptr) {
        const std::string mismatch = expected != nullptr ? identity_mismatch(node, *expected) : std::string();
        if (mismatch.empty()) {
            *failure = HidOpenFailure::None;
            return device;
        }
        // A device with the wrong identity is closed again and reported as Other, since
        // permissions are not the cause.
        hid_close(device);
        *failure = HidOpenFailure::Other;
        *error = mismatch;
        return nullptr;
    }
    // Copied at once, as the calls below can change errno. If it is 0 here and access() then fails
    // with EACCES, the refusal still counts as PermissionDenied and the message names the owner
    // and mode.
    int code = errno;
    // hidapi reports the failure as text; ask the system directly when errno was
    // overwritten on the way back.
    if (!access_denied(code) && ::access(node.c_str(), R_OK | W_OK) != 0 && access_denied(errno)) code = errno;
    *failure = access_denied(code) ? HidOpenFailure::PermissionDenied : HidOpenFailure::Other;
    *error = "cannot open " + node + ": " +
             (code != 0 ? std::string(std::strerror(code)) : narrow(hid_error(nullptr))) +
             (*failure == HidOpenFailure::PermissionDenied ? owner_and_mode(node) : std::string());
    return nullptr;
}

int hid_linux_open_reader(const std::string& node, HidOpenFailure* failure, std::string* error,
                          const HidIdentity* expected) {
    void* device = hid_linux_open(node, failure, error, expected);
    if (device == nullptr) return -1;
    // hidapi's handle keeps the number from being handed on until this one is open.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int code = errno;
    hid_close(static_cast<hid_device*>(device));
    if (fd >= 0) return fd;
    *failure = access_denied(code) ? HidOpenFailure::PermissionDenied : HidOpenFailure::Other;
    *error = "cannot open " + node + " for reading: " + std::strerror(code) +
             (*failure == HidOpenFailure::PermissionDenied ? owner_and_mode(node) : std::string());
    return -1;
}

// Covers opens made through LinuxHid on the calling thread. Direct callers of hid_linux_open, such
// as HidInputLinux, get the failure through their own pointer.
HidOpenFailure hid_linux_last_open_failure() { return t_open_failure; }

// Built on the first call, which C++ makes safe between threads, and shared by all callers
// afterwards.
HidPlatform& hid_platform_system() {
    static LinuxHid platform;
    return platform;
}

}  // namespace kestrum

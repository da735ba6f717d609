#include "configfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::gadget {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list, the same as an empty one. Sorting makes
// the order repeatable, since readdir promises none.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the first line without its newline, or an empty string when the file cannot be read; the
// UDC checks below take that as not bound.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// configfs attributes take one write(2) each.
bool write_file(const std::string& path, const void* data, std::size_t length, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Without a buffer the bytes go out inside fwrite, so a value the kernel refuses shows up
    // there and is not split by stdio.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const bool written = length == 0 || std::fwrite(data, 1, length, f) == length;
    // fclose may overwrite errno, so the cause of a failed write is kept before it.
    const int saved = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        *error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        return false;
    }
    return true;
}

bool write_text(const std::string& path, const std::string& text, std::string* error) {
    return write_file(path, text.data(), text.size(), error);
}

bool make_dir(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

// Pads to four digits: 0x261 becomes 0x0261.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

std::string check_machine(const std::string& configfs, const std::string& udc_class) {
    if (::geteuid() != 0) {
        return "kestrum-gadget needs root: configfs and the gadget's /dev/hidgN belong to root (run it with sudo)";
    }
    if (!exists(configfs + "/usb_gadget")) {
        return "no USB gadget support at " + configfs +
               "/usb_gadget: load it (modprobe libcomposite) and mount configfs "
               "(mount -t configfs none " +
               configfs + ")";
    }
    if (list_udcs(udc_class).empty()) {
        return "this machine has no USB device controller (" + udc_class + " is empty): a board needs its OTG port's "
               "driver (dwc2 or similar); to try it without one, modprobe dummy_hcd";
    }
    return {};
}

std::vector<std::string> list_udcs(const std::string& udc_class) { return entries(udc_class); }

std::vector<std::string> free_udcs(const std::string& configfs, const std::string& udc_class) {
    std::vector<std::string> used;
    for (const std::string& g : entries(configfs + "/usb_gadget")) {
        const std::string udc = read_text(configfs + "/usb_gadget/" + g + "/UDC");
        if (!udc.empty()) used.push_back(udc);
    }
    std::vector<std::string> free;
    for (const std::string& udc : list_udcs(udc_class)) {
        if (std::find(used.begin(), used.end(), udc) == used.end()) free.push_back(udc);
    }
    return free;
}

std::unique_ptr<UsbGadget> UsbGadget::create(const std::string& configfs, ProductId product_id,
                                             const GadgetStrings& strings, std::string* error) {
    char name[32];
    std::snprintf(name, sizeof name, "kestrum-%04x", product_id);
    const std::string root = configfs + "/usb_gadget/" + name;
    // Returning before the object exists matters here: its destructor would otherwise tear down a
    // tree that belongs to someone else.
    if (exists(root)) {
        *error = "configfs already holds " + root +
                 ": another kestrum-gadget serves this product ID (or one was killed; stop it, or remove its tree)";
        return nullptr;
    }
    if (!make_dir(root, error)) return nullptr;
    // From here the object owns the tree, so each early return below removes whatever was made so
    // far.
    std::unique_ptr<UsbGadget> gadget(new UsbGadget(root));
    const std::string fn = root + "/functions/hid.usb0";
    // The chain stops at the first failure, so *error describes that step. Each directory must be
    // made before the attributes inside it are written.
    const bool made = write_text(root + "/idVendor", hex4(kUsbIoVendorId), error) &&
                      write_text(root + "/idProduct", hex4(product_id), error) &&
                      write_text(root + "/bcdDevice", "0x0100", error) &&
                      write_text(root + "/bcdUSB", "0x0200", error) && make_dir(root + "/strings/0x409", error) &&
                      write_text(root + "/strings/0x409/manufacturer", strings.manufacturer, error) &&
                      write_text(root + "/strings/0x409/product", strings.product, error) &&
                      write_text(root + "/strings/0x409/serialnumber", strings.serial, error) &&
                      make_dir(root + "/configs/c.1", error) && make_dir(root + "/configs/c.1/strings/0x409", error) &&
                      write_text(root + "/configs/c.1/strings/0x409/configuration", "module", error) &&
                      write_text(root + "/configs/c.1/MaxPower", "100", error);
    if (!made) return nullptr;
    // Called directly rather than through make_dir, because ENOENT here has its own meaning: the
    // kernel knows no function type named hid.
    if (::mkdir(fn.c_str(), 0755) != 0) {
        *error = errno == ENOENT ? "the kernel has no HID gadget function: modprobe usb_f_hid"
                                 : "cannot create " + fn + ": " + std::strerror(errno);
        return nullptr;
    }
    // These attributes are set before the symlink below, since the HID function refuses changes
    // once a configuration uses it.
    const bool function = write_text(fn + "/protocol", "0", error) && write_text(fn + "/subclass", "0", error) &&
                          write_text(fn + "/report_length", "8", error) &&
                          write_file(fn + "/report_desc", kReportDescriptor.data(), kReportDescriptor.size(), error);
    if (!function) return nullptr;
    if (::symlink(fn.c_str(), (root + "/configs/c.1/hid.usb0").c_str()) != 0) {
        *error = "cannot link the HID function into the configuration: " + std::string(std::strerror(errno));
        return nullptr;
    }
    gadget->linked_ = true;
    return gadget;
}

UsbGadget::~UsbGadget() { remove_tree(); }

bool UsbGadget::bind(const std::string& udc, std::string* error) { return write_text(root_ + "/UDC", udc, error); }

bool UsbGadget::unbind(std::string* error) {
    if (bound_udc().empty()) return true;
    return write_text(root_ + "/UDC", "\n", error);
}

std::string UsbGadget::bound_udc() const { return read_text(root_ + "/UDC"); }

std::string UsbGadget::node(std::string* error) const {
    const std::string dev = read_text(root_ + "/functions/hid.usb0/dev");  // "236:0"
    const std::size_t colon = dev.find(':');
    if (colon == std::string::npos) {
        *error = "the HID function has no device node";
        return {};
    }
    // The minor number is the N of hidgN, so 236:0 gives /dev/hidg0.
    const std::string path = "/dev/hidg" + dev.substr(colon + 1);
    if (!exists(path)) {
        *error = path + " is missing (devtmpfs should have made it)";
        return {};
    }
    return path;
}

// Runs from the destructor, also on a half-built tree, so errors are ignored and steps for parts
// never made simply fail.
void UsbGadget::remove_tree() {
    std::string ignored;
    unbind(&ignored);
    // configfs will not remove a function or configuration while the link joins them, so it goes
    // first.
    if (linked_) ::unlink((root_ + "/configs/c.1/hid.usb0").c_str());
    // Children come before parents, and the empty last entry is the root itself. The attribute
    // files need no unlinking, as configfs drops them with their directory.
    for (const char* dir :
         {"/configs/c.1/strings/0x409", "/configs/c.1", "/functions/hid.usb0", "/strings/0x409", ""}) {
        ::rmdir((root_ + dir).c_str());
    }
}

namespace {

class ConfigfsSystem final : public GadgetSystem {
public:
    ConfigfsSystem(std::string configfs, std::string udc_class)
        : configfs_(std::move(configfs)), udc_class_(std::move(udc_class)) {}
    ~ConfigfsSystem() override { unlock_udcs(); }

    std::string check_machine() override { return gadget::check_machine(configfs_, udc_class_); }
    std::vector<std::string> udcs() override { return list_udcs(udc_class_); }
    std::vector<std::string> free_udcs() override { return gadget::free_udcs(configfs_, udc_class_); }

    // The lock is configfs's gadget directory itself: every gadget on the machine sees the same.
    bool lock_udcs(std::string* error) override {
        const std::string dir = configfs_ + "/usb_gadget";
        lock_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int result = -1;
        if (lock_fd_ >= 0) {
            do {
                result = ::flock(lock_fd_, LOCK_EX);
            } while (result != 0 && errno == EINTR);
        }
        if (result == 0) return true;
        *error = "cannot lock " + dir + " to pick a UDC: " + std::strerror(errno);
        unlock_udcs();
        return false;
    }
    void unlock_udcs() override {
        if (lock_fd_ >= 0) ::close(lock_fd_);  // closing it releases the lock
        lock_fd_ = -1;
    }

    std::unique_ptr<ModuleGadget> create(ProductId product_id, const GadgetStrings& strings,
                                         std::string* error) override {
        return UsbGadget::create(configfs_, product_id, strings, error);
    }

    int open_node(const std::string& node, std::string* error) override {
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) *error = "cannot open " + node + ": " + std::strerror(errno);
        return fd;
    }

private:
    std::string configfs_;
    std::string udc_class_;
    int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<GadgetSystem> configfs_system(const std::string& configfs, const std::string& udc_class) {
    return std::make_unique<ConfigfsSystem>(configfs, udc_class);
}

}  // namespace kestrum::gadget

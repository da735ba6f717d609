// A HID seam that passes every call on to another one. Decorators (tracing, counting)
// derive from it and override only the calls they watch.
#pragma once

#include "hid_platform.h"

namespace kestrum {

// Holds a reference and owns nothing, so the wrapped platform must outlive the decorator.
// Arguments and results pass through unchanged. Calls that the wrapped platform makes on itself
// stay inside it and do not come back through a derived class's overrides.
class ForwardingHid : public HidPlatform {
public:
    explicit ForwardingHid(HidPlatform& inner) : inner_(inner) {}

    bool open_interface_set(HidInterfaceSet* set) override { return inner_.open_interface_set(set); }
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override { return inner_.enum_interface(set, index); }
    bool detail_size(HidInterfaceSet set, std::size_t* size) override { return inner_.detail_size(set, size); }
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override {
        return inner_.read_detail(set, record, size, path);
    }
    void close_interface_set(HidInterfaceSet set) override { inner_.close_interface_set(set); }
    HidHandle open_device(const char* path) override { return inner_.open_device(path); }
    void close_device(HidHandle handle) override { inner_.close_device(handle); }
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        return inner_.write_report(handle, data, length);
    }
    void pause(std::uint32_t milliseconds) override { inner_.pause(milliseconds); }
    std::string last_error() const override { return inner_.last_error(); }
    HidOpenFailure last_open_failure() const override { return inner_.last_open_failure(); }
    std::string serial_of(const char* path) override { return inner_.serial_of(path); }

protected:
    // Lets an override do its own work and then hand the call on; calling the same method on
    // itself would recurse. It returns a non-const reference from a const method, so const
    // overrides such as last_error can use it too.
    HidPlatform& inner() const { return inner_; }

private:
    HidPlatform& inner_;
};

}  // namespace kestrum

// The operating-system seam of the module layer.
//
// The device search and the report sender (module/) are written once, against this
// interface. Each operating system, the virtual module and the tests' recording fake
// provide one implementation; the program selects one at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrum {

// A device handle as the system hands it out (a HANDLE on Windows).
using HidHandle = std::uintptr_t;
inline constexpr HidHandle kNoHandle = 0;
inline constexpr HidHandle kInvalidHandle = ~HidHandle{0};  // INVALID_HANDLE_VALUE

// Why the last failed open_device of this thread failed.
enum class HidOpenFailure { None, PermissionDenied, Other };

// One enumeration of the present HID device interfaces, valid during one search.
using HidInterfaceSet = std::uintptr_t;

class HidPlatform {
public:
    virtual ~HidPlatform() = default;

    // Takes a snapshot of the present HID device interfaces (Windows: SetupDiGetClassDevsA
    // with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE). false: the list cannot be obtained.
    virtual bool open_interface_set(HidInterfaceSet* set) = 0;

    // Selects the interface at `index` (SetupDiEnumDeviceInterfaces). false ends the list.
    virtual bool enum_interface(HidInterfaceSet set, std::uint32_t index) = 0;

    // First detail query on the selected interface: the size in bytes of its detail record,
    // the fixed part and the NUL-terminated device path after it.
    virtual bool detail_size(HidInterfaceSet set, std::size_t* size) = 0;

    // Second detail query, into `record` of `size` bytes (allocated by the caller). Sets the
    // record's own size field; on success *path points at the device path inside `record`.
    virtual bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) = 0;

    // Releases the snapshot (SetupDiDestroyDeviceInfoList).
    virtual void close_interface_set(HidInterfaceSet set) = 0;

    // Opens a device path for reading and writing, shared read and write, synchronous
    // (CreateFileA). Returns kInvalidHandle (or kNoHandle) on failure.
    virtual HidHandle open_device(const char* path) = 0;

    // Closes a handle that open_device returned (CloseHandle).
    virtual void close_device(HidHandle handle) = 0;

    // One synchronous write of `length` bytes (WriteFile). false: the write failed.
    virtual bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) = 0;

    // Blocks the calling thread (Sleep).
    virtual void pause(std::uint32_t milliseconds) = 0;

    // What the last failing operation of this thread said, for diagnostics (CLI, logs).
    // Never part of a result the module interface returns.
    virtual std::string last_error() const { return {}; }

    // Right after open_device failed on this thread: why (Windows: ERROR_ACCESS_DENIED and
    // Linux: EACCES/EPERM are PermissionDenied).
    virtual HidOpenFailure last_open_failure() const { return HidOpenFailure::Other; }
    // The serial string the device behind an interface path reports, as UTF-8: the unit's
    // identity among modules of one product ID. Empty when it has none or it cannot be
    // read. Not used by the module interface's calls.
    virtual std::string serial_of(const char* path) {
        (void)path;
        return {};
    }
};

// The implementation in use. Before hid_platform_select() this is the build's default,
// hid_platform_system(): SetupAPI on Windows, hidraw through hidapi on Linux when the
// build has it, otherwise an empty device list.
HidPlatform& hid_platform();

// Selects the implementation; the program does this once at start-up, tests per fixture.
// nullptr returns to the default. The caller keeps ownership.
void hid_platform_select(HidPlatform* platform);

// The build's operating-system implementation (platform/hid_<os>.cpp).
HidPlatform& hid_platform_system();

}  // namespace kestrum

// Windows: SetupAPI enumeration and file I/O on HID device interface paths.
//
// Only a search needs SetupAPI, so the program does not import it: the library is loaded
// on the first search and stays loaded until the process ends. Loading it at start would
// cost every start its mapping and that of the libraries it pulls in.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstddef>
#include <new>

#include "hid_platform.h"
#include "wide_text.h"

namespace kestrum {
namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}
const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

struct InterfaceSet {
    HDEVINFO info;
    SP_DEVICE_INTERFACE_DATA current;
};

thread_local char t_last_error[160];
thread_local HidOpenFailure t_open_failure = HidOpenFailure::None;

void remember_error(const char* call) {
    const DWORD code = GetLastError();
    std::snprintf(t_last_error, sizeof t_last_error, "%s: (0x%08lX)", call, static_cast<unsigned long>(code));
}

HANDLE as_handle(HidHandle h) { return reinterpret_cast<HANDLE>(h); }

// The four SetupAPI functions a search calls, bound on first use.
struct SetupApi {
    decltype(&SetupDiGetClassDevsA) get_class_devs = nullptr;
    decltype(&SetupDiEnumDeviceInterfaces) enum_interfaces = nullptr;
    decltype(&SetupDiGetDeviceInterfaceDetailA) get_interface_detail = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy_info_list = nullptr;
    DWORD error = 0;  // why loading failed; 0 when all four are bound

    bool ready() const { return error == 0; }
};

template <typename Function>
bool bind(HMODULE library, const char* name, Function* function) {
    // Through void (*)(): the one function-pointer type every other one may be cast from.
    *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return *function != nullptr;
}

const SetupApi& setup_api() {
    static const SetupApi api = [] {
        SetupApi a;
        // From the system directory only, never from the program's or the current one.
        HMODULE library = LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr || !(bind(library, "SetupDiGetClassDevsA", &a.get_class_devs) &&
                                    bind(library, "SetupDiEnumDeviceInterfaces", &a.enum_interfaces) &&
                                    bind(library, "SetupDiGetDeviceInterfaceDetailA", &a.get_interface_detail) &&
                                    bind(library, "SetupDiDestroyDeviceInfoList", &a.destroy_info_list))) {
            a.error = GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
        }
        return a;
    }();
    return api;
}

// The HID class driver's serial query, bound on first use from the system's hid.dll.
using GetSerialNumberString = BOOLEAN(__stdcall*)(HANDLE, PVOID, ULONG);
GetSerialNumberString serial_query() {
    static const GetSerialNumberString query = [] {
        GetSerialNumberString bound = nullptr;
        HMODULE library = LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library != nullptr) bind(library, "HidD_GetSerialNumberString", &bound);
        return bound;
    }();
    return query;
}

class WindowsHid final : public HidPlatform {
public:
    bool open_interface_set(HidInterfaceSet* set) override {
        const SetupApi& api = setup_api();
        if (!api.ready()) {
            SetLastError(api.error);
            remember_error("LoadLibraryExW(setupapi.dll)");
            return false;
        }
        HDEVINFO info =
            api.get_class_devs(&kHidInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (info == INVALID_HANDLE_VALUE) {
            remember_error("SetupDiGetClassDevsA");
            return false;
        }
        auto* s = new (std::nothrow) InterfaceSet{info, {}};
        if (s == nullptr) {
            api.destroy_info_list(info);
            return false;
        }
        *set = reinterpret_cast<HidInterfaceSet>(s);
        return true;
    }

    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override {
        auto* s = reinterpret_cast<InterfaceSet*>(set);
        s->current = {};
        s->current.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        return setup_api().enum_interfaces(s->info, nullptr, &kHidInterfaceClass, index, &s->current) != FALSE;
    }

    bool detail_size(HidInterfaceSet set, std::size_t* size) override {
        auto* s = reinterpret_cast<InterfaceSet*>(set);
        DWORD required = 0;
        // Without a buffer the call "fails" with ERROR_INSUFFICIENT_BUFFER and gives the size.
        setup_api().get_interface_detail(s->info, &s->current, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            remember_error("SetupDiGetDeviceInterfaceDetailA");
            return false;
        }
        *size = required;
        return true;
    }

    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override {
        auto* s = reinterpret_cast<InterfaceSet*>(set);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;  // no room for the size field
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!setup_api().get_interface_detail(s->info, &s->current, detail, static_cast<DWORD>(size), nullptr,
                                              nullptr)) {
            remember_error("SetupDiGetDeviceInterfaceDetailA");
            return false;
        }
        *path = static_cast<const char*>(record) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        return true;
    }

    void close_interface_set(HidInterfaceSet set) override {
        auto* s = reinterpret_cast<InterfaceSet*>(set);
        setup_api().destroy_info_list(s->info);
        delete s;
    }

    HidHandle open_device(const char* path) override {
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        t_open_failure = HidOpenFailure::None;
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            remember_error("CreateFileA");
            t_open_failure = code == ERROR_ACCESS_DENIED ? HidOpenFailure::PermissionDenied : HidOpenFailure::Other;
        }
        return reinterpret_cast<HidHandle>(h);
    }

    void close_device(HidHandle handle) override { CloseHandle(as_handle(handle)); }

    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        DWORD written = 0;
        if (!WriteFile(as_handle(handle), data, length, &written, nullptr)) {
            remember_error("WriteFile");
            return false;
        }
        return true;
    }

    void pause(std::uint32_t milliseconds) override { Sleep(milliseconds); }

    std::string last_error() const override { return t_last_error; }
    HidOpenFailure last_open_failure() const override { return t_open_failure; }

    std::string serial_of(const char* path) override {
        const GetSerialNumberString query = serial_query();
        if (query == nullptr) return {};
        // No access asked: the serial can be read where the device may not be opened.
        HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {};
        wchar_t serial[128] = {};  // the driver's limit is 126 characters and the end
        const bool read = query(h, serial, sizeof serial - sizeof serial[0]) != FALSE;
        CloseHandle(h);
        return read ? utf8_from_wide(serial) : std::string();
    }
};

}  // namespace

HidPlatform& hid_platform_system() {
    static WindowsHid platform;
    return platform;
}

}  // namespace kestrum

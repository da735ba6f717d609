// How Kestrum.exe chooses what it talks to: the real devices, or with --simulate the
// virtual module (with a window of its own per module).
#include "platform_choice.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/command_line.h"
#include "program_options.h"
#include "sim/hid_virtual.h"
#include "sim/module_window.h"
#include "sim/raw_input_virtual.h"
#include "sim/simulate_option.h"  // populate_bench
#include "sim/virtual_module.h"

namespace kestrum {
namespace {

void complain(const std::wstring& what) {
    std::fwprintf(stderr, L"Kestrum: %ls\n\n%ls\n", what.c_str(), program_usage(kConsoleColumns).c_str());
    const std::wstring text = what + L"\n\n" + program_usage(kMessageBoxColumns);
    MessageBoxW(nullptr, text.c_str(), L"Kestrum: cannot start", MB_ICONERROR | MB_OK);
}

// --version and --help: on standard output (for a script that redirects it) and in a box.
void inform(const wchar_t* caption, const std::wstring& console, const std::wstring& box) {
    std::fwprintf(stdout, L"%ls\n", console.c_str());
    std::fflush(stdout);
    MessageBoxW(nullptr, box.c_str(), caption, MB_ICONINFORMATION | MB_OK);
}

// The virtual modules' windows of a simulated run; none on the real devices.
sim::ModuleWindows* g_module_windows = nullptr;
HICON g_icon = nullptr;

bool start_simulation(const std::vector<std::uint16_t>& ids) {
    // Lives until the process ends, like the device handles of a real run.
    static sim::VirtualBench bench;
    // Function statics are destroyed in reverse order of construction, so the bench outlives the
    // three objects built on it.
    static VirtualHid hid(bench, /*real_pauses=*/true);
    static VirtualRawInput raw_input(bench);
    static sim::ModuleWindows windows(bench);
    populate_bench(bench, ids);
    if (!windows.create(GetModuleHandleW(nullptr), g_icon)) {
        const std::wstring text =
            L"The virtual module's window could not be created (error " + std::to_wstring(GetLastError()) +
            L").\n\nKestrum does not run without it: the virtual module could not be seen or driven.";
        std::fwprintf(stderr, L"Kestrum: %ls\n", text.c_str());
        MessageBoxW(nullptr, text.c_str(), L"Kestrum: cannot start", MB_ICONERROR | MB_OK);
        return false;
    }
    // Selected only once the windows exist: a failed start leaves both platforms as they were and
    // g_module_windows null.
    hid_platform_select(&hid);
    raw_input_platform_select(&raw_input);
    g_module_windows = &windows;
    return true;
}

}  // namespace

// Works only after app_choose_platform, which sets the pointer through start_simulation; in a run
// on real devices the callback is dropped uncalled.
void app_place_module_windows(std::function<void*()> main_dialog) {
    if (g_module_windows != nullptr) g_module_windows->place_beside(std::move(main_dialog));
}

bool app_choose_platform(void* icon, int* exit_code) {
    g_icon = static_cast<HICON>(icon);
    const ProgramRequest request = read_program_arguments(fw::command_line_arguments(GetCommandLineW()));
    *exit_code = 1;
    switch (request.kind) {
    case ProgramRequest::Kind::RealDevices:
        return true;
    case ProgramRequest::Kind::Simulate:
        return start_simulation(request.product_ids);
    case ProgramRequest::Kind::Version:
        inform(L"About Kestrum", program_version_text(), program_version_text());
        *exit_code = 0;
        return false;
    case ProgramRequest::Kind::Help:
        inform(L"Kestrum: usage", program_usage(kConsoleColumns), program_usage(kMessageBoxColumns));
        *exit_code = 0;
        return false;
    case ProgramRequest::Kind::Refused:
        break;
    }
    complain(request.problem);
    return false;
}

}  // namespace kestrum

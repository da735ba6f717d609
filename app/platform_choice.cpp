// How Kestrum.exe chooses what it talks to: the real devices, or with --simulate the
// virtual module (with a window of its own per module).
#include "platform_choice.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/command_line.h"
#include "sim/hid_virtual.h"
#include "sim/module_window.h"
#include "sim/raw_input_virtual.h"
#include "sim/simulate_option.h"
#include "sim/virtual_module.h"

namespace kestrum {
namespace {

constexpr wchar_t kUsage[] =
    L"Usage: Kestrum.exe [--simulate[=261,289,...]]\n\n"
    L"Without options Kestrum talks to the modules attached to this computer.\n"
    L"--simulate runs it against one virtual module 261; --simulate=261,289 against the\n"
    L"listed ones (at most 256, none twice), each written as the product list writes it\n"
    L"(or in hexadecimal, 0x261).";

// Reports on stderr and in a message box, which blocks until it is dismissed, so the caller
// returns its refusal only afterwards.
void complain(const std::wstring& what) {
    const std::wstring text = what + L"\n\n" + kUsage;
    std::fwprintf(stderr, L"Kestrum: %ls\n", text.c_str());
    MessageBoxW(nullptr, text.c_str(), L"Kestrum: cannot start", MB_ICONERROR | MB_OK);
}

// Each unit from 0x80 up becomes one '?', so a full-width digit is never taken for an ASCII one by
// the option parser.
std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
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

bool app_choose_platform(void* icon) {
    // Stored before the arguments are looked at, because start_simulation reads it when it creates
    // the windows.
    g_icon = static_cast<HICON>(icon);
    const std::vector<std::wstring> args = fw::command_line_arguments(GetCommandLineW());

    if (args.empty()) return true;  // the real devices
    const std::wstring& first = args[0];
    std::vector<std::uint16_t> ids;
    std::string error;
    // Parsed before the count is checked, but the outcome matters only when the argument stands
    // alone: a valid --simulate followed by a second argument ends in "Too many arguments."
    const SimulateArgument simulate = parse_simulate_argument(narrow(first), &ids, &error);
    if (args.size() == 1 && simulate == SimulateArgument::Accepted) return start_simulation(ids);
    if (args.size() == 1 && simulate == SimulateArgument::Refused) {
        // Widens char by char, which suits ASCII text.
        complain(std::wstring(error.begin(), error.end()));
        return false;
    }
    // A single argument gets here when it was neither accepted nor refused; it is shown in its
    // wide form, not the narrowed copy.
    complain(args.size() == 1 ? L"Unknown option: " + first : L"Too many arguments.");
    return false;
}

}  // namespace kestrum

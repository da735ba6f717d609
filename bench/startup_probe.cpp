// kestrum_startup: start-up time and peak memory of dialog programs, side by side.
//
//   kestrum_startup RUNS NAME PROGRAM TITLE [NAME PROGRAM TITLE ...]
//
// Each run starts every PROGRAM in turn and measures the time from CreateProcess to the
// moment a visible top-level window TITLE exists, then reads the process's peak working
// set and closes the window. Prints each run, then per program (shown as NAME) the median
// time and the median peak, and its ratios to every program given after the first (the
// floors). A ratio is the median of the ratios within each run, so that a load that
// changes during the runs weighs on both sides of it alike.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kAppearTimeoutMs = 30000;
constexpr DWORD kExitTimeoutMs = 10000;

struct Program {
    std::wstring name;
    std::wstring path;
    std::wstring title;
    std::vector<double> startup_ms;
    std::vector<double> peak_kib;
};

HWND find_visible(const std::wstring& title) {
    HWND w = FindWindowW(nullptr, title.c_str());
    return (w != nullptr && IsWindowVisible(w)) ? w : nullptr;
}

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Waits until no window TITLE is left from an earlier run.
bool wait_gone(const std::wstring& title, DWORD timeout) {
    const DWORD start = GetTickCount();
    while (FindWindowW(nullptr, title.c_str()) != nullptr) {
        if (GetTickCount() - start > timeout) return false;
        Sleep(10);
    }
    return true;
}

// One start: false when the program could not be started or showed no window in time.
bool run_once(Program& program) {
    if (!wait_gone(program.title, kExitTimeoutMs)) {
        std::fwprintf(stderr, L"kestrum_startup: a window \"%ls\" is still open\n", program.title.c_str());
        return false;
    }
    std::wstring command = L"\"" + program.path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const double start = now_ms();
    if (!CreateProcessW(program.path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fwprintf(stderr, L"kestrum_startup: cannot start %ls (error %lu)\n", program.path.c_str(), GetLastError());
        return false;
    }
    HWND window = nullptr;
    bool exited = false;
    while ((window = find_visible(program.title)) == nullptr) {
        if (now_ms() - start > kAppearTimeoutMs) break;
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
            exited = true;
            break;
        }
        Sleep(1);
    }
    const double shown = now_ms();
    bool ok = window != nullptr;
    if (ok) {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        const double peak = GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters)
                                ? counters.PeakWorkingSetSize / 1024.0
                                : 0;
        program.startup_ms.push_back(shown - start);
        program.peak_kib.push_back(peak);
        std::wprintf(L"  %-20ls %9.1f ms %10.0f KiB\n", program.name.c_str(), shown - start, peak);
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
        std::fwprintf(stderr, L"kestrum_startup: %ls: \"%ls\" %ls\n", program.name.c_str(), program.title.c_str(),
                      exited ? L"ended without showing its window" : L"did not show its window in time");
    }
    if (WaitForSingleObject(process.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, kExitTimeoutMs);
        ok = false;
        std::fwprintf(stderr, L"kestrum_startup: %ls did not close; ended it\n", program.name.c_str());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::fflush(stdout);
    return ok;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int usage() {
    std::fwprintf(stderr, L"usage: kestrum_startup RUNS NAME PROGRAM TITLE [NAME PROGRAM TITLE ...]\n");
    return 2;
}

// The median over the runs in which both programs showed their window of a / b.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] > 0 && b[i] > 0) ratios.push_back(a[i] / b[i]);
    }
    return median(ratios);
}

int run_all(int argc, wchar_t** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) return usage();
    const long runs = std::wcstol(argv[1], nullptr, 10);
    if (runs < 1) return usage();
    std::vector<Program> programs;
    for (int i = 2; i + 2 < argc; i += 3) programs.push_back({argv[i], argv[i + 1], argv[i + 2], {}, {}});

    bool all_ok = true;
    for (long run = 1; run <= runs; ++run) {
        std::wprintf(L"run %ld\n", run);
        for (Program& program : programs) {
            const bool ok = run_once(program);
            if (!ok) {  // keep the runs aligned: a failed start counts as no figure
                program.startup_ms.resize(static_cast<std::size_t>(run), 0);
                program.peak_kib.resize(static_cast<std::size_t>(run), 0);
            }
            all_ok = ok && all_ok;
        }
    }

    auto nonzero = [](std::vector<double> v) {
        v.erase(std::remove(v.begin(), v.end(), 0.0), v.end());
        return v;
    };
    std::wprintf(L"\nMedians of %ld runs; ratios are medians of the ratios within each run.\n", runs);
    // One pair of columns per floor: "÷ NAME" over the time and memory ratios.
    std::wprintf(L"%-20ls %13ls %13ls", L"Program", L"Start-up", L"Peak memory");
    for (std::size_t f = 1; f < programs.size(); ++f) std::wprintf(L"  %-17ls", (L"/ " + programs[f].name).c_str());
    std::wprintf(L"\n");
    for (const Program& program : programs) {
        std::wprintf(L"%-20ls %10.1f ms %9.0f KiB", program.name.c_str(), median(nonzero(program.startup_ms)),
                     median(nonzero(program.peak_kib)));
        for (std::size_t f = 1; f < programs.size(); ++f) {
            std::wprintf(L"  %6.2f t %6.2f m ", median_ratio(program.startup_ms, programs[f].startup_ms),
                         median_ratio(program.peak_kib, programs[f].peak_kib));
        }
        std::wprintf(L"\n");
    }
    return all_ok ? 0 : 1;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 2;
    const int result = run_all(argc, argv);
    LocalFree(argv);
    return result;
}

// A program of this build run as a child process and found by its windows' captions, for
// the tests that drive Kestrum.exe from outside as an operator's script would.
#pragma once

#include <windows.h>

#include <string>

namespace kestrum::test {

// A path of the build, as a Windows program sees it: a host path (/...) through Wine's Z:.
inline std::wstring windows_path(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    return std::wstring(path.begin(), path.end());
}

class ChildProgram {
public:
    ChildProgram(const std::wstring& program, const std::wstring& arguments) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        started_ = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &info_) != FALSE;
    }
    ~ChildProgram() {
        if (!started_) return;
        if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 99);
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return started_; }

    // The program's visible top-level window with this caption, once it shows: null when
    // none does within `tries` * 0.1 s, or the program ends first.
    HWND window(const wchar_t* caption, int tries = 300) {
        ::WaitForInputIdle(info_.hProcess, 30000);
        Search search{info_.dwProcessId, caption, nullptr};
        for (int attempt = 0; attempt < tries && search.found == nullptr; ++attempt) {
            ::EnumWindows(&match, reinterpret_cast<LPARAM>(&search));
            if (search.found == nullptr) ::WaitForSingleObject(info_.hProcess, 100);  // ends early if it exits
        }
        return search.found;
    }

    // The exit code, or STILL_ACTIVE when it does not end within 30 s.
    DWORD exit_code() {
        ::WaitForSingleObject(info_.hProcess, 30000);
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

private:
    struct Search {
        DWORD process;
        const wchar_t* caption;
        HWND found;
    };
    static BOOL CALLBACK match(HWND window, LPARAM search_ptr) {
        auto* search = reinterpret_cast<Search*>(search_ptr);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        wchar_t caption[128] = {};
        ::GetWindowTextW(window, caption, 128);
        if (process == search->process && std::wstring(caption) == search->caption && ::IsWindowVisible(window)) {
            search->found = window;
            return FALSE;
        }
        return TRUE;
    }

    bool started_ = false;
    PROCESS_INFORMATION info_{};
};

}  // namespace kestrum::test

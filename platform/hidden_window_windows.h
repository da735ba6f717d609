// Windows: a hidden window of a program's own, for messages that need a window (raw
// input, device notices), and the text of a failed system call.
#pragma once

#include <windows.h>

#include <string>

namespace kestrum {

// "RegisterClassExW failed: (0x00000057) The parameter is incorrect." from GetLastError().
std::string windows_call_error(const char* call);

// Registers `class_name` with `procedure` (once per process) and creates a window of it
// that is never shown, with `self` in its GWLP_USERDATA. nullptr with *error on failure.
HWND create_hidden_window(const wchar_t* class_name, WNDPROC procedure, void* self, std::string* error);

}  // namespace kestrum

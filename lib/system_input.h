// The system's side of a bench: input reports from the real modules, received on a
// thread of the library's own, and what the system says when a module may not be opened.
// One file per system: system_input_linux.cpp (hidraw), system_input_windows.cpp (raw
// input to a hidden window), system_input_none.cpp (builds without a HID back end).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "input/usb_in.h"

namespace kestrum::lib {

using ReportSink = std::function<void(const usb_in_report& report)>;

class SystemInput {
public:
    virtual ~SystemInput() = default;  // stops the thread; no report reaches the sink after it
};

// Starts receiving. Null with *error and *code (a KESTRUM_ERROR_*) when nothing can be heard.
std::unique_ptr<SystemInput> start_system_input(ReportSink sink, std::string* error, int* code);

// Right after an open on the system's HID seam failed: whether the system refused it for
// lack of permission.
bool system_open_denied();

// How to get permission, for the message that goes with KESTRUM_ERROR_PERMISSION.
const char* system_permission_hint();

}  // namespace kestrum::lib

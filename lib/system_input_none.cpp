// Builds without a HID back end: the system's modules cannot be reached.
#include "kestrum.h"
#include "system_input.h"

namespace kestrum::lib {

const char* system_permission_hint() { return ""; }

bool system_open_denied() { return false; }

std::unique_ptr<SystemInput> start_system_input(ReportSink, std::string* error, int* code) {
    *error =
        "this build of the library has no HID back end (it was built without hidapi); "
        "only virtual modules are available";
    *code = KESTRUM_ERROR_UNSUPPORTED;
    return nullptr;
}

}  // namespace kestrum::lib

// What went wrong, as one kind and one message, for every front end: the library maps the
// kind to its KESTRUM_ERROR_* result, kestrumctl to its exit code, Python (through the
// library) to its exception. The message is for a person and says how to fix it.
#pragma once

#include <string>

namespace kestrum::host {

enum class FailureKind {
    None,
    NotAProductId,    // a text that is no product ID
    NotAModule,       // a product ID outside the module's valid ranges
    NotFound,         // the module is not present
    NoPermission,     // the module is present and may not be opened, or not listened to
    OpenFailed,       // the module is present and could not be opened for another reason
    WriteFailed,      // a report could not be written to the module
    ListUnavailable,  // the system's list of HID interfaces could not be read
    ListenFailed,     // input reports cannot be received
    Unsupported,      // this build has no such thing (no HID back end)
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string message;

    explicit operator bool() const { return kind != FailureKind::None; }
};

}  // namespace kestrum::host

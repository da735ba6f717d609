// What went wrong, as one kind and one message, for every front end. The failure travels
// unchanged to the edge and is mapped there once: the library to its KESTRUM_ERROR_*
// result (lib/failure_code.h), kestrumctl to its exit code (tools/kestrumctl/kestrumctl.h),
// Python (through the library) to its exception. The message is for a person and says how
// to fix it.
#pragma once

#include <string>
#include <utility>

namespace kestrum::host {

enum class FailureKind {
    None,
    NotAProductId,    // a text that is no product ID
    NotAModule,       // a product ID outside the module's valid ranges
    NotFound,         // the module is not present (or went away while a call waited for it)
    NoPermission,     // the module is present and may not be opened, or not listened to
    OpenFailed,       // the module is present and could not be opened for another reason
    WriteFailed,      // a report could not be written to the module
    ListUnavailable,  // the system's list of HID interfaces could not be read
    ListenFailed,     // input reports cannot be received
    Unsupported,      // this build has no such thing (no HID back end)
    BadArgument,      // a value the call does not take (a line 9, a debounce of a day)
    WrongState,       // not now: no trace running, a pattern playing already, closing
    TimedOut,         // nothing came in time (or the wait was interrupted)
    TraceFile,        // a trace file could not be created or written
    Internal,         // an unexpected failure inside (out of memory)
};

// Which of two failures a front end reports when one call meets both (a monitor whose trace
// could not be written and whose count was not reached): the higher precedence, and of
// equals the first. A time-out is the weakest, a trace file that is not whole stronger than
// what the modules did, a refusal for lack of access stronger than other failures of the
// modules (its own exit code tells a script to fix the permissions).
inline int precedence(FailureKind kind) {
    switch (kind) {
    case FailureKind::None:
        return 0;
    case FailureKind::TimedOut:
        return 1;
    case FailureKind::NotFound:
    case FailureKind::OpenFailed:
    case FailureKind::WriteFailed:
    case FailureKind::ListUnavailable:
    case FailureKind::ListenFailed:
    case FailureKind::WrongState:
    case FailureKind::Unsupported:
        return 2;
    case FailureKind::NoPermission:
        return 3;
    case FailureKind::TraceFile:
        return 4;
    case FailureKind::NotAProductId:
    case FailureKind::NotAModule:
    case FailureKind::BadArgument:
        return 5;
    case FailureKind::Internal:
        return 6;
    }
    return 6;
}

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string message;

    Failure() = default;
    Failure(FailureKind k, std::string m) : kind(k), message(std::move(m)) {}

    explicit operator bool() const { return kind != FailureKind::None; }

    // Keeps this failure or takes `other`, whichever prevails (see precedence()).
    Failure& merge(Failure other) {
        if (precedence(other.kind) > precedence(kind)) *this = std::move(other);
        return *this;
    }
};

}  // namespace kestrum::host

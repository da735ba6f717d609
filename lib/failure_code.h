// The library's one mapping of a host::Failure to its C result (KESTRUM_*).
#pragma once

#include "host/failure.h"
#include "kestrum/kestrum.h"

namespace kestrum::lib {

// Folds the engine's failure kinds into the fewer results a C caller sees, so several kinds can
// share one code: NotAProductId, NotAModule and BadArgument all become KESTRUM_ERROR_ARGUMENT. The
// switch has no default, so a compiler that warns about unhandled enumerators can point at a kind
// added without a case.
inline int failure_code(host::FailureKind kind) {
    using host::FailureKind;
    switch (kind) {
    case FailureKind::None:
        return KESTRUM_OK;
    case FailureKind::TimedOut:
        return KESTRUM_TIMEOUT;
    case FailureKind::NotAProductId:
    case FailureKind::NotAModule:
    case FailureKind::BadArgument:
        return KESTRUM_ERROR_ARGUMENT;
    case FailureKind::WrongState:
        return KESTRUM_ERROR_STATE;
    case FailureKind::NotFound:
        return KESTRUM_ERROR_NOT_FOUND;
    case FailureKind::NoPermission:
        return KESTRUM_ERROR_PERMISSION;
    case FailureKind::OpenFailed:
    case FailureKind::WriteFailed:
        return KESTRUM_ERROR_IO;
    case FailureKind::ListUnavailable:
    case FailureKind::ListenFailed:
        return KESTRUM_ERROR_SYSTEM;
    case FailureKind::Unsupported:
        return KESTRUM_ERROR_UNSUPPORTED;
    case FailureKind::TraceFile:
        return KESTRUM_ERROR_TRACE;
    case FailureKind::Internal:
        return KESTRUM_ERROR_INTERNAL;
    }
    // Reached only by a value that matches no case above.
    return KESTRUM_ERROR_INTERNAL;
}

}  // namespace kestrum::lib

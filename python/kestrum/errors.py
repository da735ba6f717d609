"""The exceptions of the kestrum package. All derive from KestrumError."""


class KestrumError(Exception):
    """A module operation or a library call failed."""


class ArgumentError(KestrumError, ValueError):
    """An argument the package or the library refuses: a product ID, an output, a time,
    a fault, ... The message says what is accepted."""


class LibraryNotFoundError(KestrumError, OSError):
    """libkestrum could not be loaded."""


class DeviceNotFoundError(KestrumError):
    """The module is not present."""


class AccessDeniedError(KestrumError, PermissionError):
    """The module is present but may not be opened; the message says how to get access."""


class WriteError(KestrumError, OSError):
    """A report could not be written to the module."""


class OutputsNotLowError(KestrumError):
    """Closing a bench could not drive the outputs of a module low (a failed write, a module
    gone); the message names each module and why. The bench is closed all the same."""


class TraceError(KestrumError, OSError):
    """A trace file could not be created or written; the message names the file."""


class InputTimeoutError(KestrumError, TimeoutError):
    """No (matching) input report arrived in time. ``last`` is the last report seen, or None."""

    def __init__(self, message, last=None):
        super().__init__(message)
        self.last = last


class StateError(KestrumError):
    """Not possible now (a bench is open already, a trace is running, ...)."""

"""Signals that end a run with a bench open: SIGINT, SIGTERM, SIGHUP and SIGQUIT.

While a Bench is open (opened in the main thread), SIGTERM, SIGHUP and SIGQUIT that would
kill the process at once raise Terminated instead, a KeyboardInterrupt: the program ends
as on Ctrl+C, and leaving ``with`` (or the pytest plugin's teardown) drives the outputs low
first. While the outputs are driven low and the bench closes, any of the four waits
(deferred()) and is acted on once that is done.
"""

import contextlib
import os
import signal
import threading

# The signals that end a run, where the system has them.
ENDING = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, name))
# Those whose default kills the process without a word to Python.
_KILLING = tuple(s for s in ENDING if s != getattr(signal, "SIGINT", None))


class Terminated(KeyboardInterrupt):
    """A signal (SIGTERM, SIGHUP, SIGQUIT) that ends the run as Ctrl+C does; ``name`` is
    the signal's ("SIGTERM")."""

    def __init__(self, signum):
        self.signum = signum
        self.name = signal.Signals(signum).name
        super().__init__(self.name)


def terminate(signum, frame):
    """The handler that turns a signal into Terminated."""
    raise Terminated(signum)


def _in_main_thread():
    return threading.current_thread() is threading.main_thread()


def catch_ending():
    """Makes SIGTERM, SIGHUP and SIGQUIT raise Terminated where they would kill the
    process (their handler is the default): returns what to give restore(). Outside the
    main thread, nothing (signal handlers are the main thread's)."""
    installed = {}
    if not _in_main_thread():
        return installed
    for signum in _KILLING:
        if signal.getsignal(signum) is signal.SIG_DFL:
            signal.signal(signum, terminate)
            installed[signum] = signal.SIG_DFL
    return installed


def restore(installed):
    """Undoes catch_ending(): each handler it set, where it is still set, back to the default."""
    if not installed or not _in_main_thread():
        return
    for signum, previous in installed.items():
        if signal.getsignal(signum) is terminate:
            signal.signal(signum, previous)


@contextlib.contextmanager
def deferred():
    """Any of the ending signals that comes while the block runs waits until it is done, and
    is then acted on as it would have been (Ctrl+C: KeyboardInterrupt; SIGTERM: Terminated
    or the process ended as its handler says). Outside the main thread: nothing held."""
    if not _in_main_thread():
        yield
        return
    caught = []
    previous = {}
    for signum in ENDING:
        handler = signal.getsignal(signum)
        if handler is None:  # set outside Python: left alone
            continue
        previous[signum] = handler
        signal.signal(signum, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        for signum in dict.fromkeys(caught):
            _act_on(signum, previous[signum])


def _act_on(signum, handler):
    """What `signum` would have done with `handler` in place."""
    if handler is signal.SIG_IGN:
        return
    if handler is signal.SIG_DFL:
        os.kill(os.getpid(), signum)  # the default: ends the process now, as it would have
        return
    handler(signum, None)

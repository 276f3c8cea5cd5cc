"""The stop signals while plova-batch runs (SIGINT, SIGTERM, SIGHUP, counted), and standard
output and error watched for a reader that has gone, which stops the run as SIGPIPE would."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from typing import Any, Callable, Dict, Iterator, Optional


# The signals that stop a run: Ctrl-C, and what timeout, systemd, docker stop and a closed
# terminal send (Windows has no SIGHUP).
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                     if hasattr(signal, name))
# A standard output or error whose reader has gone stops the run as this signal would, where
# the system has it (Windows has not).
PIPE_GONE = getattr(signal, "SIGPIPE", None)


class StopSignals:
    """The stop signals (STOP_SIGNALS) while plova-batch runs, counted: the first asks the run
    to stop, the second to abandon the conversions under way. Where the command may stop at any
    point (reading the jobs) a signal also raises KeyboardInterrupt at once (`at_once`);
    elsewhere (starting and closing the cluster, the run) it is only counted and the command
    looks at the count, so that no signal breaks into Dask's own work. A signal that the
    process was started to ignore (nohup) stays ignored. Handlers can be set in the main thread
    only; elsewhere nothing is caught."""

    def __init__(self) -> None:
        self.count = 0
        self.first: Optional[int] = None
        self.at_once = False
        self.old: Dict[int, Any] = {}

    def request(self, number: Optional[int]) -> None:
        """Counts a stop request as signal `number` would (None: one that ends no process)."""
        self.count += 1
        self.first = self.first or number

    def _handle(self, number: int, frame: Any) -> None:
        self.request(number)
        if self.at_once:
            raise KeyboardInterrupt

    def __enter__(self) -> "StopSignals":
        if threading.current_thread() is threading.main_thread():
            for number in STOP_SIGNALS:
                if signal.getsignal(number) != signal.SIG_IGN:
                    self.old[number] = signal.signal(number, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        for number, handler in self.old.items():
            signal.signal(number, handler)
        self.old.clear()

    def end_process(self) -> None:
        """Ends the process by the first stop signal, as its default action does, where that
        was SIGTERM, SIGHUP or SIGPIPE (Ctrl-C ends with exit status 130 instead)."""
        if self.first is not None and self.first != signal.SIGINT:
            sys.stdout.flush()
            sys.stderr.flush()
            signal.signal(self.first, signal.SIG_DFL)
            os.kill(os.getpid(), self.first)


class _WatchedStream:
    """A text stream (standard output or error) whose writes into a pipe that no one reads any
    more (`| head` has ended) call `gone` once, go nowhere from then on, and raise nothing (the
    stream drops what its buffer held when its flush failed, so Python's own flush at exit
    finds nothing to write)."""

    def __init__(self, stream: Any, gone: Callable[[], None]) -> None:
        self._stream = stream
        self._gone = gone
        self._open = True

    def write(self, text: str) -> int:
        if self._open:
            try:
                return self._stream.write(text)
            except BrokenPipeError:
                self._closed()
        return len(text)

    def flush(self) -> None:
        if self._open:
            try:
                self._stream.flush()
            except BrokenPipeError:
                self._closed()

    def _closed(self) -> None:
        self._open = False
        self._gone()

    def __getattr__(self, name: str) -> Any:  # isatty, fileno, encoding, ...
        return getattr(self._stream, name)


@contextlib.contextmanager
def _pipes_watched(stops: StopSignals) -> Iterator[None]:
    """sys.stdout and sys.stderr watched (_WatchedStream) while it lasts: a reader that has gone
    asks the run to stop once, as SIGPIPE would (a careful Unix tool ends when no one reads what
    it says), and no BrokenPipeError comes up."""
    asked = []

    def gone() -> None:
        if not asked:
            asked.append(True)
            stops.request(PIPE_GONE)

    old = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = (_WatchedStream(stream, gone) if stream is not None else None
                              for stream in old)
    try:
        yield
    finally:
        sys.stdout, sys.stderr = old

"""What runs on the workers: a task's jobs, each kept where the journal vouches for its complete
output, else converted into a temporary file for the driver to put in place; the run's stop
flags as a worker sees them."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import platform
import stat
import time
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import plova
from plova import _plova
from plova._audio_files import AudioFileReport, extension_fits

from .journal import complete_output, made_it
from .records import CONVERTED, FAILED, KEPT, STATUS_ERROR, Made, Result, _stopped
from .temporary import temporary_name


# A worker looks at the run's stop flags (a round trip to the scheduler each) before a file, and
# during a conversion, at most this often.
_STOP_LOOK_SECONDS = 0.25


class _Settings(NamedTuple):
    """What every task of a run shares: the names of its stop flags (Dask Events: no further
    file starts once the first is up, and the conversions under way stop once the second is)."""

    run_id: str
    stop_event: Optional[str]
    fsync: bool
    convert: Optional[Callable[[str, str, int], Any]]
    abandon_event: Optional[str] = None


def _sync(path: str, flags: int = os.O_RDONLY) -> None:
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _failure_of(error: OSError) -> Tuple[int, str]:
    """A failure of the batch's own file operations as plova's status and message: a full disk
    or a size limit is a short write (2), anything else a file that could not be opened or read
    (1)."""
    short = error.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
    status = _plova.STATUS_WRITE_ERROR if short else _plova.STATUS_FILE_ERROR
    return status, f"{_plova.status_message(status)}: {error}"


def _message_of(error: plova.PlovaError, temporary: str, dst: str) -> str:
    """A failure's message for the results: plova's words for its status, then what it
    concerned and why (3 channels, a format that libsndfile does not know, the file that was
    missing), with the output named where the conversion wrote its temporary file."""
    detail = error.detail.replace(temporary, dst)
    return f"{error.message}: {detail}" if detail else error.message


def _convert(src: str, temporary: str, dst: str, key: int, settings: _Settings,
             abandon: Any) -> AudioFileReport:
    """Converts `src` at `key` into `temporary`, the output `dst` until complete, through
    plova.shift_audio_file (or the test's convert); a format that `dst`'s extension does not
    name, which the output would keep, fails with a ValueError."""
    if settings.convert is not None:
        report = settings.convert(src, temporary, key)
    else:
        report = plova.shift_audio_file(src, temporary, key, threads=1, stop=abandon)
    if not extension_fits(dst, report.format):
        raise ValueError(f"the input is a {report.format} file, which the output keeps, and "
                         f"the output's extension names another format")
    return report


def _convert_job(src: str, dst: str, key: int, made: Optional[Made], settings: _Settings,
                 abandon: Any = None) -> Result:
    """Keeps a job's output where the journal vouches for it (`made`) and it is complete, else
    converts the job into a temporary file in the output's folder, which it gives complete, with
    what made it, for the driver to put in place; the temporary file is removed on any failure.
    `abandon` (is_set()) stops the conversion under way."""
    start = time.perf_counter()
    kept = complete_output(src, dst) if made_it(made, src, dst, key) else None
    if kept is not None:
        return Result(KEPT, 0, "kept: complete already", time.perf_counter() - start, kept)
    temporary = temporary_name(dst, settings.run_id)
    done = False
    try:
        # A pipe or a device would block or fail a conversion that needs to seek in its input
        # (a missing input is plova's to report).
        found: Optional[os.stat_result] = None
        with contextlib.suppress(FileNotFoundError):
            found = os.stat(src)
        if found is not None and not stat.S_ISREG(found.st_mode):
            status = _plova.STATUS_FILE_ERROR
            return Result(FAILED, status, f"{_plova.status_message(status)}: not a regular "
                          f"file", time.perf_counter() - start)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        report = _convert(src, temporary, dst, key, settings, abandon)
        audio = report.frames / report.sample_rate
        if settings.fsync:
            _sync(temporary)
        written = os.stat(temporary)
        found = found or os.stat(src)  # an input that appeared meanwhile
        done = True
    except plova.PlovaError as e:
        if e.status == _plova.STATUS_STOPPED:
            return _stopped()
        return Result(FAILED, e.status, _message_of(e, temporary, dst),
                      time.perf_counter() - start)
    except OSError as e:
        return Result(FAILED, *_failure_of(e), time.perf_counter() - start)
    except (ImportError, ValueError) as e:  # no soundfile; a format that the output's name denies
        return Result(FAILED, STATUS_ERROR, str(e), time.perf_counter() - start)
    finally:
        if not done:
            with contextlib.suppress(OSError):
                os.remove(temporary)
    return Result(CONVERTED, 0, CONVERTED, time.perf_counter() - start, audio, temporary,
                  Made(src, found.st_size, found.st_mtime_ns, key, plova.__version__,
                       written.st_size, written.st_mtime_ns))


class _StopFlag:
    """One of the run's stop flags as a worker sees it: a Dask Event, looked at no more often
    than _STOP_LOOK_SECONDS. Once seen raised it stays raised."""

    def __init__(self, name: Optional[str]) -> None:
        self.name = name
        self.event: Any = None
        self.raised = False
        self.next_look = 0.0

    def is_set(self) -> bool:
        return self.is_raised()

    def is_raised(self) -> bool:
        if self.name is None or self.raised:
            return self.raised
        now = time.monotonic()
        if now >= self.next_look:
            if self.event is None:
                from distributed import Event

                self.event = Event(self.name)
            self.raised = self.event.is_set()
            self.next_look = now + _STOP_LOOK_SECONDS
        return self.raised


# glibc's mallopt parameter for the size from which an allocation is mapped afresh, and the
# value where glibc's own adaptive threshold stops growing on 64-bit systems.
_M_MMAP_THRESHOLD = -3
_MMAP_THRESHOLD_BYTES = 32 * 1024 * 1024
_malloc_tuned = False


def _tune_malloc() -> None:
    """Once per process: where Dask's nanny started the worker with MALLOC_TRIM_THRESHOLD_ set,
    glibc's adaptive mmap threshold is off, and each conversion's buffers (about 2 MB) would be
    mapped afresh and faulted in every time: 2.2 times the time of a 5 s clip. Sets the
    threshold where the adaptive one settles. Nothing on other C libraries."""
    global _malloc_tuned
    if _malloc_tuned:
        return
    _malloc_tuned = True
    if "MALLOC_TRIM_THRESHOLD_" in os.environ and platform.libc_ver()[0] == "glibc":
        with contextlib.suppress(OSError, AttributeError):
            ctypes.CDLL(None).mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD_BYTES)


def _convert_task(jobs: Sequence[Tuple[Any, ...]],
                  settings: _Settings) -> Tuple[List[Tuple[int, Result]], float]:
    """A task: converts its jobs (index, input, output, key and, when the journal has one, what
    made the output) one after the other until the run's stop flag (or its abandon flag, which
    also stops the conversion under way) goes up, and gives each job's result by its index, and
    the seconds the task took on its worker."""
    start = time.perf_counter()
    _tune_malloc()
    stop = _StopFlag(settings.stop_event)
    abandon = _StopFlag(settings.abandon_event)
    results = []
    for index, src, dst, key, *made in jobs:
        if stop.is_raised() or abandon.is_raised():
            results.append((index, _stopped()))
        else:
            results.append((index, _convert_job(src, dst, key, made[0] if made else None,
                                                settings, abandon)))
    return results, time.perf_counter() - start

"""plova-batch: many WAV files at many key shifts, on this machine's cores or a Dask cluster.

    plova-batch IN_DIR OUT_DIR --keys -2,2,5    every WAV under IN_DIR at each key, into OUT_DIR
                                                (the same tree, take.wav as take_+2.wav ...)
    plova-batch --manifest jobs.csv             the jobs of a CSV file: input, output, key
    ... --scheduler tcp://HOST:8786             on an existing Dask cluster

Without --scheduler, a cluster of worker processes on this machine's cores starts and stops by
itself, listening on the loopback address only. Every output is written under a hidden
temporary name in its own folder and renamed into place once complete, so no half-written file
ever stands under an output's name; a run started again keeps the outputs that are complete
(their header is the one the conversion writes, their size what it declares) and converts the
rest. A job that fails is recorded with plova's status and message and the others go on. At the
end: a summary, and a results file with one line per job (input, output, key, status, message,
seconds). Exit status 0 when every job is done, 1 when some failed, 2 for a usage error or jobs
refused before anything ran, 130 after Ctrl-C.

The workers call plova.shift_file through the plain function _convert_task, so they need the
same plova installed.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import csv
import ctypes
import errno
import logging
import math
import os
import platform
import re
import secrets
import signal
import stat
import sys
import time
import warnings
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import plova
from plova import _plova

# The command line's exit statuses.
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell shows a program ended by Ctrl-C

# What became of a job.
CONVERTED = "converted"
KEPT = "kept"
FAILED = "failed"
STOPPED = "stopped"
# The status of a job that failed outside plova (its worker kept dying, an unexpected error).
STATUS_ERROR = "error"

# A key shift as a manifest or --keys writes it: a whole number, signed or not.
_KEY = re.compile(r"[+-]?[0-9]+")

# Tasks: files are grouped so that the scheduler's cost per task (a few milliseconds) is small
# against the conversions in it. Tasks shrink as the run goes on (each takes this fraction of
# the files left per worker), so that the workers end together; no task is smaller than the
# minimum, where that cost would show, nor larger than the maximum, so progress moves.
_TASKS_PER_WORKER_LEFT = 3
_MIN_FILES_PER_TASK = 8
_MAX_FILES_PER_TASK = 100
# Retries of a task that raised (the scheduler retries a task whose worker died by itself).
_TASK_RETRIES = 2
# The files of a task that the scheduler gave up on (its workers kept dying) run again one at
# a time, each alone among them, this many times at most before the file fails: a task given
# up on may also have been queued on a worker that another file killed.
_SUSPECT_ATTEMPTS = 2

# A worker looks at the run's stop flag (a round trip to the scheduler) before a file, at most
# this often.
_STOP_LOOK_SECONDS = 0.25
# After Ctrl-C the conversions under way get this long to finish before they are abandoned;
# meanwhile the driver looks for finished tasks this often.
DEFAULT_GRACE_SECONDS = 3.0
_GRACE_LOOK_SECONDS = 0.05
# A plain progress line, when the output is not a terminal, at most this often.
_PROGRESS_LINE_SECONDS = 10.0
# A temporary output of an earlier run untouched for this long is left over (a run that was
# killed outright): a conversion writes its output at least every few hundred milliseconds.
_STALE_TEMPORARY_SECONDS = 3600.0
# Temporary outputs are named .NAME.RUN.TOKEN.part; NAME is cut to this length so that the
# temporary name stays within the file system's limit wherever the output's name does.
_TEMPORARY_NAME_CHARS = 100
_TEMPORARY = re.compile(r"\..*\.([0-9a-f]{16})\.[0-9a-f]{12}\.part")
# Failures that the summary lists by name; the results file has them all.
_FAILURES_LISTED = 10

_LOOPBACK = "127.0.0.1"
# How long a connection within the local cluster, once it runs, may take to open. Dask retries
# a refused connection until this passes (30 s by default): a gather of results from a worker
# that just died would wait that long on the loopback address, where a live worker answers at
# once.
_LOCAL_CONNECT_TIMEOUT = "5s"
DEFAULT_RESULTS = "plova-batch-results.csv"
RESULTS_COLUMNS = ("input", "output", "key", "status", "message", "seconds")


class UsageError(Exception):
    """Arguments, a manifest or a set of jobs that plova-batch refuses before anything runs."""


class Job(NamedTuple):
    """One conversion: `input` to `output` at `key` semitones. `where` names it for messages: a
    manifest's line, or the input found in a folder."""

    input: str
    output: str
    key: int
    where: str


class Result(NamedTuple):
    """What became of a job: an outcome (CONVERTED, KEPT, FAILED, STOPPED), plova's status (0
    when done, STATUS_ERROR for a failure outside plova) and its message, the seconds it took
    on its worker, and the seconds of audio in its output."""

    outcome: str
    status: Any
    message: str
    seconds: float = 0.0
    audio_seconds: float = 0.0


# ----------------------------------------------------------------------------------- the jobs


def parse_key(text: str) -> int:
    """A key shift written as a whole number of semitones (7, +7, -12) in the 32-bit range."""
    text = text.strip()
    if not _KEY.fullmatch(text):
        raise ValueError(f"the key {text!r} is not a whole number of semitones")
    return plova._semitones(int(text))


def output_name(input_name: str, key: int) -> str:
    """The name of an input's output at a key shift: take.wav at +2 is take_+2.wav (the web
    page's rule)."""
    return f"{os.path.splitext(input_name)[0]}_{key:+d}.wav"


def _absolute(path: str) -> str:
    return os.path.normpath(os.path.abspath(path))


def jobs_from_folder(in_dir: str, out_dir: str, keys: Sequence[int]) -> List[Job]:
    """A job for every WAV file (by its name's ending, in any case) under `in_dir`, at each key,
    into the same place under `out_dir`. An `out_dir` inside `in_dir` is not searched."""
    in_root, out_root = _absolute(in_dir), _absolute(out_dir)
    if not os.path.isdir(in_root):
        raise UsageError(f"{in_dir} is not a folder")
    if os.path.realpath(in_root) == os.path.realpath(out_root):
        raise UsageError(f"OUT_DIR must be another folder than IN_DIR ({in_dir}): the outputs "
                         f"would be found as inputs by the next run")
    out_real = os.path.realpath(out_root)
    jobs = []

    def fail(error: OSError) -> None:
        raise UsageError(f"cannot read the folder {error.filename}: {error.strerror}")

    for folder, subfolders, files in os.walk(in_root, onerror=fail):
        subfolders[:] = sorted(d for d in subfolders
                               if os.path.realpath(os.path.join(folder, d)) != out_real)
        relative = os.path.relpath(folder, in_root)
        target = out_root if relative == os.curdir else os.path.join(out_root, relative)
        for name in sorted(files):
            if name.lower().endswith(".wav"):
                source = os.path.join(folder, name)
                for key in keys:
                    jobs.append(Job(source, os.path.join(target, output_name(name, key)), key,
                                    source))
    return jobs


def jobs_from_manifest(path: str) -> List[Job]:
    """The jobs of a CSV file whose first line names the columns input, output and key (in any
    order; other columns are ignored, so a results file is a manifest too). Relative paths are
    relative to the manifest's folder. A row that does not parse is refused with its line. Bytes
    that are not UTF-8 stand for themselves in paths, as the results file writes them."""
    base = os.path.dirname(_absolute(path))
    jobs = []
    try:
        with open(path, newline="", encoding="utf-8-sig", errors="surrogateescape") as f:
            reader = csv.reader(f)
            columns: Optional[Dict[str, int]] = None
            width = 0
            for row in reader:
                line = reader.line_num
                if not any(field.strip() for field in row):
                    continue  # a blank line
                if columns is None:
                    names = [field.strip().lower() for field in row]
                    if not all(names.count(n) == 1 for n in ("input", "output", "key")):
                        raise UsageError(
                            f"{path}, line {line}: the first line must name the columns input, "
                            f"output and key once each, not {','.join(row)!r}")
                    columns = {n: names.index(n) for n in ("input", "output", "key")}
                    width = len(row)
                    continue
                if len(row) != width:
                    raise UsageError(f"{path}, line {line}: {len(row)} fields where the first "
                                     f"line names {width}")
                fields = {n: row[i].strip() for n, i in columns.items()}
                for n in ("input", "output"):
                    if not fields[n] or "\0" in fields[n]:
                        raise UsageError(f"{path}, line {line}: no {n} file" if not fields[n]
                                         else f"{path}, line {line}: a null byte in the {n}")
                try:
                    key = parse_key(fields["key"])
                except ValueError as e:
                    raise UsageError(f"{path}, line {line}: {e}") from None
                jobs.append(Job(_absolute(os.path.join(base, fields["input"])),
                                _absolute(os.path.join(base, fields["output"])), key,
                                f"line {line}"))
    except csv.Error as e:
        raise UsageError(f"{path}, line {reader.line_num}: {e}") from None
    except OSError as e:
        raise UsageError(f"cannot read the manifest {path}: {e.strerror}") from None
    if columns is None:
        raise UsageError(f"{path} is empty: its first line must name the columns input, output "
                         f"and key")
    return jobs


def check_jobs(jobs: Sequence[Job]) -> None:
    """Refuses, before anything runs, two jobs with the same output and an output that names
    an input (by path, through a link to a folder or a file, or as a hard link)."""
    folders: Dict[str, str] = {}

    def place(path: str) -> str:
        # The path with its folder's links resolved, each folder once.
        folder, name = os.path.split(path)
        if folder not in folders:
            folders[folder] = os.path.realpath(folder)
        return os.path.join(folders[folder], name)

    first: Dict[str, Job] = {}
    for job in jobs:
        where = place(job.output)
        if where in first:
            raise UsageError(f"two jobs write {job.output}: {first[where].where} (key "
                             f"{first[where].key:+d}) and {job.where} (key {job.key:+d})")
        first[where] = job
    inputs = {place(job.input): job for job in jobs}
    for where, job in first.items():
        if where in inputs:
            raise UsageError(f"the output of {job.where}, {job.output}, is the input of "
                             f"{inputs[where].where}")
    # Outputs that exist already may be the inputs' files under other names.
    existing = {}
    for job in jobs:
        with contextlib.suppress(OSError):
            st = os.stat(job.output)
            existing[(st.st_dev, st.st_ino)] = job
    if existing:
        for job in {j.input: j for j in jobs}.values():
            with contextlib.suppress(OSError):
                st = os.stat(job.input)
                other = existing.get((st.st_dev, st.st_ino))
                if other is not None:
                    raise UsageError(f"the output of {other.where}, {other.output}, is the file "
                                     f"{job.input} (the input of {job.where}) under another "
                                     f"name")


# ------------------------------------------------------------------------- on the workers


class _Settings(NamedTuple):
    """What every task of a run shares."""

    run_id: str
    stop_event: Optional[str]
    fsync: bool
    convert: Optional[Callable[[str, str, int], Any]]


def complete_output(src: str, dst: str) -> Optional[float]:
    """The seconds of audio in `dst` when it is the complete conversion of `src` (at whatever
    key): a regular file that starts with the canonical header that converting `src` writes
    (its format, its whole frames) and has the size that this header declares. Reads the two
    headers only. None for anything else (missing, cut short, another format, an input that
    cannot be read)."""
    try:
        st = os.stat(dst)
        if not stat.S_ISREG(st.st_mode):
            return None
        status, header, size, seconds = _plova.complete_output(os.fsencode(src))
        if status != _plova.STATUS_OK or st.st_size != size:
            return None
        with open(dst, "rb") as f:
            if f.read(len(header)) != header:
                return None
    except OSError:
        return None
    return seconds


def temporary_name(output: str, run_id: str) -> str:
    """Where a job of run `run_id` writes `output` until it is complete: a hidden, unguessable
    name in the output's own folder, so that the rename into place is atomic."""
    folder, name = os.path.split(output)
    return os.path.join(folder, f".{name[:_TEMPORARY_NAME_CHARS]}.{run_id}."
                                f"{secrets.token_hex(6)}.part")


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


def _convert_job(src: str, dst: str, key: int, settings: _Settings) -> Result:
    """Converts one job unless its output is complete already: into a temporary file, renamed
    into place once complete; the temporary file is removed on any failure."""
    start = time.perf_counter()
    kept = complete_output(src, dst)
    if kept is not None:
        return Result(KEPT, 0, "kept: complete already", time.perf_counter() - start, kept)
    temporary = temporary_name(dst, settings.run_id)
    try:
        # A pipe or a device would block or fail a conversion that needs to seek in its input
        # (a missing input is plova's to report).
        with contextlib.suppress(FileNotFoundError):
            if not stat.S_ISREG(os.stat(src).st_mode):
                status = _plova.STATUS_FILE_ERROR
                return Result(FAILED, status, f"{_plova.status_message(status)}: not a regular "
                              f"file", time.perf_counter() - start)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if settings.convert is not None:
            settings.convert(src, temporary, key)
        else:
            plova.shift_file(src, temporary, key, threads=1)
        audio = _plova.complete_output(os.fsencode(src))[3]
        if settings.fsync:
            _sync(temporary)
        os.replace(temporary, dst)
        if settings.fsync:
            _sync(os.path.dirname(dst), os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except plova.PlovaError as e:
        return Result(FAILED, e.status, e.message, time.perf_counter() - start)
    except OSError as e:
        return Result(FAILED, *_failure_of(e), time.perf_counter() - start)
    finally:
        with contextlib.suppress(OSError):
            os.remove(temporary)  # nothing there after the rename
    return Result(CONVERTED, 0, CONVERTED, time.perf_counter() - start, audio)


class _StopFlag:
    """The run's stop flag as a worker sees it: a Dask Event, looked at no more often than
    _STOP_LOOK_SECONDS. Once seen raised it stays raised."""

    def __init__(self, name: Optional[str]) -> None:
        self.name = name
        self.event: Any = None
        self.raised = False
        self.next_look = 0.0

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


def _convert_task(jobs: Sequence[Tuple[int, str, str, int]],
                  settings: _Settings) -> Tuple[List[Tuple[int, Result]], float]:
    """A task: converts its jobs one after the other until the run's stop flag goes up, and
    gives each job's result by its index, and the seconds the task took on its worker."""
    start = time.perf_counter()
    _tune_malloc()
    stop = _StopFlag(settings.stop_event)
    results = []
    for index, src, dst, key in jobs:
        if stop.is_raised():
            results.append((index, _stopped()))
        else:
            results.append((index, _convert_job(src, dst, key, settings)))
    return results, time.perf_counter() - start


def _stopped() -> Result:
    return Result(STOPPED, _plova.STATUS_STOPPED, _plova.status_message(_plova.STATUS_STOPPED))


def _plova_version() -> str:
    return plova.__version__


class _QuietWorker:
    """A plugin for the workers of the local cluster: they ignore Ctrl-C, which the terminal
    sends to every process of the run, so that the run stops as the driver decides (the
    conversions under way finish) and no worker dies with a traceback; and their event loop
    keeps quiet about cut-short timeouts at the end (_quiet_loop). Set up in each worker's
    main thread, also in a worker that replaces one that died."""

    name = "plova-batch-quiet"

    def setup(self, worker: Any) -> None:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        _quiet_loop(worker.loop)


# --------------------------------------------------------------------------- the driver


def task_sizes(jobs: int, workers: int, files_per_task: Optional[int] = None) -> List[int]:
    """How many files each task gets, in the order of submission: `files_per_task` each when
    given, else shrinking as the files left shrink (guided self-scheduling), within
    _MIN_FILES_PER_TASK.._MAX_FILES_PER_TASK."""
    sizes = []
    left = jobs
    while left > 0:
        if files_per_task:
            size = files_per_task
        else:
            share = math.ceil(left / (_TASKS_PER_WORKER_LEFT * max(1, workers)))
            size = min(_MAX_FILES_PER_TASK, max(_MIN_FILES_PER_TASK, share))
        size = min(size, left)
        sizes.append(size)
        left -= size
    return sizes


class Progress:
    """Counts results as they come, shown as a progress bar on a terminal (tqdm) and as a plain
    line every _PROGRESS_LINE_SECONDS otherwise."""

    def __init__(self, total: int, out: Any = None, bar: Optional[bool] = None) -> None:
        self.out = out or sys.stdout
        self.total = total
        self.counts: collections.Counter = collections.Counter()
        self.start = time.monotonic()
        self.last_line = self.start
        self.bar = None
        if bar is None:
            bar = hasattr(self.out, "isatty") and self.out.isatty()
        if bar:
            try:
                from tqdm import tqdm
            except ImportError:
                pass
            else:
                self.bar = tqdm(total=total, unit="file", file=self.out, dynamic_ncols=True)

    def text(self) -> str:
        c = self.counts
        return (f"{sum(c.values())}/{self.total} jobs: {c[CONVERTED]} converted, {c[KEPT]} kept, "
                f"{c[FAILED]} failed")

    def add(self, results: Sequence[Result]) -> None:
        for r in results:
            self.counts[r.outcome] += 1
        if self.bar is not None:
            self.bar.update(len(results))
            self.bar.set_postfix_str(f"{self.counts[FAILED]} failed", refresh=False)
        elif time.monotonic() - self.last_line >= _PROGRESS_LINE_SECONDS:
            self.last_line = time.monotonic()
            print(f"[{self.last_line - self.start:.0f} s] {self.text()}", file=self.out,
                  flush=True)

    def note(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=self.out)
        else:
            print(text, file=self.out, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class BatchRun(NamedTuple):
    """A run's results, one per job in the jobs' order, and how it went: the seconds from the
    first task submitted to the last result, the seconds the tasks spent on their workers
    (added up), the workers' count, whether Ctrl-C stopped it, and the run's id (in the names
    of its temporary files)."""

    results: List[Result]
    seconds: float
    task_seconds: float
    workers: int
    interrupted: bool
    run_id: str


def cluster_workers(client: Any) -> int:
    """The tasks that the cluster runs at once: the worker threads, at least 1."""
    workers = client.scheduler_info().get("workers", {})
    return max(1, sum(w.get("nthreads", 1) for w in workers.values()))


def run_jobs(jobs: Sequence[Job], client: Any, *, progress: Optional[Progress] = None,
             files_per_task: Optional[int] = None, fsync: bool = False,
             grace: float = DEFAULT_GRACE_SECONDS,
             convert: Optional[Callable[[str, str, int], Any]] = None) -> BatchRun:
    """Runs checked jobs on the cluster of `client`, in tasks of many files, and returns their
    results. A task whose worker died is run again elsewhere (by the scheduler); the files of
    one whose workers kept dying run again one at a time (see _SUSPECT_ATTEMPTS), so that only
    a file that kills its worker fails. On KeyboardInterrupt the run's stop flag goes up: no further file starts, the
    conversions under way get `grace` seconds to finish (a second interrupt abandons them at
    once), and the jobs not done are STOPPED. The run's temporary files are removed at the end.
    `convert(src, dst, key)` replaces plova.shift_file on the workers (for tests)."""
    from distributed import Event, as_completed

    run_id = secrets.token_hex(8)
    stop_name = f"plova-batch-stop-{run_id}"
    settings = _Settings(run_id, stop_name, fsync, convert)
    workers = cluster_workers(client)
    results: List[Optional[Result]] = [None] * len(jobs)
    indexed = [(i, j.input, j.output, j.key) for i, j in enumerate(jobs)]
    tasks: Dict[Any, List[Tuple[int, str, str, int]]] = {}
    started = time.perf_counter()
    task_seconds = 0.0
    interrupted = False
    stop_event = Event(stop_name, client=client)
    done = as_completed(loop=client.loop, with_results=True, raise_errors=False)

    # Files of tasks given up on, waiting to run alone; how often each ran so; the one running.
    suspects: collections.deque = collections.deque()
    attempts: collections.Counter = collections.Counter()
    suspect: List[Any] = []

    def submit(group: List[Tuple[int, str, str, int]], priority: int) -> Any:
        future = client.submit(_convert_task, group, settings, pure=False, priority=priority,
                               retries=_TASK_RETRIES)
        tasks[future] = group
        done.add(future)
        return future

    def next_suspect() -> None:
        if suspects and not suspect and not interrupted:
            item = suspects.popleft()
            attempts[item[0]] += 1
            suspect.append(submit([item], 0))

    def record(indexed_results: List[Tuple[int, Result]]) -> None:
        for index, result in indexed_results:
            results[index] = result
        if progress:
            progress.add([result for _, result in indexed_results])

    def collect(future: Any, value: Any) -> None:
        nonlocal task_seconds
        group = tasks.pop(future)
        if suspect and suspect[0] is future:
            suspect.clear()
        if future.status == "finished":
            indexed_results, seconds = value
            task_seconds += seconds
            record(indexed_results)
        elif interrupted:
            record([(index, _stopped()) for index, *_ in group])
        elif attempts[group[0][0]] < _SUSPECT_ATTEMPTS:
            suspects.extend(group)
        else:
            error = value[1] if isinstance(value, tuple) else value
            record([(group[0][0], Result(FAILED, STATUS_ERROR,
                                         f"{type(error).__name__}: {error}"))])
        next_suspect()

    at = 0
    sizes = task_sizes(len(indexed), workers, files_per_task)
    for n, size in enumerate(sizes):
        # Earlier tasks first: they are the larger ones.
        submit(indexed[at:at + size], len(sizes) - n)
        at += size
    try:
        try:
            for future, value in done:
                collect(future, value)
        except KeyboardInterrupt:
            interrupted = True
            if progress:
                progress.note(f"stopping: the conversions under way get {grace:g} s to finish "
                              f"(Ctrl-C again to abandon them)")
            stop_event.set()
            deadline = time.monotonic() + grace
            with contextlib.suppress(KeyboardInterrupt):
                while not done.is_empty() and time.monotonic() < deadline:
                    if done.has_ready():
                        collect(*next(done))
                    else:
                        time.sleep(_GRACE_LOOK_SECONDS)
            client.cancel(list(tasks))
            tasks.clear()
    finally:
        seconds = time.perf_counter() - started
        with contextlib.suppress(Exception):
            stop_event.set()  # tasks that outlive the run stop at their next file
    final = [r if r is not None else _stopped() for r in results]
    if not interrupted:
        remove_temporaries(jobs, run_id)
    return BatchRun(final, seconds, task_seconds, workers, interrupted, run_id)


def remove_temporaries(jobs: Sequence[Job], run_id: str) -> int:
    """Removes the temporary outputs of run `run_id` from the jobs' output folders, and those of
    other runs untouched for _STALE_TEMPORARY_SECONDS (left by a run that was killed outright).
    Returns how many it removed."""
    removed = 0
    now = time.time()
    for folder in sorted({os.path.dirname(j.output) for j in jobs}):
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            found = _TEMPORARY.fullmatch(entry.name)
            if not found:
                continue
            with contextlib.suppress(OSError):
                if found.group(1) == run_id or now - entry.stat(follow_symlinks=False).st_mtime > \
                        _STALE_TEMPORARY_SECONDS:
                    os.remove(entry.path)
                    removed += 1
    return removed


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[Any]:
    """A client of a Dask cluster of `workers` worker processes of one thread each on this
    machine, closed on exit. Every socket listens on the loopback address at a port of the
    system's choice (the dashboard too, which the cluster starts even when told not to); the
    workers ignore Ctrl-C (see _QuietWorker); the cluster's logs (lost workers, rescheduled
    tasks: the results say what became of every job) and tornado's deprecation warnings are
    kept quiet."""
    import dask
    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        # No environment variables from the nanny: its MALLOC_TRIM_THRESHOLD_ slows every
        # conversion down (see _tune_malloc), and it would stay in this process's environment.
        stack.enter_context(dask.config.set({"distributed.nanny.pre-spawn-environ": {}}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            cluster = stack.enter_context(_closing(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host=_LOOPBACK,
                dashboard_address=f"{_LOOPBACK}:0", worker_dashboard_address=f"{_LOOPBACK}:0",
                silence_logs=logging.CRITICAL)))
            client = stack.enter_context(_closing(Client(cluster)))
        _quiet_loop(client.loop)
        client.register_worker_plugin(_QuietWorker(), name=_QuietWorker.name)
        # Once the cluster is up: starting it on a busy machine may take longer.
        stack.enter_context(
            dask.config.set({"distributed.comm.timeouts.connect": _LOCAL_CONNECT_TIMEOUT}))
        yield client


def _quiet_loop(loop: Any) -> None:
    """Keeps an event loop of Dask's (a tornado IOLoop) from reporting, when the process ends,
    the timeouts of send loops that a close cut short (tornado's with_timeout futures, which
    nothing awaits then); every other report goes on as before."""

    def handle(loop: Any, context: Dict[str, Any]) -> None:
        if not (context.get("message") == "Future exception was never retrieved"
                and isinstance(context.get("exception"), TimeoutError)):
            loop.default_exception_handler(context)

    loop.asyncio_loop.set_exception_handler(handle)


@contextlib.contextmanager
def _closing(thing: Any) -> Iterator[Any]:
    """`thing`, closed on exit with tornado's deprecation warnings kept quiet."""
    try:
        yield thing
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            thing.close()


# ------------------------------------------------------------------------- the command


def write_results(path: str, jobs: Sequence[Job], results: Sequence[Result]) -> None:
    """The results file: a CSV line per job (input, output, key, status, message, seconds),
    written under a temporary name and renamed into place."""
    temporary = f"{path}.{secrets.token_hex(6)}.part"
    try:
        with open(temporary, "w", newline="", encoding="utf-8",
                  errors="surrogateescape") as f:
            writer = csv.writer(f)
            writer.writerow(RESULTS_COLUMNS)
            for job, r in zip(jobs, results):
                writer.writerow([job.input, job.output, f"{job.key:+d}", r.status, r.message,
                                 f"{r.seconds:.3f}"])
        os.replace(temporary, path)
    finally:
        with contextlib.suppress(OSError):
            os.remove(temporary)


def summary(jobs: Sequence[Job], run: BatchRun, seconds: float) -> List[str]:
    """The summary's lines: what became of the jobs, the failures by cause (and the first few
    by name), the audio converted and the time."""
    counts = collections.Counter(r.outcome for r in run.results)
    lines = [f"{len(jobs)} jobs: {counts[CONVERTED]} converted, {counts[KEPT]} kept (complete "
             f"already), {counts[FAILED]} failed"
             + (f", {counts[STOPPED]} stopped" if counts[STOPPED] else "")]
    causes = collections.Counter((r.status, r.message.split(": ")[0])
                                 for r in run.results if r.outcome == FAILED)
    for (status, message), n in causes.most_common():
        lines.append(f"  failed, status {status} ({message}): {n}")
    failed = [(j, r) for j, r in zip(jobs, run.results) if r.outcome == FAILED]
    for job, r in failed[:_FAILURES_LISTED]:
        lines.append(f"    {job.input} -> {job.output} ({job.key:+d}): {r.message}")
    if len(failed) > _FAILURES_LISTED:
        lines.append(f"    ... and {len(failed) - _FAILURES_LISTED} more in the results file")
    audio = sum(r.audio_seconds for r in run.results if r.outcome == CONVERTED)
    rate = counts[CONVERTED] / run.seconds if run.seconds > 0 else 0.0
    busy = run.task_seconds / (run.seconds * run.workers) if run.seconds > 0 else 0.0
    lines.append(f"{audio / 3600:.3g} hours of audio converted in {seconds:.1f} s "
                 f"({rate:.0f} files per second on {run.workers} "
                 f"worker{'s' if run.workers > 1 else ''}, busy "
                 f"{100 * min(busy, 1.0):.0f} % of the run)")
    return lines


def _argument_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="plova-batch",
        usage="plova-batch IN_DIR OUT_DIR --keys K[,K...] [options]\n"
              "       plova-batch --manifest JOBS.csv [options]",
        description="Converts many WAV files at many key shifts with plova, on this machine's "
                    "cores or on a Dask cluster: resumable, with no half-written output under "
                    "an output's name, and a results file with one line per job.",
        epilog="Exit status: 0 every job done, 1 some failed (the summary and the results file "
               "say which), 2 a usage error or jobs refused before anything ran, 130 stopped "
               "by Ctrl-C.")
    parser.add_argument("folders", nargs="*", metavar="IN_DIR OUT_DIR",
                        help="every WAV file under IN_DIR (recursively) is converted at each key "
                             "into the same place under OUT_DIR, take.wav as take_+2.wav")
    parser.add_argument("--keys", help="the key shifts in semitones, separated by commas: "
                                       "--keys -2,2,5")
    parser.add_argument("--manifest", metavar="JOBS.csv",
                        help="the jobs from a CSV file whose first line names the columns "
                             "input, output and key; paths relative to its folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the Dask cluster of this scheduler (tcp://host:8786); its "
                             "workers need the same plova and the same paths. Without it a "
                             "local cluster runs on this machine's cores")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--results", default=DEFAULT_RESULTS, metavar="FILE",
                        help=f"where the results go (default: {DEFAULT_RESULTS})")
    parser.add_argument("--files-per-task", type=int, metavar="N",
                        help="files in each task (default: from "
                             f"{_MAX_FILES_PER_TASK} shrinking to {_MIN_FILES_PER_TASK})")
    parser.add_argument("--fsync", action="store_true",
                        help="flush every output to the disk before it is renamed into place, "
                             "so that it survives a power loss (slower)")
    parser.add_argument("--grace", type=float, default=DEFAULT_GRACE_SECONDS, metavar="SECONDS",
                        help="how long Ctrl-C lets the conversions under way finish "
                             f"(default {DEFAULT_GRACE_SECONDS:g})")
    return parser


def _arguments(argv: Sequence[str]) -> List[str]:
    """argv with `--keys -2,2` joined as `--keys=-2,2`: argparse would take a value that starts
    with a minus sign for an option."""
    out = []
    args = iter(argv)
    for arg in args:
        if arg == "--keys":
            value = next(args, None)
            out.append(arg if value is None else f"--keys={value}")
        else:
            out.append(arg)
    return out


def plan(args: argparse.Namespace) -> List[Job]:
    """The checked jobs that the arguments ask for."""
    if args.manifest:
        if args.folders or args.keys:
            raise UsageError("give either IN_DIR OUT_DIR --keys or --manifest, not both")
        jobs = jobs_from_manifest(args.manifest)
    else:
        if len(args.folders) != 2 or args.keys is None:
            raise UsageError("give IN_DIR OUT_DIR --keys K[,K...], or --manifest JOBS.csv")
        try:
            keys = [parse_key(k) for k in args.keys.split(",")]
        except ValueError as e:
            raise UsageError(f"--keys: {e}") from None
        jobs = jobs_from_folder(args.folders[0], args.folders[1], keys)
    check_jobs(jobs)
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    if args.files_per_task is not None and args.files_per_task < 1:
        raise UsageError("--files-per-task must be 1 or more")
    if not args.grace >= 0:
        raise UsageError("--grace must be 0 or more seconds")
    return jobs


@contextlib.contextmanager
def _cluster_for(args: argparse.Namespace) -> Iterator[Tuple[Any, str]]:
    """A client of the cluster that the arguments name, and words for it."""
    if args.scheduler is None:
        workers = args.workers or plova._cores()
        with local_cluster(workers) as client:
            yield client, f"a local cluster of {workers} workers"
        return
    from distributed import Client

    try:
        client = Client(args.scheduler, timeout=30)
    except (OSError, ValueError, TimeoutError) as e:
        raise UsageError(f"cannot reach the scheduler at {args.scheduler}: {e}") from None
    _quiet_loop(client.loop)
    try:
        versions = client.run(_plova_version, on_error="return")
        for worker, version in versions.items():
            if version != plova.__version__:
                found = (f"plova {version}" if isinstance(version, str)
                         else f"no plova that it can import: {version}")
                raise UsageError(f"the worker {worker} has {found}; install plova "
                                 f"{plova.__version__} on every worker")
        yield client, f"the cluster at {args.scheduler}"
    finally:
        client.close()


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The plova-batch command; returns its exit status."""
    # The summary and the results file say what became of every job; the client's own reports
    # of lost workers and rescheduled tasks would only break up the progress bar.
    quiet = logging.getLogger("distributed")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL)
    try:
        return _command(argv)
    finally:
        quiet.setLevel(level)


def _command(argv: Optional[Sequence[str]]) -> int:
    parser = _argument_parser()
    args = parser.parse_args(_arguments(sys.argv[1:] if argv is None else argv))
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("plova-batch: Dask's distributed scheduler is not installed (Debian: "
              "python3-distributed; pip: plova[batch])", file=sys.stderr)
        return EXIT_USAGE
    started = time.perf_counter()
    out = sys.stdout
    try:
        jobs = plan(args)
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    if not jobs:
        print("plova-batch: no jobs (no WAV file found, or an empty manifest)", file=out)
        write_results(args.results, [], [])
        return EXIT_DONE
    try:
        with _cluster_for(args) as (client, where):
            print(f"plova-batch: {len(jobs)} jobs on {where}", file=out, flush=True)
            progress = Progress(len(jobs), out)
            try:
                run = run_jobs(jobs, client, progress=progress,
                               files_per_task=args.files_per_task, fsync=args.fsync,
                               grace=args.grace)
            finally:
                progress.close()
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:  # before the run began, or while the cluster closed
        return EXIT_INTERRUPTED
    if run.interrupted:
        # The local cluster is closed now, so none of its workers still writes.
        remove_temporaries(jobs, run.run_id)
    write_results(args.results, jobs, run.results)
    for line in summary(jobs, run, time.perf_counter() - started):
        print(line, file=out)
    print(f"results: {args.results}", file=out, flush=True)
    if run.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_DONE if all(r.outcome in (CONVERTED, KEPT) for r in run.results) else EXIT_FAILED


if __name__ == "__main__":
    # Run as the module plova.batch, so that the workers import the task function by that name.
    from plova.batch import main as _main

    sys.exit(_main())

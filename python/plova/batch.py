"""plova-batch: many audio files at many key shifts, on this machine's cores or a Dask cluster.

    plova-batch IN_DIR OUT_DIR --keys -2,2,5    every audio file under IN_DIR at each key, into
                                                OUT_DIR (the same tree, take.flac as
                                                take_+2.flac ...)
    ... --pattern '*.flac'                      only the files of IN_DIR that match
    plova-batch --manifest jobs.csv             the jobs of a CSV file: input, output, key
    ... --scheduler tcp://HOST:8786             on an existing Dask cluster

Every file goes through plova.shift_audio_file: 8- and 16-bit PCM WAV with the plova command's
bytes, every other common format (FLAC, Ogg Vorbis and Opus, MP3, AIFF, WAV of 24 or 32 bits or
floating point) through soundfile, shifted through 16 bits and written in the input's container
and subtype.

Without --scheduler, a cluster of worker processes on this machine's cores starts and stops by
itself, listening on the loopback address only. Every output is written under a hidden temporary
name in its own folder and renamed into place by this process once complete, so no half-written
file ever stands under an output's name, and what made it (its input's path, size and
modification time, the key, plova's version) goes into the journal of that folder; a run started
again keeps the outputs that the journal vouches for and that are complete (their header is the
one the conversion writes, their size what it declares; for other formats what soundfile reads
back) and converts the rest. Files in IN_DIR that the journal of their folder lists (an earlier
run's outputs) are not taken as inputs. A job that fails is recorded with plova's status and
message and the others go on. At the end: a summary, and a results file with one line per job
(input, output, key, status, message, seconds). Exit status 0 when every job is done, 1 when
some failed, 2 for a usage error or jobs refused before anything ran, 130 after Ctrl-C; SIGTERM
and SIGHUP stop it as Ctrl-C does, and it then ends by that signal, and so does a standard
output whose reader has gone (| head), by SIGPIPE.

The workers call plova.shift_audio_file through the plain function _convert_task, so they need
the same plova installed.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import csv
import ctypes
import errno
import fnmatch
import importlib.util
import io
import logging
import math
import os
import platform
import re
import secrets
import signal
import stat
import sys
import threading
import time
import warnings
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import plova
from plova import _plova
from plova._audio_files import AUDIO_EXTENSIONS, AudioFileReport, extension_fits, \
    extensions_agree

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

# A worker looks at the run's stop flags (a round trip to the scheduler each) before a file, and
# during a conversion, at most this often.
_STOP_LOOK_SECONDS = 0.25
# After Ctrl-C the conversions under way get this long to finish before they are abandoned.
DEFAULT_GRACE_SECONDS = 3.0
# The driver looks for finished tasks, and for stop requests, this often.
_LOOK_SECONDS = 0.05
# Abandoned conversions stop within a worker's look at the flag and a slice of the conversion's
# own; the driver waits this long for the tasks that held them, whose finished files it then
# still puts in place, and gives up on the rest.
_ABANDON_WAIT_SECONDS = 0.5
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

# How long plova-batch tries to reach a --scheduler: a closed port, a server that says nothing
# and one that speaks another protocol all end there, and with the start of Python and Dask
# (about a second) the command has failed within 10 s.
DEFAULT_CONNECT_SECONDS = 8.0

_LOOPBACK = "127.0.0.1"
# How long a connection within the local cluster, once it runs, may take to open. Dask retries
# a refused connection until this passes (30 s by default): a gather of results from a worker
# that just died would wait that long on the loopback address, where a live worker answers at
# once.
_LOCAL_CONNECT_TIMEOUT = "5s"
DEFAULT_RESULTS = "plova-batch-results.csv"
RESULTS_COLUMNS = ("input", "output", "key", "status", "message", "seconds")
# The journal of an output folder: what made each output that plova-batch put there.
JOURNAL_NAME = ".plova-batch-journal.csv"
JOURNAL_COLUMNS = ("output", "key", "input", "input_size", "input_mtime_ns", "plova",
                   "output_size", "output_mtime_ns")
# The signals that stop a run: Ctrl-C, and what timeout, systemd, docker stop and a closed
# terminal send (Windows has no SIGHUP).
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                     if hasattr(signal, name))
# A standard output or error whose reader has gone stops the run as this signal would, where
# the system has it (Windows has not).
PIPE_GONE = getattr(signal, "SIGPIPE", None)


class UsageError(Exception):
    """Arguments, a manifest or a set of jobs that plova-batch refuses before anything runs."""


class Job(NamedTuple):
    """One conversion: `input` to `output` at `key` semitones. `where` names it for messages: a
    manifest's line, or the input found in a folder."""

    input: str
    output: str
    key: int
    where: str


class Made(NamedTuple):
    """What made an output, as its folder's journal records it: the input's path, size and
    modification time as the conversion found them, the key, plova's version, and the output's
    size and modification time once complete."""

    input: str
    input_size: int
    input_mtime_ns: int
    key: int
    plova: str
    output_size: int
    output_mtime_ns: int


class Result(NamedTuple):
    """What became of a job: an outcome (CONVERTED, KEPT, FAILED, STOPPED), plova's status (0
    when done, STATUS_ERROR for a failure outside plova) and its message, the seconds it took
    on its worker, and the seconds of audio in its output. A conversion on a worker gives its
    complete output under its temporary name and what made it, for the driver to put in
    place and record."""

    outcome: str
    status: Any
    message: str
    seconds: float = 0.0
    audio_seconds: float = 0.0
    temporary: str = ""
    made: Optional[Made] = None


# ----------------------------------------------------------------------------------- the jobs


def parse_key(text: str) -> int:
    """A key shift written as a whole number of semitones (7, +7, -12) in the 32-bit range."""
    text = text.strip()
    if not _KEY.fullmatch(text):
        raise ValueError(f"the key {text!r} is not a whole number of semitones")
    return plova._semitones(int(text))


def output_name(input_name: str, key: int) -> str:
    """The name of an input's output at a key shift, with the input's extension in lower case:
    take.wav at +2 is take_+2.wav (the web page's rule), take.FLAC take_+2.flac."""
    stem, extension = os.path.splitext(input_name)
    return f"{stem}_{key:+d}{extension.lower()}"


def _absolute(path: str) -> str:
    return os.path.normpath(os.path.abspath(path))


class FolderInputs(NamedTuple):
    """The inputs found under a folder, each with the folder that gets its outputs, and the files
    left out as an earlier run's outputs."""

    inputs: List[Tuple[str, str]]
    earlier_outputs: List[str]


def takes_name(relative: str, patterns: Sequence[str]) -> bool:
    """Whether a file found at `relative` (its path under IN_DIR, with / between folders) is an
    input: its extension is one of AUDIO_EXTENSIONS, and it matches one of `patterns` when any
    are given (shell patterns: against the path under IN_DIR where a pattern holds a /, else
    against the name). Extensions and patterns match in any case."""
    name = relative.rsplit("/", 1)[-1].lower()
    if os.path.splitext(name)[1] not in AUDIO_EXTENSIONS:
        return False
    return not patterns or any(
        fnmatch.fnmatchcase(relative.lower() if "/" in p else name, p.lower()) for p in patterns)


def find_inputs(in_dir: str, out_dir: str, patterns: Sequence[str] = ()) -> FolderInputs:
    """Every input under `in_dir` (see takes_name) in name order, each with its output folder,
    the same place under `out_dir`. An `out_dir` inside `in_dir` is not searched, and the files
    that the journal of their folder lists, which plova-batch wrote, are left out: a run into
    another folder does not take an earlier run's outputs for inputs."""
    in_root, out_root = _absolute(in_dir), _absolute(out_dir)
    if not os.path.isdir(in_root):
        raise UsageError(f"{in_dir} is not a folder")
    if os.path.realpath(in_root) == os.path.realpath(out_root):
        raise UsageError(f"OUT_DIR must be another folder than IN_DIR ({in_dir}): the outputs "
                         f"would be found as inputs by the next run")
    out_real = os.path.realpath(out_root)
    found = FolderInputs([], [])

    def fail(error: OSError) -> None:
        raise UsageError(f"cannot read the folder {error.filename}: {error.strerror}")

    for folder, subfolders, files in os.walk(in_root, onerror=fail):
        subfolders[:] = sorted(d for d in subfolders
                               if os.path.realpath(os.path.join(folder, d)) != out_real)
        relative = os.path.relpath(folder, in_root)
        target = out_root if relative == os.curdir else os.path.join(out_root, relative)
        written = read_journal(folder) if JOURNAL_NAME in files else {}
        for name in sorted(files):
            path = name if relative == os.curdir else f"{relative}/{name}".replace(os.sep, "/")
            if takes_name(path, patterns):
                if name in written:
                    found.earlier_outputs.append(os.path.join(folder, name))
                else:
                    found.inputs.append((os.path.join(folder, name), target))
    return found


def jobs_of(found: FolderInputs, keys: Sequence[int]) -> List[Job]:
    """A job for every input found, at each key, named by output_name."""
    return [Job(source, os.path.join(target, output_name(os.path.basename(source), key)), key,
                source) for source, target in found.inputs for key in keys]


def jobs_from_folder(in_dir: str, out_dir: str, keys: Sequence[int],
                     patterns: Sequence[str] = ()) -> List[Job]:
    """A job for every input under `in_dir` (see find_inputs), at each key, into the same place
    under `out_dir`."""
    return jobs_of(find_inputs(in_dir, out_dir, patterns), keys)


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


class _Places:
    """Paths with their folders' links resolved, each folder once."""

    def __init__(self) -> None:
        self.folders: Dict[str, str] = {}

    def __call__(self, path: str) -> str:
        folder, name = os.path.split(path)
        if folder not in self.folders:
            self.folders[folder] = os.path.realpath(folder)
        return os.path.join(self.folders[folder], name)


def _may_name(input_path: str, output_path: str) -> bool:
    """Whether writing `output_path` may change or hide the file `input_path`, by plova's own
    test (the same file; or through an overlay file system, the same name in its merged view and
    in one of its folders, or a file of the same size and modification time)."""
    return _plova.may_name_input(os.fsencode(input_path), os.fsencode(output_path))


def _signature(path: str) -> Optional[Tuple[str, int, int]]:
    """A file's name, size and modification time, which the same file has through an overlay
    and in its folder; None where there is no such file."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return os.path.basename(path), st.st_size, st.st_mtime_ns


def check_jobs(jobs: Sequence[Job]) -> None:
    """Refuses, before anything runs, an output whose extension names another container than
    its input's (which the output keeps), two jobs with the same output and an output that
    names an input (by path, through a link to a folder or a file, as a hard link, or through
    an overlay file system: plova's own test, for each job's input and for the inputs of other
    jobs that look the same)."""
    for job in jobs:
        if not extensions_agree(job.input, job.output):
            raise UsageError(f"the output of {job.where}, {job.output}, names another format "
                             f"than its input {job.input}: the output keeps the input's "
                             f"container, so give it the input's extension")
    place = _Places()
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
    # Through an overlay file system: each job's own input, and the inputs of other jobs with
    # the name, size and modification time of an existing output (which the same file has in
    # an overlay's merged view and in its folder).
    inputs_like: Dict[Tuple[str, int, int], List[Job]] = collections.defaultdict(list)
    for job in {j.input: j for j in jobs}.values():
        signature = _signature(job.input)
        if signature is not None:
            inputs_like[signature].append(job)
    for job in jobs:
        signature = _signature(job.output)
        others = [j for j in inputs_like.get(signature, []) if j.input != job.input] \
            if signature is not None else []
        for other in [job, *others]:
            if _may_name(other.input, job.output):
                raise UsageError(f"the output of {job.where}, {job.output}, may be the file "
                                 f"{other.input} (the input of {other.where}) seen another way "
                                 f"(through an overlay file system, as containers are made)")


def check_results_file(path: str, jobs: Sequence[Job]) -> None:
    """Refuses, before anything runs, a results file that is an input or an output of the jobs
    (by path, through links, or by plova's own test) and one that cannot be written: its folder
    does not exist, or a file cannot be made there (tried, and removed)."""
    place = _Places()
    where = place(_absolute(path))
    inputs = {j.input: j for j in jobs}.values()
    for what, job, other in [*(("input", j, j.input) for j in inputs),
                             *(("output", j, j.output) for j in jobs)]:
        if place(other) == where or (what == "input" and _may_name(other, path)):
            of = "" if job.where == other else f" of {job.where}"
            raise UsageError(f"--results {path} names the {what} {other}{of}")
    try:
        st = os.stat(path)
    except OSError:
        pass
    else:
        if stat.S_ISDIR(st.st_mode):
            raise UsageError(f"--results {path} is a folder: name a file")
        for job in jobs:
            with contextlib.suppress(OSError):
                other = os.stat(job.output)
                if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
                    raise UsageError(f"--results {path} is the output {job.output} under "
                                     f"another name")
    folder = os.path.dirname(_absolute(path))
    if not os.path.isdir(folder):
        raise UsageError(f"the folder of --results {path} does not exist")
    probe = f"{_absolute(path)}.{secrets.token_hex(6)}.part"
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        os.remove(probe)
    except OSError as e:
        raise UsageError(f"cannot write the results file {path}: {e.strerror}") from None


# --------------------------------------------------------------------------- the journal


def read_journal(folder: str) -> Dict[str, Made]:
    """What made each output of `folder`, by name, as its journal records it; the last line of a
    name counts. A line that does not parse (a run killed while it wrote one) is left out, and
    so is a folder without a journal."""
    made: Dict[str, Made] = {}
    try:
        with open(os.path.join(folder, JOURNAL_NAME), newline="", encoding="utf-8",
                  errors="surrogateescape") as f:
            for row in csv.reader(f):
                if len(row) != len(JOURNAL_COLUMNS) or tuple(row) == JOURNAL_COLUMNS:
                    continue
                name, key, src, size, mtime, version, out_size, out_mtime = row
                with contextlib.suppress(ValueError):
                    made[name] = Made(src, int(size), int(mtime), int(key), version,
                                      int(out_size), int(out_mtime))
    except (OSError, csv.Error):
        pass
    return made


def read_journals(jobs: Sequence[Job]) -> List[Optional[Made]]:
    """What made each job's output, as its folder's journal records it (None where nothing
    does); each folder's journal read once."""
    journals: Dict[str, Dict[str, Made]] = {}
    made = []
    for job in jobs:
        folder, name = os.path.split(job.output)
        if folder not in journals:
            journals[folder] = read_journal(folder)
        made.append(journals[folder].get(name))
    return made


def append_journal(folder: str, entries: Sequence[Tuple[str, Made]], fsync: bool) -> None:
    """Adds what made each output (name, Made) to the journal of `folder`, in one write at its
    end (a journal that is new starts with the names of its columns): runs that append at once
    do not mix their lines."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    for name, m in entries:
        writer.writerow([name, m.key, m.input, m.input_size, m.input_mtime_ns, m.plova,
                         m.output_size, m.output_mtime_ns])
    fd = os.open(os.path.join(folder, JOURNAL_NAME), os.O_WRONLY | os.O_APPEND | os.O_CREAT,
                 0o666)
    try:
        head = ",".join(JOURNAL_COLUMNS) + "\n" if os.fstat(fd).st_size == 0 else ""
        data = (head + text.getvalue()).encode("utf-8", "surrogateescape")
        while data:
            data = data[os.write(fd, data):]
        if fsync:
            os.fsync(fd)
    finally:
        os.close(fd)


def made_it(made: Optional[Made], src: str, dst: str, key: int) -> bool:
    """Whether the journal's record `made` vouches for `dst` as the conversion of `src` at
    `key` by this plova: the same input path, size and modification time, the same key and
    version, and the output as that run left it (size and modification time)."""
    if made is None or (made.input, made.key, made.plova) != (src, key, plova.__version__):
        return False
    try:
        si, so = os.stat(src), os.stat(dst)
    except OSError:
        return False
    return ((si.st_size, si.st_mtime_ns, so.st_size, so.st_mtime_ns)
            == (made.input_size, made.input_mtime_ns, made.output_size, made.output_mtime_ns))


# ------------------------------------------------------------------------- on the workers


class _Settings(NamedTuple):
    """What every task of a run shares: the names of its stop flags (Dask Events: no further
    file starts once the first is up, and the conversions under way stop once the second is)."""

    run_id: str
    stop_event: Optional[str]
    fsync: bool
    convert: Optional[Callable[[str, str, int], Any]]
    abandon_event: Optional[str] = None


def complete_output(src: str, dst: str) -> Optional[float]:
    """The seconds of audio in `dst` when it is the complete conversion of `src` (at whatever
    key), as far as its header tells: for a WAV file that plova reads, a regular file that
    starts with the canonical header that converting `src` writes (its format, its whole
    frames) and has the size that this header declares; for any other, what soundfile reads
    back from the two headers (see _same_audio_shape). None for anything else (missing, cut
    short, another format, an input that cannot be read)."""
    try:
        st = os.stat(dst)
        if not stat.S_ISREG(st.st_mode):
            return None
        status, header, size, seconds = _plova.complete_output(os.fsencode(src))
        if status == _plova.STATUS_BAD_FORMAT:
            return _same_audio_shape(src, dst)
        if status != _plova.STATUS_OK or st.st_size != size:
            return None
        with open(dst, "rb") as f:
            if f.read(len(header)) != header:
                return None
    except OSError:
        return None
    return seconds


def _same_audio_shape(src: str, dst: str) -> Optional[float]:
    """The seconds of audio in `src` when soundfile reads `dst` as a file of the same container,
    subtype, sample rate, channels and frames, which its conversion keeps; None otherwise, or
    without soundfile. (An encoder that pads the length, which this libsndfile's do not, would
    have its outputs converted again: never kept wrongly.)"""
    try:
        import soundfile
    except ImportError:
        return None
    try:
        made, found = soundfile.info(src), soundfile.info(dst)
    except (RuntimeError, OSError):
        return None

    def shape(info: Any) -> Tuple[Any, ...]:
        return info.format, info.subtype, info.samplerate, info.channels, info.frames

    if shape(made) != shape(found) or made.samplerate <= 0:
        return None
    return made.frames / made.samplerate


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


def _stopped() -> Result:
    return Result(STOPPED, _plova.STATUS_STOPPED, _plova.status_message(_plova.STATUS_STOPPED))


def _plova_version() -> str:
    return plova.__version__


class _QuietWorker:
    """A plugin for the workers of the local cluster: they ignore the stop signals (Ctrl-C,
    which the terminal sends to every process of the run, and SIGTERM and SIGHUP, which a
    closed terminal or a service manager may send to them all), so that the run stops as the
    driver decides (the conversions under way finish) and no worker dies with a traceback;
    and their event loop keeps quiet about cut-short timeouts at the end (_quiet_loop). Set up
    in each worker's main thread, also in a worker that replaces one that died."""

    name = "plova-batch-quiet"

    def setup(self, worker: Any) -> None:
        for number in STOP_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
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


def commit(jobs: Sequence[Job], indexed_results: Sequence[Tuple[int, Result]],
           fsync: bool) -> Tuple[List[Tuple[int, Result]], List[str]]:
    """Puts the complete outputs of converted jobs in place (renamed from their temporary
    names) and records what made them in their folders' journals; a job whose output cannot
    be put in place fails with the reason. Gives the results as they now stand, and the
    failures to write a journal (their outputs stand, but a later run converts them again)."""
    committed = []
    journal: Dict[str, List[Tuple[str, Made]]] = collections.defaultdict(list)
    for index, result in indexed_results:
        if result.outcome == CONVERTED and result.temporary:
            output = jobs[index].output
            try:
                os.replace(result.temporary, output)
            except OSError as e:
                with contextlib.suppress(OSError):
                    os.remove(result.temporary)
                result = Result(FAILED, *_failure_of(e), result.seconds)
            else:
                if result.made is not None:
                    journal[os.path.dirname(output)].append((os.path.basename(output),
                                                             result.made))
                result = result._replace(temporary="", made=None)
        committed.append((index, result))
    problems = []
    for folder, entries in journal.items():
        try:
            if fsync:
                _sync(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            append_journal(folder, entries, fsync)
        except OSError as e:
            problems.append(f"cannot record {len(entries)} outputs in {folder}: {e.strerror}")
    return committed, problems


def run_jobs(jobs: Sequence[Job], client: Any, *, progress: Optional[Progress] = None,
             files_per_task: Optional[int] = None, fsync: bool = False,
             grace: float = DEFAULT_GRACE_SECONDS,
             convert: Optional[Callable[[str, str, int], Any]] = None,
             stops: Optional[StopSignals] = None) -> BatchRun:
    """Runs checked jobs on the cluster of `client`, in tasks of many files, and returns their
    results. Outputs that their folders' journals vouch for and that are complete are kept;
    the others are converted, and this process puts each in place and records it as its task's
    results come. A task whose worker died is run again elsewhere (by the scheduler); the files
    of one whose workers kept dying run again one at a time (see _SUSPECT_ATTEMPTS), so that
    only a file that kills its worker fails. A stop request (counted by `stops`, or a
    KeyboardInterrupt) raises the run's stop flag: no further file starts, the conversions
    under way get `grace` seconds to finish, and then, or at a second request, they are
    abandoned: stopped on their workers, their tasks waited for _ABANDON_WAIT_SECONDS at most.
    The jobs not done are STOPPED, and every output that this run put in place is CONVERTED.
    The run's temporary files are removed at the end of a run that was not stopped (else by
    the caller, once no worker writes any more). `convert(src, dst, key)` replaces
    plova.shift_file on the workers (for tests)."""
    from distributed import Event, as_completed

    run_id = secrets.token_hex(8)
    settings = _Settings(run_id, f"plova-batch-stop-{run_id}", fsync, convert,
                         f"plova-batch-abandon-{run_id}")
    workers = cluster_workers(client)
    results: List[Optional[Result]] = [None] * len(jobs)
    made = read_journals(jobs)
    indexed = [(i, j.input, j.output, j.key, made[i]) for i, j in enumerate(jobs)]
    tasks: Dict[Any, List[Tuple[Any, ...]]] = {}
    started = time.perf_counter()
    task_seconds = 0.0
    interrupted = False
    interrupts = 0  # KeyboardInterrupts, where no signal handler counts the requests
    stop_event = Event(settings.stop_event, client=client)
    abandon_event = Event(settings.abandon_event, client=client)
    done = as_completed(loop=client.loop, with_results=True, raise_errors=False)

    # Files of tasks given up on, waiting to run alone; how often each ran so; the one running.
    suspects: collections.deque = collections.deque()
    attempts: collections.Counter = collections.Counter()
    suspect: List[Any] = []

    def note(text: str) -> None:
        if progress:
            progress.note(text)

    def submit(group: List[Tuple[Any, ...]], priority: int) -> Any:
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
        committed, problems = commit(jobs, indexed_results, fsync)
        for problem in problems:
            note(f"plova-batch: {problem}; a later run converts them again")
        for index, result in committed:
            results[index] = result
        if progress:
            progress.add([result for _, result in committed])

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

    def requests() -> int:
        return (stops.count if stops else 0) + interrupts

    def collect_ready() -> bool:
        ready = done.has_ready()
        while done.has_ready():
            collect(*next(done))
        return ready

    at = 0
    sizes = task_sizes(len(indexed), workers, files_per_task)
    for n, size in enumerate(sizes):
        # Earlier tasks first: they are the larger ones.
        submit(indexed[at:at + size], len(sizes) - n)
        at += size
    deadline = math.inf
    try:
        while not done.is_empty():
            try:
                if requests() and not interrupted:
                    interrupted = True
                    stop_event.set()
                    deadline = time.monotonic() + grace
                    note(f"stopping: the conversions under way get {grace:g} s to finish "
                         f"(Ctrl-C again to abandon them)")
                if interrupted and (requests() > 1 or time.monotonic() >= deadline):
                    break
                if not collect_ready():
                    time.sleep(_LOOK_SECONDS)
            except KeyboardInterrupt:
                interrupts += 1
        if not done.is_empty():
            # Abandoned: the conversions under way stop; the files their tasks finished before
            # still count, where the tasks end in time.
            abandon_event.set()
            until = time.monotonic() + _ABANDON_WAIT_SECONDS
            while not done.is_empty() and time.monotonic() < until:
                with contextlib.suppress(KeyboardInterrupt):
                    if not collect_ready():
                        time.sleep(_LOOK_SECONDS)
            client.cancel(list(tasks))
            tasks.clear()
    finally:
        seconds = time.perf_counter() - started
        with contextlib.suppress(Exception):
            stop_event.set()  # tasks that outlive the run stop at their next file
            abandon_event.set()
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
    workers ignore the stop signals (see _QuietWorker), and every thread and process that the
    cluster starts (its event loop, the workers, multiprocessing's resource tracker) blocks
    them from the start, so that a signal sent to the whole run (a closed terminal sends
    SIGHUP to each of its processes) reaches this process alone; the cluster's logs (lost
    workers, rescheduled tasks: the results say what became of every job) and tornado's
    deprecation warnings are kept quiet."""
    import dask
    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        # No environment variables from the nanny: its MALLOC_TRIM_THRESHOLD_ slows every
        # conversion down (see _tune_malloc), and it would stay in this process's environment.
        stack.enter_context(dask.config.set({"distributed.nanny.pre-spawn-environ": {}}))
        with warnings.catch_warnings(), _stop_signals_blocked():
            _start_resource_tracker()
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


@contextlib.contextmanager
def _stop_signals_blocked() -> Iterator[None]:
    """The stop signals blocked in the calling thread while it lasts, and so in every thread and
    process started meanwhile, which inherit the mask; one that comes meanwhile is taken when
    it ends. Nothing where the system has no signal masks."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _start_resource_tracker() -> None:
    """Starts multiprocessing's resource tracker, a process of the run, unless it runs: it keeps
    the signals blocked that it starts with but for SIGINT and SIGTERM, which it ignores, and
    its start unblocks those two in the calling thread, where they are blocked again."""
    if hasattr(signal, "pthread_sigmask"):
        from multiprocessing import resource_tracker

        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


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
    by name), the audio converted, and the command's time `seconds` with the files converted
    per second in it."""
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
    # Each figure with the time it is counted in: the files per second in the command's time,
    # which is printed, the workers' share in the time that the jobs ran, printed beside it.
    rate = counts[CONVERTED] / seconds if seconds > 0 else 0.0
    busy = run.task_seconds / (run.seconds * run.workers) if run.seconds > 0 else 0.0
    lines.append(f"{audio / 3600:.3g} hours of audio converted in {seconds:.1f} s, "
                 f"{rate:.0f} files per second, on {run.workers} "
                 f"worker{'s' if run.workers > 1 else ''}, busy "
                 f"{100 * min(busy, 1.0):.0f} % of the {run.seconds:.1f} s that the jobs ran")
    return lines


def _argument_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="plova-batch",
        usage="plova-batch IN_DIR OUT_DIR --keys K[,K...] [options]\n"
              "       plova-batch --manifest JOBS.csv [options]",
        description="Converts many audio files at many key shifts with plova, on this "
                    "machine's cores or on a Dask cluster: resumable, with no half-written "
                    "output under an output's name, and a results file with one line per job. "
                    "8- and 16-bit PCM WAV get the plova command's bytes; other formats (FLAC, "
                    "Ogg Vorbis and Opus, MP3, AIFF, WAV of 24 or 32 bits or floating point) "
                    "go through soundfile and keep their container and sample format, the "
                    "shift passing through 16 bits.",
        epilog="Exit status: 0 every job done, 1 some failed (the summary and the results file "
               "say which), 2 a usage error or jobs refused before anything ran, 130 stopped "
               "by Ctrl-C; stopped by SIGTERM or SIGHUP, it ends by that signal, and by "
               "SIGPIPE when no one reads its output any more (| head).")
    parser.add_argument("folders", nargs="*", metavar="IN_DIR OUT_DIR",
                        help="every audio file under IN_DIR (recursively: "
                             f"{' '.join(AUDIO_EXTENSIONS)}, in any case) is converted at each "
                             "key into the same place under OUT_DIR, take.flac as "
                             "take_+2.flac; files that an earlier run wrote (the journal of their "
                             "folder lists them) are left out")
    parser.add_argument("--keys", help="the key shifts in semitones, separated by commas: "
                                       "--keys -2,2,5")
    parser.add_argument("--pattern", action="append", metavar="GLOB",
                        help="only the files of IN_DIR that match this shell pattern, in any "
                             "case: against the name ('*.flac'), or where it holds a / against "
                             "the path under IN_DIR ('speaker1/*', where * also matches /); "
                             "repeated, any of them")
    parser.add_argument("--manifest", metavar="JOBS.csv",
                        help="the jobs from a CSV file whose first line names the columns "
                             "input, output and key; paths relative to its folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the Dask cluster of this scheduler (tcp://host:8786); its "
                             "workers need the same plova and the same paths. Without it a "
                             "local cluster runs on this machine's cores")
    parser.add_argument("--connect-timeout", type=float, default=DEFAULT_CONNECT_SECONDS,
                        metavar="SECONDS",
                        help="how long to try to reach the --scheduler (default "
                             f"{DEFAULT_CONNECT_SECONDS:g})")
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
                        help="how long Ctrl-C (or SIGTERM, SIGHUP) lets the conversions under "
                             f"way finish (default {DEFAULT_GRACE_SECONDS:g}); a second one "
                             "abandons them at once")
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


def plan(args: argparse.Namespace) -> Tuple[List[Job], List[str]]:
    """The checked jobs that the arguments ask for, and notes on them for the user: files of
    IN_DIR left out as an earlier run's outputs."""
    notes = []
    if args.manifest:
        if args.folders or args.keys:
            raise UsageError("give either IN_DIR OUT_DIR --keys or --manifest, not both")
        if args.pattern:
            raise UsageError("--pattern chooses among the files of IN_DIR; a manifest names "
                             "its inputs")
        jobs = jobs_from_manifest(args.manifest)
    else:
        if len(args.folders) != 2 or args.keys is None:
            raise UsageError("give IN_DIR OUT_DIR --keys K[,K...], or --manifest JOBS.csv")
        try:
            keys = [parse_key(k) for k in args.keys.split(",")]
        except ValueError as e:
            raise UsageError(f"--keys: {e}") from None
        found = find_inputs(args.folders[0], args.folders[1], args.pattern or ())
        jobs = jobs_of(found, keys)
        if found.earlier_outputs:
            n = len(found.earlier_outputs)
            notes.append(f"plova-batch: {n} file{'s' if n > 1 else ''} under {args.folders[0]} "
                         f"left out as an earlier run's outputs (the journal of "
                         f"{'their' if n > 1 else 'its'} folder lists "
                         f"{'them' if n > 1 else 'it'}), such as {found.earlier_outputs[0]}; a "
                         f"manifest can name them as inputs")
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    if args.files_per_task is not None and args.files_per_task < 1:
        raise UsageError("--files-per-task must be 1 or more")
    if not args.grace >= 0:
        raise UsageError("--grace must be 0 or more seconds")
    if not 0 < args.connect_timeout < math.inf:
        raise UsageError("--connect-timeout must be more than 0 seconds")
    check_jobs(jobs)
    check_results_file(args.results, jobs)
    return jobs, notes


@contextlib.contextmanager
def _cluster_for(args: argparse.Namespace) -> Iterator[Tuple[Any, str]]:
    """A client of the cluster that the arguments name, and words for it."""
    if args.scheduler is None:
        workers = args.workers or plova._cores()
        with local_cluster(workers) as client:
            yield client, f"a local cluster of {workers} workers"
        return
    import dask
    from distributed import Client

    seconds = args.connect_timeout
    try:
        # Dask tries a connection again until its own timeout, which the client's does not
        # bound: both are the one given.
        with dask.config.set({"distributed.comm.timeouts.connect": f"{seconds}s"}), \
                warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client = Client(args.scheduler, timeout=seconds)
    except Exception as e:  # refused, silent, another protocol, no such address
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        reason = ("nothing accepts a connection there" if "trying to connect" in text else
                  "what answers there does not speak as a Dask scheduler" if "handshake" in text
                  else text)
        raise UsageError(f"cannot reach the scheduler at {args.scheduler} within {seconds:g} s: "
                         f"{reason} (--connect-timeout to wait longer)") from None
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
    """The plova-batch command; returns its exit status, or, stopped by SIGTERM or SIGHUP, ends
    the process by that signal once the summary and the results file are out."""
    # The summary and the results file say what became of every job; the client's own reports
    # of lost workers and rescheduled tasks would only break up the progress bar.
    quiet = logging.getLogger("distributed")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL)
    try:
        with StopSignals() as stops, _pipes_watched(stops):
            status = _command(argv, stops)
    finally:
        quiet.setLevel(level)
    stops.end_process()
    return status


def _finish(args: argparse.Namespace, jobs: Sequence[Job], run: BatchRun, started: float) -> int:
    """Writes the results file and the summary; gives the exit status."""
    try:
        write_results(args.results, jobs, run.results)
        written = True
    except OSError as e:
        written = False
        problem = f"plova-batch: cannot write the results file {args.results}: {e.strerror}"
    for line in summary(jobs, run, time.perf_counter() - started):
        print(line, file=sys.stdout)
    if written:
        print(f"results: {args.results}", file=sys.stdout, flush=True)
    else:
        sys.stdout.flush()
        print(problem, file=sys.stderr)
    if run.interrupted:
        return EXIT_INTERRUPTED
    if written and all(r.outcome in (CONVERTED, KEPT) for r in run.results):
        return EXIT_DONE
    return EXIT_FAILED


def _command(argv: Optional[Sequence[str]], stops: StopSignals) -> int:
    parser = _argument_parser()
    args = parser.parse_args(_arguments(sys.argv[1:] if argv is None else argv))
    if importlib.util.find_spec("distributed") is None:
        print("plova-batch: Dask's distributed scheduler is not installed (Debian: "
              "python3-distributed; pip: plova[batch])", file=sys.stderr)
        return EXIT_USAGE
    started = time.perf_counter()
    try:
        # Only plova-batch's own work, which may stop anywhere: nothing is written yet.
        stops.at_once = True
        if stops.count:
            raise KeyboardInterrupt
        jobs, notes = plan(args)
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    finally:
        stops.at_once = False
    for note in notes:
        print(note, file=sys.stdout, flush=True)
    if not jobs:
        print("plova-batch: no jobs (no audio file found, or an empty manifest)", file=sys.stdout)
        write_results(args.results, [], [])
        return EXIT_DONE
    try:
        with _cluster_for(args) as (client, where):
            if stops.count:  # stopped while the cluster started: nothing ran
                run = BatchRun([_stopped()] * len(jobs), 0.0, 0.0, 1, True, "")
            else:
                print(f"plova-batch: {len(jobs)} jobs on {where}", file=sys.stdout, flush=True)
                progress = Progress(len(jobs), sys.stdout)
                try:
                    run = run_jobs(jobs, client, progress=progress,
                                   files_per_task=args.files_per_task, fsync=args.fsync,
                                   grace=args.grace, stops=stops)
                finally:
                    progress.close()
            # Before the cluster closes, which may take a while after a stop.
            status = _finish(args, jobs, run, started)
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:  # where no handler counts the stops: before or after the run
        return EXIT_INTERRUPTED
    if run.interrupted and run.run_id:
        # The local cluster is closed now, so none of its workers still writes.
        remove_temporaries(jobs, run.run_id)
    return status


if __name__ == "__main__":
    # Run as the module plova.batch, so that the workers import the task function by that name.
    from plova.batch import main as _main

    sys.exit(_main())

"""The jobs of a run and their refusals before anything runs: the inputs found under a folder
and their outputs' names, or a manifest's jobs; outputs that would name an input or each other,
and a results file that cannot be written or names a job's file."""

from __future__ import annotations

import collections
import contextlib
import csv
import fnmatch
import os
import re
import stat
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import plova
from plova import _plova
from plova._audio_files import AUDIO_EXTENSIONS, extensions_agree

from .journal import JOURNAL_NAME, read_journal
from .records import Job, UsageError
from .temporary import results_temporary


# A key shift as a manifest or --keys writes it: a whole number, signed or not.
_KEY = re.compile(r"[+-]?[0-9]+")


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
    probe = results_temporary(_absolute(path))
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        os.remove(probe)
    except OSError as e:
        raise UsageError(f"cannot write the results file {path}: {e.strerror}") from None

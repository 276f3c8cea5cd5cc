"""The words that the rooms of plova-batch pass among them: a job, what made an output, what
became of a job and of a run, and the refusal of a job before anything runs."""

from __future__ import annotations

from typing import Any, List, NamedTuple, Optional

from plova import _plova


# What became of a job.
CONVERTED = "converted"
KEPT = "kept"
FAILED = "failed"
STOPPED = "stopped"
# The status of a job that failed outside plova (its worker kept dying, an unexpected error).
STATUS_ERROR = "error"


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


def _stopped() -> Result:
    return Result(STOPPED, _plova.STATUS_STOPPED, _plova.status_message(_plova.STATUS_STOPPED))

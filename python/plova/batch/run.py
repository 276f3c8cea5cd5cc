"""The driver of a run: the jobs in tasks on the cluster, results collected as they come, the
complete outputs put in place and recorded, tasks given up on run again file by file, and the
stop, with its grace period and abandon."""

from __future__ import annotations

import collections
import contextlib
import math
import os
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .journal import append_journal, read_journals
from .progress import Progress
from .records import CONVERTED, FAILED, STATUS_ERROR, BatchRun, Job, Made, Result, _stopped
from .signals import StopSignals
from .temporary import new_run_id, remove_temporaries
from .worker import _Settings, _convert_task, _failure_of, _sync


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

# After Ctrl-C the conversions under way get this long to finish before they are abandoned.
DEFAULT_GRACE_SECONDS = 3.0
# The driver looks for finished tasks, and for stop requests, this often.
_LOOK_SECONDS = 0.05
# Abandoned conversions stop within a worker's look at the flag and a slice of the conversion's
# own; the driver waits this long for the tasks that held them, whose finished files it then
# still puts in place, and gives up on the rest.
_ABANDON_WAIT_SECONDS = 0.5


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


def cluster_workers(client: Any) -> int:
    """The tasks that the cluster runs at once: the worker threads, at least 1."""
    workers = client.scheduler_info().get("workers", {})
    return max(1, sum(w.get("nthreads", 1) for w in workers.values()))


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

    run_id = new_run_id()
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

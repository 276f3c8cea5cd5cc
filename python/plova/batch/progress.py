"""What the user sees of a run: its progress as results come, the summary at its end, and the
results file, a line per job."""

from __future__ import annotations

import collections
import contextlib
import csv
import os
import sys
import time
from typing import Any, List, Optional, Sequence

from .records import CONVERTED, FAILED, KEPT, STOPPED, BatchRun, Job, Result
from .temporary import results_temporary


# A plain progress line, when the output is not a terminal, at most this often.
_PROGRESS_LINE_SECONDS = 10.0

# Failures that the summary lists by name; the results file has them all.
_FAILURES_LISTED = 10

DEFAULT_RESULTS = "plova-batch-results.csv"
RESULTS_COLUMNS = ("input", "output", "key", "status", "message", "seconds")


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


def write_results(path: str, jobs: Sequence[Job], results: Sequence[Result]) -> None:
    """The results file: a CSV line per job (input, output, key, status, message, seconds),
    written under a temporary name and renamed into place."""
    temporary = results_temporary(path)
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

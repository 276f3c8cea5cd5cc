"""The temporary names under which outputs and the results file are written until complete,
and the removal of temporary outputs: a run's own, and those that runs killed outright left."""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import time
from typing import Sequence

from .records import Job


# A temporary output of an earlier run untouched for this long is left over (a run that was
# killed outright): a conversion writes its output at least every few hundred milliseconds.
_STALE_TEMPORARY_SECONDS = 3600.0
# Temporary outputs are named .NAME.RUN.TOKEN.part (RUN, the run's id, of 16 hex digits, and
# TOKEN of 12); NAME is cut to this length so that the temporary name stays within the file
# system's limit wherever the output's name does.
_TEMPORARY_NAME_CHARS = 100
_TEMPORARY = re.compile(r"\..*\.([0-9a-f]{16})\.[0-9a-f]{12}\.part")


def new_run_id() -> str:
    """A new run's id, unguessable, in the names of its temporary outputs."""
    return secrets.token_hex(8)


def temporary_name(output: str, run_id: str) -> str:
    """Where a job of run `run_id` writes `output` until it is complete: a hidden, unguessable
    name in the output's own folder, so that the rename into place is atomic."""
    folder, name = os.path.split(output)
    return os.path.join(folder, f".{name[:_TEMPORARY_NAME_CHARS]}.{run_id}."
                                f"{secrets.token_hex(6)}.part")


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


def results_temporary(path: str) -> str:
    """Where the results file `path` is written until complete: a new name beside it."""
    return f"{path}.{secrets.token_hex(6)}.part"

"""The record of what was made: each output folder's journal (what made each output that
plova-batch put there), and the resume check, which keeps an output that its journal vouches for
and that is complete."""

from __future__ import annotations

import contextlib
import csv
import io
import os
import stat
from typing import Any, Dict, List, Optional, Sequence, Tuple

import plova
from plova import _plova

from .records import Job, Made


# The journal of an output folder: what made each output that plova-batch put there.
JOURNAL_NAME = ".plova-batch-journal.csv"
JOURNAL_COLUMNS = ("output", "key", "input", "input_size", "input_mtime_ns", "plova",
                   "output_size", "output_mtime_ns")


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

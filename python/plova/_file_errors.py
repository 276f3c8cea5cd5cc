"""Why a file conversion could not open or read its files, as the file system shows it.

The converter reports a failed open or read as one status. Looking again at the two paths
right after the failure, in the order in which the converter uses them (the input opened for
reading, the output compared with it, the output opened for writing), names the file and the
system's error for nearly every cause: a missing file or folder, a permission, a folder where
a file belongs, the output being the input. What is left (a read that failed during the
conversion, a path that changed since) has no errno.
"""

from __future__ import annotations

import errno as errnos
import os
import stat
from typing import NamedTuple, Optional

from . import _plova


class Failure(NamedTuple):
    """What went wrong with a conversion's files: the system's error number where there is
    one, and the words that say which file and why."""

    errno: Optional[int]
    words: str


def _system(which: str, path: str, number: int) -> Failure:
    return Failure(number, f"the {which} {path!r}: {os.strerror(number)}")


def same_file(src: str, dst: str) -> bool:
    """Whether writing `dst` may change or hide the file `src` (another spelling, a link, or the
    same file seen through an overlay file system), as the converter decides it."""
    from . import _plova

    return _plova.may_name_input(os.fsencode(src), os.fsencode(dst))


def same_file_failure(src: str, dst: str) -> Failure:
    return Failure(
        None,
        f"the output {dst!r} is the input file {src!r}: refused, as writing it would destroy "
        f"the input before it is read",
    )


def _input(src: str) -> Optional[Failure]:
    """Why the input cannot be opened for reading, if it cannot."""
    try:
        st = os.stat(src)
    except OSError as e:
        return _system("input", src, e.errno)
    if stat.S_ISDIR(st.st_mode):
        return _system("input", src, errnos.EISDIR)
    try:
        # Without waiting for a writer, should the input be a FIFO.
        os.close(os.open(src, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)))
    except OSError as e:
        return _system("input", src, e.errno)
    return None


def _output(dst: str) -> Optional[Failure]:
    """Why the output cannot be opened for writing, if the file system shows it."""
    try:
        st = os.stat(dst)
    except OSError as e:
        if e.errno != errnos.ENOENT:
            return _system("output", dst, e.errno)
        folder = os.path.dirname(os.path.abspath(dst))
        try:
            folder_st = os.stat(folder)
        except OSError as f:
            return _system("output", dst, f.errno)
        if not stat.S_ISDIR(folder_st.st_mode):
            return _system("output", dst, errnos.ENOTDIR)
        if not os.access(folder, os.W_OK | os.X_OK):
            return _system("output", dst, errnos.EACCES)
        return None
    if stat.S_ISDIR(st.st_mode):
        return _system("output", dst, errnos.EISDIR)
    if not os.access(dst, os.W_OK):
        return _system("output", dst, errnos.EACCES)
    return None


def diagnose(src: str, dst: str) -> Failure:
    """Why converting `src` into `dst` failed to open or read a file, looked at now."""
    found = _input(src)
    if found is None and same_file(src, dst):
        found = same_file_failure(src, dst)
    if found is None:
        found = _output(dst)
    if found is None:
        found = Failure(None, f"{src!r} -> {dst!r}")
    return found

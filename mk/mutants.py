"""make mutants: deliberate bugs, one at a time, each in a scratch copy of the tree, followed by
the tests that should catch it. A bug is a file, the exact text that it replaces (found once,
so that a change of the code around it shows here rather than a bug quietly not applied) and
its replacement: one- or two-line changes a tired developer could make. The copy keeps one
build folder, so each bug costs an incremental build of what its tests run: the command and
the suite (ctest -R), or the core staged and the Python module built against it (pytest,
which imports the copy's package).
    python3 mk/mutants.py [--only WORD] [SCRATCH]
prints caught or survived for each bug and a total; exits 1 when the tree without bugs fails
a test named, or when a bug survives. Not part of `make test`: each bug costs a build and a
run of its tests."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import List, NamedTuple

ROOT = Path(__file__).resolve().parents[1]
BUILD_OPTIONS = ["-DCMAKE_BUILD_TYPE=Release", "-DPLOVA_LTO=OFF",
                 "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"]
JOBS = os.environ.get("JOBS", "2")
# A test run that takes this long counts as a hang, which catches the bug.
TEST_SECONDS = 900
# What the copy leaves out: builds, caches and version control.
LEFT_OUT = shutil.ignore_patterns(".git", "build", "build-*", "out", "__pycache__", "*.pyc",
                                  "node_modules")


class Bug(NamedTuple):
    file: str
    text: str  # replaced, found exactly once
    change: str
    ctest: str = ""  # a ctest -R regex
    pytest: tuple = ()  # pytest node ids or -k expressions under tests/python
    equivalent: str = ""  # why a survivor changes nothing a caller can see, where it does not


# Survivors are closed by a test of the behaviour, or argued equivalent here. Bugs in
# python/plova/batch/ name the text, so the table follows that code wherever it moves.
BUGS: List[Bug] = [
    # --- the memory path and threads
    Bug("wav/wav_input.cpp",
        "return a->memory == b->memory && same_format;",
        "return a->memory != b->memory && same_format;",
        ctest=r"^Memory\.|^Library\.OneConversion"),
    Bug("shift/worker_pool.cpp",
        "        !same_input_file(&w->own_input, w->pool->run->input))",
        "        same_input_file(&w->own_input, w->pool->run->input))",
        ctest=r"^Memory\.|^Library\.OneConversion"),
    Bug("shift/worker_pool.cpp",
        "    if (requested <= 0 && chunks < 2 * n) n = chunks / 2;",
        "    if (chunks < 2 * n) n = chunks / 2;",
        ctest=r"^Memory\.|^Library\."),
    Bug("shift/worker_pool.cpp",
        "        if (stop_asked(*pool->run)) {",
        "        if (false) {",
        ctest=r"^Memory\.|^FaultInjection\.AStopFlag",
        equivalent="the segment loop asks for the stop before every block, so a chunk computed "
                   "after it ends at once with STATUS_STOPPED, whose store stops the pool: the "
                   "status is the same and the output whole frames in file order; only how many "
                   "chunks made before the stop are still stored can differ, which the threads' "
                   "timing leaves open with the pool's own look too"),
    Bug("wav/wav_input.cpp",
        "    return open_memory_unloaded(input, source->memory, source->data_bytes / "
        "source->bytes_per_frame,",
        "    return open_memory_unloaded(input, source->memory, source->data_bytes / "
        "source->bytes_per_frame - 1,",
        ctest=r"^Memory\."),
    Bug("shift/convert.cpp",
        "    return status != STATUS_OK && stopped ? STATUS_STOPPED : status;",
        "    return status;",
        ctest=r"^Memory\.AStop|^FaultInjection\.AStopFlag",
        pytest=("test_threads_and_interrupts.py::test_a_stop_event_stops_shift_file",)),
    # --- signals, pipes and the report line
    Bug("cli/command_line.cpp",
        "    std::fflush(out); // the report line goes out even when the conversion fails",
        "",
        ctest=r"^FaultInjection\.StopSignals|^EndToEnd|^Cli"),
    Bug("cli/main.cpp",
        "caught != 0) plova::platform::die_by_signal(caught);",
        "caught < 0) plova::platform::die_by_signal(caught);",
        ctest=r"^FaultInjection\."),
    Bug("platform/posix_native.cpp",
        "    action.sa_flags = 0; // no SA_RESTART",
        "    action.sa_flags = SA_RESTART; //",
        ctest=r"^FaultInjection\."),
    # --- the Python binding
    Bug("python/binding.cpp",
        "    if (!long_run) {\n        const py::gil_scoped_release unlocked;\n",
        "    if (!long_run) {\n",
        pytest=("test_threads_and_interrupts.py",)),
    Bug("python/binding.cpp",
        "        c.frames >= SHORT_CONVERSION_FRAMES,",
        "        c.frames >= 64 * SHORT_CONVERSION_FRAMES,",
        pytest=("test_threads_and_interrupts.py",)),
    Bug("python/binding.cpp",
        "            if (interrupted || asked) {",
        "            if (interrupted) {",
        pytest=("test_threads_and_interrupts.py",)),
    Bug("python/binding.cpp",
        "        const py::gil_scoped_release unlocked;\n        std::unique_lock<std::mutex> "
        "lock(mutex);",
        "        std::unique_lock<std::mutex> lock(mutex);",
        pytest=("test_threads_and_interrupts.py",)),
    # --- the Python package
    Bug("python/plova/__init__.py",
        "if held.tensor is None and np.may_share_memory(out, samples):",
        "if held.tensor is None and out is samples:",
        pytest=("test_errors.py",)),
    Bug("python/plova/_audio_files.py",
        "    if stop is not None and stop.is_set():",
        "    if stop is not None and not stop.is_set():",
        pytest=("test_audio_files.py", "test_batch.py::test_a_task_stops_at_the_run_s_flags")),
    # --- the batch
    Bug("python/plova/batch/journal.py",
        "            == (made.input_size, made.input_mtime_ns, made.output_size, "
        "made.output_mtime_ns))",
        "            == (made.input_size, made.input_mtime_ns, made.output_size, "
        "so.st_mtime_ns))",
        pytest=("test_batch_parts.py", "test_batch.py::test_resuming_keeps_only_what_the_journal"
                "_vouches_for")),
    Bug("python/plova/batch/journal.py",
        "if made is None or (made.input, made.key, made.plova) != (src, key, plova.__version__):",
        "if made is None or (made.input, made.key) != (src, key):",
        pytest=("test_batch_parts.py", "test_batch.py::test_resuming_keeps_only_what_the_journal"
                "_vouches_for")),
    Bug("python/plova/batch/temporary.py",
        'f".{name[:_TEMPORARY_NAME_CHARS]}.{run_id}."',
        'f".{name}.{run_id}."',
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/temporary.py",
        "if found.group(1) == run_id or now - entry.stat(",
        "if found.group(1) != run_id and now - entry.stat(",
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/jobs.py",
        "names = [field.strip().lower() for field in row]",
        "names = [field.strip() for field in row]",
        pytest=("test_batch_parts.py", "test_batch.py::test_jobs_refused_before_any_work")),
    Bug("python/plova/batch/jobs.py",
        'open(path, newline="", encoding="utf-8-sig", errors="surrogateescape")',
        'open(path, newline="", encoding="utf-8", errors="surrogateescape")',
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/jobs.py",
        "                if not any(field.strip() for field in row):",
        "                if not row:",
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/run.py",
        "                               retries=_TASK_RETRIES)",
        "                               retries=0)",
        pytest=("test_batch_parts.py",
                "test_batch.py::test_a_worker_killed_mid_run_has_its_task_run_again")),
    Bug("python/plova/batch/worker.py",
        "        if self.name is None or self.raised:",
        "        if self.name is None:",
        pytest=("test_batch_parts.py", "test_batch.py::test_a_task_stops_at_the_run_s_flags")),
    Bug("python/plova/batch/worker.py",
        "            self.next_look = now + _STOP_LOOK_SECONDS",
        "            self.next_look = now",
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/worker.py",
        "        if stop.is_raised() or abandon.is_raised():",
        "        if stop.is_raised():",
        pytest=("test_batch.py::test_a_task_stops_at_the_run_s_flags",)),
    Bug("python/plova/batch/jobs.py",
        "        where = place(job.output)\n",
        "        where = job.output\n",
        pytest=("test_batch_parts.py", "test_batch.py::test_jobs_refused_before_any_work")),
    Bug("python/plova/batch/worker.py",
        "        if settings.fsync:\n            _sync(temporary)\n",
        "",
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/journal.py",
        "        if fsync:\n            os.fsync(fd)\n",
        "",
        pytest=("test_batch_parts.py",)),
    Bug("python/plova/batch/run.py",
        "            if fsync:\n                _sync(folder,",
        "            if not fsync:\n                _sync(folder,",
        pytest=("test_batch_parts.py",)),
]


def run(command, cwd=None, env=None, timeout=None):
    """Runs a command quietly; gives its exit status (None when it ran out of time) and its
    output."""
    try:
        done = subprocess.run([str(c) for c in command], cwd=cwd, env=env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace")
    except subprocess.TimeoutExpired:
        return None, "timed out"
    return done.returncode, done.stdout


class Scratch:
    """The copy of the tree and its build: the core's build, the core staged, the module."""

    def __init__(self, where: Path):
        self.where = where
        self.src = where / "src"
        self.build = where / "build"
        self.stage = where / "stage"
        self.module = where / "module"
        # Debian's Python, whose packages the suite takes (numpy, pytest, Dask, soundfile).
        self.python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

    def copy(self) -> None:
        if self.src.exists():
            shutil.rmtree(self.src)
        shutil.copytree(ROOT, self.src, ignore=LEFT_OUT, symlinks=True)

    def build_all(self, bug: Bug) -> str:
        """Builds what the bug's tests run; gives the failure's output, or ""."""
        steps = [["cmake", "--log-level=WARNING", "-S", self.src, "-B", self.build,
                  *BUILD_OPTIONS],
                 ["cmake", "--build", self.build, "-j", JOBS, "--target", "plova",
                  *(["plova_tests"] if bug.ctest else []),
                  *(["plova_core"] if bug.pytest else [])]]
        if bug.pytest:
            steps += [["cmake", "--install", self.build, "--prefix", self.stage],
                      ["cmake", "--log-level=WARNING", "-S", self.src / "python", "-B",
                       self.module, "-DCMAKE_BUILD_TYPE=Release",
                       f"-DCMAKE_PREFIX_PATH={self.stage}",
                       f"-DPYTHON_EXECUTABLE={self.python}",
                       f"-DPLOVA_MODULE_DIR={self.src / 'python' / 'plova'}"],
                      ["cmake", "--build", self.module, "-j", JOBS]]
        for step in steps:
            status, out = run(step)
            if status != 0:
                return out
        return ""

    def test(self, bug: Bug, every: bool = False) -> List[str]:
        """The bug's tests that failed (or hung): the first, or with `every` all of them."""
        failed = []
        if bug.ctest:
            status, _ = run(["ctest", "--test-dir", self.build, "-j", JOBS, "-R", bug.ctest,
                             "--stop-on-failure"], timeout=TEST_SECONDS)
            if status != 0:
                failed.append(f"ctest -R '{bug.ctest}'")
                if not every:
                    return failed
        env = dict(os.environ, PYTHONPATH=str(self.src / "python"),
                   PLOVA_EXE=str(self.build / "plova"), PYTHONDONTWRITEBYTECODE="1")
        for test in bug.pytest:
            status, _ = run([self.python, "-m", "pytest", "-p", "no:cacheprovider", "-x", "-q",
                             f"tests/python/{test}"], cwd=self.src, env=env,
                            timeout=TEST_SECONDS)
            if status not in (0, 5):  # 5: no test selected, which the baseline shows
                failed.append(f"pytest {test}")
                if not every:
                    break
        return failed


def apply(scratch: Scratch, bug: Bug) -> str:
    """Puts the bug into the copy; gives the original text of its file."""
    path = scratch.src / bug.file
    original = path.read_text()
    count = original.count(bug.text)
    if count != 1:
        raise SystemExit(f"mutants: {bug.file}: the text to replace is found {count} times, "
                         f"not once:\n{bug.text}")
    path.write_text(original.replace(bug.text, bug.change))
    return original


def main(argv: List[str]) -> int:
    only = argv[argv.index("--only") + 1] if "--only" in argv else ""
    rest = [a for i, a in enumerate(argv) if a != "--only" and (i == 0 or argv[i - 1] != "--only")]
    scratch = Scratch(Path(rest[0] if rest else "/tmp/plova-mutants"))
    bugs = [b for b in BUGS if only in b.file or only in b.change or only in b.text]
    scratch.copy()
    # The tree without bugs must pass every test named, else a failure says nothing.
    every = Bug("", "", "", "|".join(b.ctest for b in bugs if b.ctest),
                tuple(sorted({t for b in bugs for t in b.pytest})))
    problem = scratch.build_all(every)
    failed = [] if problem else scratch.test(every, every=True)
    if problem or failed:
        print(problem or f"mutants: without any bug these fail already: {', '.join(failed)}")
        return 1
    caught = equivalent = 0
    for n, bug in enumerate(bugs, 1):
        start = time.monotonic()
        original = apply(scratch, bug)
        try:
            problem = scratch.build_all(bug)
            if problem:
                raise SystemExit(f"mutants: {bug.file}: the bug does not build:\n{problem}")
            failed = scratch.test(bug)
        finally:
            (scratch.src / bug.file).write_text(original)
        first = bug.text.strip().splitlines()[0][:60]
        if failed:
            verdict = f"caught by {failed[0]}"
        elif bug.equivalent:
            verdict = f"survived, argued equivalent: {bug.equivalent}"
        else:
            verdict = "SURVIVED"
        caught += bool(failed)
        equivalent += bool(not failed and bug.equivalent)
        print(f"{n:2d}. {bug.file}: '{first}': {verdict} ({time.monotonic() - start:.0f} s)",
              flush=True)
    survived = len(bugs) - caught - equivalent
    print(f"mutants: {caught} of {len(bugs)} caught, {equivalent} argued equivalent, "
          f"{survived} survived")
    return 0 if survived == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

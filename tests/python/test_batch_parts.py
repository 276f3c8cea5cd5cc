"""plova-batch's parts in this process, where the whole runs cannot tell them apart: what a
journal's record vouches for, the temporary names and their clean-up, a manifest's reading,
a worker's stop flags, the refusal of one output twice, --fsync, and the retries of a task
that raised."""

import functools
import os
import time
from pathlib import Path

import numpy as np
import pytest

import plova
from conftest import signal, write_wav

batch = pytest.importorskip("plova.batch")


def test_a_journal_record_vouches_for_an_output_only_as_that_run_left_it(tmp_path):
    """Every part of the record counts: the input's path, size and modification time, the key,
    plova's version, the output's size and modification time."""
    src = write_wav(tmp_path / "in.wav", signal(800, 1, np.int16, 1), 8000)
    dst = write_wav(tmp_path / "out.wav", signal(800, 1, np.int16, 2), 8000)
    si, so = os.stat(src), os.stat(dst)
    made = batch.Made(str(src), si.st_size, si.st_mtime_ns, 3, plova.__version__, so.st_size,
                      so.st_mtime_ns)
    assert batch.made_it(made, str(src), str(dst), 3)
    for field, value in made._asdict().items():
        other = value + 1 if isinstance(value, int) else value + "x"
        assert not batch.made_it(made._replace(**{field: other}), str(src), str(dst), 3), field
    assert not batch.made_it(made, str(src), str(dst), 4)
    assert not batch.made_it(None, str(src), str(dst), 3)
    assert not batch.made_it(made, str(src), str(tmp_path / "missing.wav"), 3)


def test_temporary_names_are_hidden_unique_and_found_again_by_their_run(tmp_path):
    """In the output's folder, hidden, one per call, within the file system's name limit where
    the output's name is; the run's own are removed at its end, and those of other runs only
    once stale."""
    run, other = "0123456789abcdef", "fedcba9876543210"
    long_output = str(tmp_path / ("x" * 250 + ".wav"))
    jobs = [batch.Job("in.wav", long_output, 1, "line 2")]
    names = [batch.temporary_name(long_output, run) for _ in range(2)]
    assert names[0] != names[1]
    for name in names:
        assert os.path.dirname(name) == str(tmp_path)
        assert os.path.basename(name).startswith(".")
        assert len(os.path.basename(name)) <= 255
        Path(name).write_bytes(b"part")
    fresh = Path(batch.temporary_name(long_output, other))
    stale = Path(batch.temporary_name(long_output, other))
    for path in (fresh, stale):
        path.write_bytes(b"part")
    old = time.time() - 2 * batch.temporary._STALE_TEMPORARY_SECONDS
    os.utime(stale, (old, old))
    assert batch.remove_temporaries(jobs, run) == 3
    assert sorted(tmp_path.iterdir()) == [fresh]


def read_manifest(tmp_path, text, encoding="utf-8"):
    manifest = tmp_path / "m" / "jobs.csv"
    manifest.parent.mkdir(exist_ok=True)
    manifest.write_bytes(text.encode(encoding))
    return batch.jobs_from_manifest(str(manifest))


def test_a_manifest_reads_its_columns_by_name_and_its_paths_from_its_folder(tmp_path):
    """Columns in any order, case and spacing, others ignored, a byte order mark, blank lines;
    relative paths from the manifest's folder, absolute ones as they are; each job named by
    its line."""
    jobs = read_manifest(tmp_path, "\ufeff Key ,note, OUTPUT ,Input\n"
                                   "+3,first,out/x_up.wav, in/x.wav \n"
                                   ",,,\n"
                                   "\n"
                                   f"-4,,{tmp_path}/abs.wav,in/x.wav\n")
    folder = tmp_path / "m"
    assert jobs == [batch.Job(str(folder / "in/x.wav"), str(folder / "out/x_up.wav"), 3,
                              "line 2"),
                    batch.Job(str(folder / "in/x.wav"), str(tmp_path / "abs.wav"), -4,
                              "line 5")]


@pytest.mark.parametrize("text, words", [
    ("input,output\nin.wav,out.wav\n", ["line 1", "input, output and key"]),
    ("input,output,key,Input\nin.wav,out.wav,1,x\n", ["line 1", "once each"]),
    ("input,output,key\nin.wav,out.wav,1,2\n", ["line 2", "4 fields"]),
    ("input,output,key\n\nin.wav,,1\n", ["line 3", "no output"]),
    ("input,output,key\n ,out.wav,1\n", ["line 2", "no input"]),
    ("input,output,key\nin.wav,out.wav,x\n", ["line 2", "'x'"]),
    ("", ["is empty"]),
])
def test_a_manifest_row_that_does_not_parse_is_refused_with_its_line(tmp_path, text, words):
    with pytest.raises(batch.UsageError) as refused:
        read_manifest(tmp_path, text)
    for word in words:
        assert word in str(refused.value)


def test_the_same_output_through_a_link_to_its_folder_is_refused(tmp_path):
    for name in ("a.wav", "b.wav"):
        write_wav(tmp_path / name, signal(800, 1, np.int16, 1), 8000)
    (tmp_path / "out").mkdir()
    os.symlink(tmp_path / "out", tmp_path / "link")
    jobs = [batch.Job(str(tmp_path / "a.wav"), str(tmp_path / "out" / "x.wav"), 1, "line 2"),
            batch.Job(str(tmp_path / "b.wav"), str(tmp_path / "link" / "x.wav"), 2, "line 3")]
    with pytest.raises(batch.UsageError, match="two jobs write .*line 2.*line 3"):
        batch.check_jobs(jobs)
    batch.check_jobs(jobs[:1])


class FakeEvent:
    """A Dask Event as a worker's stop flag sees it, counting the looks (round trips)."""

    def __init__(self):
        self.up = False
        self.looks = 0

    def is_set(self):
        self.looks += 1
        return self.up


def test_a_worker_s_stop_flag_looks_seldom_and_stays_raised(monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(batch.worker.time, "monotonic", lambda: clock[0])
    event = FakeEvent()
    flag = batch.worker._StopFlag("plova-batch-stop-test")
    flag.event = event
    assert not flag.is_raised() and event.looks == 1
    event.up = True
    assert not flag.is_set() and event.looks == 1  # within the look's interval: not asked
    clock[0] += batch.worker._STOP_LOOK_SECONDS
    assert flag.is_raised() and event.looks == 2
    event.up = False  # once seen, it stays raised without asking again
    clock[0] += 10 * batch.worker._STOP_LOOK_SECONDS
    assert flag.is_set() and flag.is_raised() and event.looks == 2
    assert not batch.worker._StopFlag(None).is_raised()


def fsynced_files(monkeypatch):
    """Records the (device, inode) of every file that os.fsync is called on, then syncs it."""
    synced = []
    real = os.fsync

    def fsync(fd):
        st = os.fstat(fd)
        synced.append((st.st_dev, st.st_ino))
        real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return synced


def identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


@pytest.mark.parametrize("fsync", [True, False])
def test_fsync_syncs_each_output_its_folder_and_its_journal(tmp_path, monkeypatch, fsync):
    """With --fsync, before an output is recorded: its data (under its temporary name), then
    its folder (the rename) and the journal's new lines. Without, nothing is synced."""
    src = write_wav(tmp_path / "in.wav", signal(4000, 2, np.int16, 3), 8000)
    out = tmp_path / "out"
    job = batch.Job(str(src), str(out / "x.wav"), 5, "line 2")
    synced = fsynced_files(monkeypatch)
    settings = batch.worker._Settings("0" * 16, None, fsync, None)
    result = batch.worker._convert_job(job.input, job.output, job.key, None, settings)
    assert result.outcome == batch.CONVERTED
    temporary = identity(result.temporary)
    committed, problems = batch.commit([job], [(0, result)], fsync)
    assert problems == [] and committed[0][1].outcome == batch.CONVERTED
    expected = [temporary, identity(out), identity(out / batch.JOURNAL_NAME)]
    assert synced == (expected if fsync else [])
    assert identity(out / "x.wav") == temporary


def transient_fault(src, dst, key, counter, faults):
    """plova.shift_audio_file after `faults` calls that raise, as a worker's passing fault
    does (counted in the file `counter`)."""
    calls = int(Path(counter).read_text()) if Path(counter).exists() else 0
    Path(counter).write_text(str(calls + 1))
    if calls < faults:
        raise RuntimeError(f"passing fault {calls + 1}")
    return plova.shift_audio_file(src, dst, key, threads=1)


@pytest.fixture(scope="module")
def cluster():
    pytest.importorskip("distributed", reason="plova-batch needs Dask's distributed scheduler "
                                              "(Debian: python3-distributed)")
    with batch.local_cluster(2) as client:
        yield client


def test_a_task_that_raises_is_run_again_before_its_file_fails(cluster, tmp_path):
    """A task that raised runs again on the cluster (_TASK_RETRIES times), and its files then
    run alone (_SUSPECT_ATTEMPTS times, each with the same retries): a fault that passes
    within those tries leaves the output converted; one that stays fails the file, after
    exactly those tries."""
    tries = (1 + batch.run._TASK_RETRIES) * (1 + batch.run._SUSPECT_ATTEMPTS)
    src = write_wav(tmp_path / "in.wav", signal(3000, 2, np.int16, 4), 8000)
    for faults, outcome in ((tries - 1, batch.CONVERTED), (tries, batch.FAILED)):
        counter = tmp_path / f"calls{faults}"
        job = batch.Job(str(src), str(tmp_path / f"out{faults}.wav"), 2, "line 2")
        convert = functools.partial(transient_fault, counter=str(counter), faults=faults)
        run = batch.run_jobs([job], cluster, convert=convert)
        assert run.results[0].outcome == outcome, run.results[0]
        assert int(counter.read_text()) == min(faults + 1, tries)

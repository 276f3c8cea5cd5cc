"""plova-batch on a Dask cluster: the command line's bytes, every common format in its own
container, failures recorded while the others convert, resuming without converting again, a
worker killed mid-run, Ctrl-C and a reader that goes away, and the jobs it refuses before any
work. The tests that run jobs share one local cluster of two worker processes (its start costs
about a second)."""

import csv
import functools
import io
import os
import signal as signals
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest

import plova
from conftest import run_plova, signal, wav_bytes, write_long_wav, write_wav

batch = pytest.importorskip("plova.batch")
pytest.importorskip("distributed", reason="plova-batch needs Dask's distributed scheduler "
                                          "(Debian: python3-distributed)")

KEYS = (-2, 5)
# (bits, channels, sample rate) of the generated set, used in turn.
FORMATS = [(8, 1, 8000), (8, 2, 11025), (16, 1, 16000), (16, 2, 22050), (16, 2, 44100)]


@pytest.fixture(scope="module")
def cluster():
    """A client of a local cluster of two worker processes, as plova-batch starts it."""
    with batch.local_cluster(2) as client:
        yield client


def make_set(root, count=30):
    """`count` short WAV files of the FORMATS in a tree of folders (one named .WAV), and a file
    that is no WAV; gives their paths relative to root."""
    names = []
    for i in range(count):
        bits, channels, rate = FORMATS[i % len(FORMATS)]
        folder = ["", "a", "b/c"][i % 3]
        name = f"{folder}/take{i:02d}.{'WAV' if i == 7 else 'wav'}".lstrip("/")
        dtype = np.int16 if bits == 16 else np.uint8
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        write_wav(path, signal(rate // 10 + 37 * i, channels, dtype, seed=i), rate)
        names.append(name)
    (Path(root) / "a" / "notes.txt").write_text("not a job")
    return names


def make_hostile(root):
    """Inputs that plova refuses or cannot read, with the status each gets."""
    bad = Path(root) / "bad"
    bad.mkdir(parents=True)
    (bad / "text.wav").write_text("not a WAV file, though long enough to be read " * 9)
    write_wav(bad / "3ch.wav", np.zeros((300, 3), np.int16), 8000)
    (bad / "cut.wav").write_bytes(wav_bytes(np.zeros(100, np.int16), 8000)[:30])
    (bad / "dangling.wav").symlink_to(bad / "missing.wav")
    return {"bad/text.wav": 58, "bad/3ch.wav": 58, "bad/cut.wav": 1, "bad/dangling.wav": 1}


def output_of(out_dir, name, key):
    stem, extension = name.rsplit(".", 1)
    return Path(out_dir) / f"{stem}_{key:+d}.{extension.lower()}"


def read_results(path):
    with open(path, newline="", encoding="utf-8") as f:
        return {(row["input"], int(row["key"])): row for row in csv.DictReader(f)}


def temporaries(root):
    return sorted(p for p in Path(root).rglob("*") if p.name.endswith(".part"))


def assert_commands_bytes(plova_exe, src, out, names, tmp_path):
    for name in names:
        for key in KEYS:
            status, _ = run_plova(plova_exe, Path(src) / name, tmp_path / "cli.wav", key)
            assert status == 0
            assert output_of(out, name, key).read_bytes() == (tmp_path / "cli.wav").read_bytes(), \
                (name, key)


def test_a_folder_converts_as_the_command_records_failures_and_resumes(plova_exe, cluster,
                                                                       tmp_path, capsys):
    src, out, results = tmp_path / "in", tmp_path / "out", tmp_path / "results.csv"
    names = make_set(src)
    hostile = make_hostile(src)
    args = [str(src), str(out), "--keys", ",".join(map(str, KEYS)), "--scheduler",
            cluster.scheduler.address, "--results", str(results)]

    assert batch.main(args) == batch.EXIT_FAILED
    rows = read_results(results)
    assert len(rows) == (len(names) + len(hostile)) * len(KEYS)
    for name in names:
        for key in KEYS:
            row = rows[(str(src / name), key)]
            assert (row["output"], row["status"], row["message"]) == (
                str(output_of(out, name, key)), "0", "converted")
    assert_commands_bytes(plova_exe, src, out, names, tmp_path)
    for name, status in hostile.items():
        for key in KEYS:
            row = rows[(str(src / name), key)]
            assert row["status"] == str(status), name
            assert row["message"].startswith(plova._plova.status_message(status)), name
            assert not output_of(out, name, key).exists()
    assert not temporaries(out)
    printed = capsys.readouterr().out
    assert f"{len(names) * len(KEYS)} converted, 0 kept" in printed
    assert f"failed, status 58 (not a WAV file plova can read): {2 * len(KEYS)}" in printed
    assert str(src / "bad" / "cut.wav") in printed
    assert "3ch.wav' has 3 channels" in rows[(str(src / "bad" / "3ch.wav"), KEYS[0])]["message"]

    # Started again, it converts nothing: every output stays the very file it was.
    before = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.rglob("*.wav")}
    assert batch.main(args) == batch.EXIT_FAILED
    assert {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.rglob("*.wav")} == before
    rows = read_results(results)
    kept = [r for r in rows.values() if r["message"] == "kept: complete already"]
    assert len(kept) == len(names) * len(KEYS)
    assert f"0 converted, {len(names) * len(KEYS)} kept" in capsys.readouterr().out

    # Outputs that are not complete are converted again, and only those: one cut short, one
    # with a header that matches fewer frames (as a stopped plova leaves it), one of the right
    # size in another format (its header says another sample rate).
    cut, short, other = (output_of(out, names[i], KEYS[0]) for i in (1, 2, 3))
    cut.write_bytes(cut.read_bytes()[:-1])
    data = short.read_bytes()
    kept_bytes = (len(data) - 44) // 2 // 4 * 4
    short.write_bytes(data[:4] + (36 + kept_bytes).to_bytes(4, "little") + data[8:40]
                      + kept_bytes.to_bytes(4, "little") + data[44:44 + kept_bytes])
    data = other.read_bytes()
    other.write_bytes(data[:24] + (12345).to_bytes(4, "little") + data[28:])
    assert batch.main(args) == batch.EXIT_FAILED
    rows = read_results(results)
    again = {row["output"] for row in rows.values() if row["message"] == "converted"}
    assert again == {str(cut), str(short), str(other)}
    assert_commands_bytes(plova_exe, src, out, names[1:4], tmp_path)


def test_resuming_keeps_only_what_the_journal_vouches_for(plova_exe, cluster, tmp_path):
    """An output is kept only where the journal of its folder says that this plova made it from
    the same input (path, size and modification time) at the same key, and it stands as that
    run left it; anything else converts again, though the header check alone would keep it:
    a changed key, a replaced input, a copy of the input that another program put there (a
    complete file of its format), another plova's record, no record."""
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    names = ["same", "key", "input", "copy", "version", "unrecorded"]
    for i, name in enumerate(names):
        write_wav(src / f"{name}.wav", signal(3000, 2, np.int16, i), 8000)
    keys = dict.fromkeys(names, 3)
    results = tmp_path / "results.csv"
    args = ["--manifest", str(tmp_path / "jobs.csv"), "--scheduler", cluster.scheduler.address,
            "--results", str(results)]

    def run():
        lines = "".join(f"in/{n}.wav,{'other' if n == 'unrecorded' else 'out'}/{n}.wav,{keys[n]}\n"
                        for n in names)
        (tmp_path / "jobs.csv").write_text("input,output,key\n" + lines)
        assert batch.main(args) == batch.EXIT_DONE
        return {Path(row["input"]).stem: row["message"] for row in read_results(results).values()}

    assert set(run().values()) == {"converted"}
    keys["key"] = 4
    write_wav(src / "input.wav", signal(3000, 2, np.int16, 99), 8000)  # the same size
    (out / "copy.wav").write_bytes((src / "copy.wav").read_bytes())
    journal = out / batch.JOURNAL_NAME
    rows = list(csv.reader(journal.read_text().splitlines()))
    plova_column = batch.JOURNAL_COLUMNS.index("plova")
    for row in rows:
        if row[0] == "version.wav":
            row[plova_column] = "0.0.1"
    journal.write_text("".join(",".join(row) + "\n" for row in rows))
    (tmp_path / "other" / batch.JOURNAL_NAME).unlink()

    assert run() == {n: "kept: complete already" if n == "same" else "converted" for n in names}
    for name in names:
        folder = tmp_path / ("other" if name == "unrecorded" else "out")
        status, _ = run_plova(plova_exe, src / f"{name}.wav", tmp_path / "cli.wav", keys[name])
        assert (folder / f"{name}.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes(), name


def convert_and_kill(src, dst, key, victim, marker, always=False):
    """plova.shift_audio_file, which kills its own worker process once it has written the
    victim's output under its temporary name: once (noting the temporary name in `marker`), or
    every time."""
    report = plova.shift_audio_file(src, dst, key, threads=1)
    if Path(src).name == victim and (always or not Path(marker).exists()):
        Path(marker).write_text(dst)
        os.kill(os.getpid(), signals.SIGKILL)
    return report


def test_a_worker_killed_mid_run_has_its_task_run_again(plova_exe, cluster, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    names = make_set(src, count=24)
    jobs = batch.jobs_from_folder(str(src), str(out), KEYS)
    marker = tmp_path / "killed"
    kill = functools.partial(convert_and_kill, victim=Path(names[3]).name, marker=str(marker))

    run = batch.run_jobs(jobs, cluster, convert=kill)
    assert marker.exists(), "the worker was not killed"
    assert {r.outcome for r in run.results} <= {batch.CONVERTED, batch.KEPT}
    assert not Path(marker.read_text()).exists()  # the killed conversion's temporary file
    assert not temporaries(out)
    assert_commands_bytes(plova_exe, src, out, names, tmp_path)


def test_a_file_that_kills_every_worker_fails_alone(cluster, tmp_path):
    """The scheduler gives up on a task whose workers keep dying (at once, here); its files
    then run one to a task, and only the one that kills fails."""
    src, out = tmp_path / "in", tmp_path / "out"
    names = make_set(src, count=10)
    jobs = batch.jobs_from_folder(str(src), str(out), KEYS[:1])
    victim = Path(names[2]).name
    kill = functools.partial(convert_and_kill, victim=victim, marker=str(tmp_path / "killed"),
                             always=True)

    def allowed_failures(n, dask_scheduler=None):
        old = dask_scheduler.allowed_failures
        dask_scheduler.allowed_failures = n
        return old

    old = cluster.run_on_scheduler(allowed_failures, 0)
    try:
        run = batch.run_jobs(jobs, cluster, files_per_task=len(jobs), convert=kill)
    finally:
        cluster.run_on_scheduler(allowed_failures, old)
    for job, result in zip(jobs, run.results):
        if Path(job.input).name == victim:
            assert (result.outcome, result.status) == (batch.FAILED, batch.STATUS_ERROR)
            assert "KilledWorker" in result.message
        else:
            assert result.outcome in (batch.CONVERTED, batch.KEPT), result
    assert not temporaries(out)


@pytest.mark.parametrize("flag", ["stop", "abandon"])
def test_a_task_stops_at_the_run_s_flags(cluster, tmp_path, flag):
    """Once the run's stop flag is up a task starts no file; once its abandon flag goes up, the
    conversion under way stops too (here one that would take seconds), and leaves nothing."""
    from distributed import Event

    src, out = tmp_path / "in", tmp_path / "out"
    make_set(src, count=3)
    write_long_wav(src / "0long.wav", signal(100_000, 1, np.uint8, 4), 8000, 40_000_000)
    jobs = [(i, j.input, j.output, 100)
            for i, j in enumerate(batch.jobs_from_folder(str(src), str(out), [100]))]
    names = [f"plova-batch-test-{flag}-{name}" for name in ("stop", "abandon")]
    settings = batch.worker._Settings("0" * 16, names[0], False, None, names[1])
    raised = Event(names[flag == "abandon"], client=cluster)
    if flag == "stop":
        raised.set()
    task = cluster.submit(batch.worker._convert_task, jobs, settings, pure=False)
    if flag == "abandon":
        wait_for(lambda: temporaries(out), None)  # the long file converts first
        raised.set()
    results, _ = task.result()
    assert [r.outcome for _, r in results] == [batch.STOPPED] * len(jobs)
    assert not out.exists() or not list(out.iterdir())


def test_a_manifest_with_relative_paths_and_a_results_file_as_manifest(cluster, tmp_path):
    (tmp_path / "in").mkdir()
    write_wav(tmp_path / "in" / "x.wav", signal(3000, 2, np.int16, 1), 8000)
    manifest = tmp_path / "jobs.csv"
    manifest.write_text("key,note,output,input\n"
                        "+3,first,out/x_up.wav,in/x.wav\n"
                        "\n"
                        "-4,,out/deeper/x_down.wav,in/x.wav\n")
    results = tmp_path / "results.csv"
    common = ["--scheduler", cluster.scheduler.address, "--results", str(results)]
    assert batch.main(["--manifest", str(manifest), "--fsync", *common]) == batch.EXIT_DONE
    for name, key in (("out/x_up.wav", 3), ("out/deeper/x_down.wav", -4)):
        plova.shift_file(tmp_path / "in" / "x.wav", tmp_path / "expected.wav", key)
        assert (tmp_path / name).read_bytes() == (tmp_path / "expected.wav").read_bytes()
    # The results file names the same jobs: run from it, nothing is left to do.
    (tmp_path / "first.csv").write_bytes(results.read_bytes())
    assert batch.main(["--manifest", str(tmp_path / "first.csv"), *common]) == batch.EXIT_DONE
    assert {r["message"] for r in read_results(results).values()} == {"kept: complete already"}

# (name under the input folder, soundfile's format and subtype, channels, sample rate): a
# LibriSpeech-like tree of 16 kHz mono FLAC, and a file of each other common format, with
# extensions in either case.
AUDIO_FORMATS = [
    ("19/198/19-198-0000.flac", "FLAC", "PCM_16", 1, 16000),
    ("19/198/19-198-0001.FLAC", "FLAC", "PCM_24", 1, 16000),
    ("26/495/26-495-0000.flac", "FLAC", "PCM_16", 1, 16000),
    ("music/pcm24.wav", "WAV", "PCM_24", 2, 22050),
    ("music/float.wav", "WAV", "FLOAT", 1, 16000),
    ("music/pcm16.wav", "WAV", "PCM_16", 2, 8000),
    ("music/a.aif", "AIFF", "PCM_16", 2, 11025),
    ("music/b.AIFF", "AIFF", "PCM_24", 1, 8000),
    ("lossy/v.ogg", "OGG", "VORBIS", 2, 16000),
    ("lossy/o.opus", "OGG", "OPUS", 1, 16000),
    ("lossy/m.MP3", "MP3", "MPEG_LAYER_III", 1, 16000),
]


class FormatRun(NamedTuple):
    src: Path
    out: Path
    runs: list  # the results of the first run and of the one started again, by (input, key)
    unwritable: dict  # name: why this libsndfile could not write it


@pytest.fixture(scope="module")
def format_run(cluster, tmp_path_factory):
    """A folder of every common format (and a transcript, and a FLAC file that holds a WAV)
    converted by plova-batch, then converted again."""
    soundfile = pytest.importorskip("soundfile", reason="formats other than WAV need soundfile "
                                                        "(Debian's python3-soundfile)")
    root = tmp_path_factory.mktemp("formats")
    src, out = root / "in", root / "out"
    unwritable = {}
    for i, (name, fmt, subtype, channels, rate) in enumerate(AUDIO_FORMATS):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        x = signal(rate // 4 + 101 * i, channels, np.int16, i) / 32768
        try:
            soundfile.write(src / name, x, rate, format=fmt, subtype=subtype)
        except (RuntimeError, TypeError, ValueError) as e:
            unwritable[name] = f"this libsndfile does not write {fmt} {subtype}: {e}"
    (src / "19" / "198" / "19-198.trans.txt").write_text("19-198-0000 A TRANSCRIPT")
    write_wav(src / "liar.flac", signal(800, 1, np.int16, 9), 8000)
    results = root / "results.csv"
    args = [str(src), str(out), "--keys", ",".join(map(str, KEYS)), "--scheduler",
            cluster.scheduler.address, "--results", str(results)]
    runs = []
    for _ in range(2):
        assert batch.main(args) == batch.EXIT_FAILED  # liar.flac
        runs.append(read_results(results))
    return FormatRun(src, out, runs, unwritable)


@pytest.mark.parametrize("name,fmt,subtype,channels,rate", AUDIO_FORMATS,
                         ids=[f[0].rsplit("/", 1)[-1] for f in AUDIO_FORMATS])
def test_every_common_format_keeps_its_format_and_resumes(plova_exe, format_run, tmp_path, name,
                                                          fmt, subtype, channels, rate):
    """Each output is named with its input's extension (in lower case) and keeps the input's
    container, subtype, rate, channels and length; its samples are those of
    plova.shift_audio_file (16-bit PCM WAV: the command line's bytes). Started again, the
    journal and what soundfile reads back keep every output."""
    import soundfile

    if name in format_run.unwritable:
        pytest.skip(format_run.unwritable[name])
    src = format_run.src / name
    for key in KEYS:
        out = output_of(format_run.out, name, key)
        assert [run[(str(src), key)]["message"] for run in format_run.runs] == [
            "converted", "kept: complete already"]
        made, got = soundfile.info(src), soundfile.info(out)
        assert (got.format, got.subtype, got.samplerate, got.channels, got.frames) == (
            fmt, subtype, rate, channels, made.frames)
        if subtype == "PCM_16" and fmt == "WAV":
            assert run_plova(plova_exe, src, tmp_path / "cli.wav", key)[0] == 0
            assert out.read_bytes() == (tmp_path / "cli.wav").read_bytes()
        else:
            expected = tmp_path / f"expected{out.suffix}"
            plova.shift_audio_file(src, expected, key)
            assert np.array_equal(soundfile.read(out)[0], soundfile.read(expected)[0])


def test_a_folder_of_formats_takes_audio_only_and_fails_a_file_its_name_belies(format_run):
    """A transcript beside the FLAC files is no input; a WAV file named .flac would give a WAV
    file under a .flac name, so it fails, with words, and leaves nothing."""
    first = format_run.runs[0]
    assert not [k for k in first if k[0].endswith(".txt")]
    for key in KEYS:
        row = first[(str(format_run.src / "liar.flac"), key)]
        assert row["status"] == batch.STATUS_ERROR, row
        assert row["message"].startswith("the input is a WAV file") and \
            "another format" in row["message"], row
        assert not output_of(format_run.out, "liar.flac", key).exists()
    assert not temporaries(format_run.out)


def test_the_second_guard_of_other_formats_is_what_soundfile_reads_back(tmp_path):
    """An output through soundfile is complete (kept where its journal vouches for it) only
    when it reads back in its input's container and subtype, at its rate, with its channels and
    frames."""
    soundfile = pytest.importorskip("soundfile", reason="formats other than WAV need soundfile "
                                                        "(Debian's python3-soundfile)")
    x = signal(4000, 1, np.int16, 5) / 32768

    def flac(name, samples=x, rate=16000, subtype="PCM_16"):
        soundfile.write(tmp_path / name, samples, rate, subtype=subtype)
        return tmp_path / name

    src = flac("in.flac")
    plova.shift_audio_file(src, tmp_path / "made.flac", 3)
    (tmp_path / "text.flac").write_text("not audio " * 50)
    cases = [
        ("its conversion", tmp_path / "made.flac", 0.25),
        ("another subtype", flac("pcm24.flac", subtype="PCM_24"), None),
        ("another rate", flac("rate.flac", rate=22050), None),
        ("two channels", flac("stereo.flac", np.repeat(x[:, None], 2, 1)), None),
        ("a frame fewer", flac("short.flac", x[:-1]), None),
        ("a WAV file of the same", write_wav(tmp_path / "same.wav", (x * 32768).astype(np.int16),
                                            16000), None),
        ("not audio", tmp_path / "text.flac", None),
        ("no file", tmp_path / "missing.flac", None),
        ("a folder", tmp_path, None),
    ]
    for what, dst, seconds in cases:
        assert batch.complete_output(str(src), str(dst)) == seconds, what


def test_which_files_of_a_folder_are_inputs(tmp_path):
    """Every file with an extension of the common formats, in any case; --pattern narrows that
    (by name, or by the path under IN_DIR where it holds a /); outputs that the journal of
    their folder lists are an earlier run's, left out with one line; outputs are named with the
    input's extension in lower case."""
    src = tmp_path / "in"
    names = ["a.wav", "b.WAV", "c.flac", "d.Ogg", "e.opus", "f.mp3", "g.aif", "h.AIFF",
             "notes.txt", ".a.wav.0123456789abcdef.0123456789ab.part", "s1/k.flac",
             "s2/k.flac", "s2/deep/k.flac", "up/a_+2.wav", "up/a_-2.wav", "up/mine.wav"]
    for name in names:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(b"")
    made = batch.Made(str(src / "a.wav"), 0, 0, 2, plova.__version__, 0, 0)
    batch.append_journal(str(src / "up"), [("a_+2.wav", made), ("a_-2.wav", made)], False)
    audio = [n for n in names if not n.endswith((".txt", ".part")) and not n.startswith("up/a")]
    cases = [
        ((), audio),
        (("*.FLAC",), ["c.flac", "s1/k.flac", "s2/k.flac", "s2/deep/k.flac"]),
        (("s2/*",), ["s2/k.flac", "s2/deep/k.flac"]),
        (("[ab].*", "*.mp3"), ["a.wav", "b.WAV", "f.mp3"]),
        (("*.txt",), []),
    ]
    for patterns, expected in cases:
        found = batch.find_inputs(str(src), str(tmp_path / "out"), patterns)
        assert sorted(os.path.relpath(p, src) for p, _ in found.inputs) == sorted(expected), \
            patterns
    assert batch.find_inputs(str(src), str(tmp_path / "out")).earlier_outputs == [
        str(src / "up" / "a_+2.wav"), str(src / "up" / "a_-2.wav")]

    args = batch.cli._argument_parser().parse_args(batch.cli._arguments(
        [str(src), str(tmp_path / "out"), "--keys", "-1", "--pattern", "*.AIFF", "--pattern",
         "up/*", "--results", str(tmp_path / "r.csv")]))
    jobs, notes = batch.plan(args)
    assert sorted(os.path.relpath(j.output, tmp_path / "out") for j in jobs) == [
        "h_-1.aiff", os.path.join("up", "mine_-1.wav")]
    assert len(notes) == 1 and "2 files" in notes[0] and "earlier run" in notes[0], notes


def refused_cases(tmp_path):
    """(what, arguments, words of the message) for jobs refused before any work."""
    src = tmp_path / "in"
    src.mkdir()
    write_wav(src / "a.wav", signal(800, 1, np.int16, 1), 8000)
    write_wav(src / "b.wav", signal(800, 1, np.int16, 2), 8000)
    os.link(src / "a.wav", src / "hard.wav")
    os.symlink(src / "b.wav", src / "soft.wav")

    def manifest(name, text):
        (tmp_path / name).write_text("input,output,key\n" + text)
        return ["--manifest", str(tmp_path / name)]

    return [
        ("the same output twice", manifest("dup.csv", "in/a.wav,out/x.wav,2\n"
                                                      "in/b.wav,out/y.wav,2\n"
                                                      "in/b.wav,out/./x.wav,3\n"),
         ["two jobs write", "line 2", "line 4"]),
        ("an output that is an input", manifest("self.csv", "in/a.wav,out/x.wav,2\n"
                                                            "in/b.wav,in/a.wav,2\n"),
         ["line 3", "is the input of line 2"]),
        ("an output that links to an input", manifest("soft.csv", "in/b.wav,out/x.wav,2\n"
                                                                  "in/a.wav,in/soft.wav,2\n"),
         ["line 3", "in/soft.wav", "under another name"]),
        ("an output that is a hard link of an input",
         manifest("hard.csv", "in/a.wav,out/x.wav,2\nin/b.wav,in/hard.wav,2\n"),
         ["in/hard.wav", "under another name"]),
        ("a row of two fields", manifest("short.csv", "in/a.wav,out/x.wav,2\n"
                                                      "in/b.wav,out/y.wav\n"),
         ["line 3", "2 fields"]),
        ("half a semitone", manifest("half.csv", "in/a.wav,out/x.wav,2.5\n"),
         ["line 2", "'2.5'", "whole number"]),
        ("a key beyond 32 bits", manifest("big.csv", "in/a.wav,out/x.wav,2147483648\n"),
         ["line 2", "must lie in"]),
        ("no output", manifest("none.csv", "in/a.wav, ,2\n"), ["line 2", "no output"]),
        ("a FLAC input into a .wav output", manifest("flac.csv", "in/a.wav,out/x.wav,2\n"
                                                                 "in/b.FLAC,out/y.WAV,2\n"),
         ["line 3", "y.WAV", "another format", "b.FLAC"]),
        ("--pattern with a manifest", [*manifest("pat.csv", "in/a.wav,out/x.wav,2\n"),
                                       "--pattern", "*.wav"], ["--pattern", "manifest"]),
        ("no header", ["--manifest", str(tmp_path / "plain.csv")],
         ["line 1", "input, output and key"]),
        ("the same key twice", [str(src), str(tmp_path / "out"), "--keys", "2,+2"],
         ["two jobs write", "a.wav"]),
        ("a key that is no number", [str(src), str(tmp_path / "out"), "--keys", "2,up"],
         ["--keys", "'up'"]),
        ("OUT_DIR that is IN_DIR", [str(src), str(src), "--keys", "-2"], ["another folder"]),
        ("no keys", [str(src), str(tmp_path / "out")], ["--keys"]),
        ("a folder and a manifest", [str(src), str(tmp_path / "out"), "--keys", "1",
                                     "--manifest", str(tmp_path / "dup.csv")], ["not both"]),
        ("--results that is an input under another name",
         [*manifest("res.csv", "in/a.wav,out/x.wav,2\n"), "--results", str(src / "hard.wav")],
         ["--results", "names the input", "a.wav of line 2"]),
        ("--results that is an output", [*manifest("out.csv", "in/a.wav,out/x.wav,2\n"),
                                         "--results", str(tmp_path / "out" / "x.wav")],
         ["--results", "names the output", "line 2"]),
        ("--results in a folder that does not exist",
         [str(src), str(tmp_path / "out"), "--keys", "1", "--results",
          str(tmp_path / "none" / "r.csv")], ["--results", "does not exist"]),
        ("--results that is a folder", [str(src), str(tmp_path / "out"), "--keys", "1",
                                        "--results", str(src)], ["--results", "is a folder"]),
        ("--results where no file can be made",
         [str(src), str(tmp_path / "out"), "--keys", "1", "--results",
          "/proc/plova-batch-results.csv"], ["cannot write the results file"]),
        ("no time to reach the scheduler", [str(src), str(tmp_path / "out"), "--keys", "1",
                                            "--connect-timeout", "0"], ["--connect-timeout"]),
    ]


def test_jobs_refused_before_any_work(tmp_path, capsys):
    cases = refused_cases(tmp_path)
    (tmp_path / "plain.csv").write_text("in/a.wav,out/x.wav,2\n")
    results = tmp_path / "results.csv"
    inputs = {p: p.read_bytes() for p in (tmp_path / "in").iterdir()}
    for what, args, words in cases:
        # No scheduler listens at this address: a refusal must come before any connection. A
        # case's own --results comes last, so it counts.
        status = batch.main(["--scheduler", "tcp://127.0.0.1:9", "--results", str(results),
                             *args])
        err = capsys.readouterr().err
        assert status == batch.EXIT_USAGE, what
        for word in words:
            assert word in err, (what, err)
        assert len(err.strip().splitlines()) == 1, (what, err)
        assert not (tmp_path / "out").exists() and not results.exists(), what
        assert {p: p.read_bytes() for p in (tmp_path / "in").iterdir()} == inputs, what
        assert not list(tmp_path.rglob("*.part")), what


def test_the_progress_bar_counts_what_became_of_the_jobs():
    """On a terminal the progress is tqdm's bar (here into a buffer)."""
    pytest.importorskip("tqdm", reason="the progress bar is tqdm's (Debian: python3-tqdm)")
    out = io.StringIO()
    progress = batch.Progress(3, out, bar=True)
    progress.add([batch.Result(batch.CONVERTED, 0, "converted"),
                  batch.Result(batch.FAILED, 58, "not a WAV file plova can read")])
    progress.note("stopping")
    progress.add([batch.Result(batch.KEPT, 0, "kept: complete already")])
    progress.close()
    text = out.getvalue()
    assert "3/3" in text and "1 failed" in text and "stopping" in text, text
    assert progress.text() == "3/3 jobs: 1 converted, 1 kept, 1 failed"


def wait_for(condition, process):
    """Waits until `condition()` holds while `process` (None: none) runs."""
    while not condition():
        assert process is None or process.poll() is None, process.communicate()
        time.sleep(0.01)  # a look every 10 ms


def listening_addresses(pid):
    import psutil

    root = psutil.Process(pid)
    addresses = set()
    for p in [root, *root.children(recursive=True)]:
        for c in p.connections(kind="inet"):
            if c.status == psutil.CONN_LISTEN:
                addresses.add(c.laddr.ip)
    return addresses


# The child takes the stop signals as a terminal's program does, even when started with them
# ignored (as background jobs are): Ctrl-C as KeyboardInterrupt, SIGTERM and SIGHUP at their
# default action; plova-batch catches them all.
BATCH_CHILD = ("import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
               "[signal.signal(s, signal.SIG_DFL) for s in (signal.SIGTERM, signal.SIGHUP)]; "
               "from plova.batch import main; sys.exit(main())")


def start_batch(args):
    return subprocess.Popen([sys.executable, "-c", BATCH_CHILD, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


@pytest.mark.parametrize("stop, times, grace, status", [
    (signals.SIGINT, 1, 0.5, batch.EXIT_INTERRUPTED),
    (signals.SIGTERM, 1, 0.5, -signals.SIGTERM),
    (signals.SIGHUP, 2, 60, -signals.SIGHUP),
], ids=["Ctrl-C", "SIGTERM", "SIGHUP twice"])
def test_a_stop_signal_leaves_complete_outputs_only(plova_exe, tmp_path, stop, times, grace,
                                                    status):
    """The command with a local cluster of its own, listening on loopback only. Its first file
    converts for seconds (40 million frames at +100), so the run is under way when the other
    worker's first output appears; the signal then goes to every process of the run, as from a
    terminal. SIGTERM and SIGHUP stop it as Ctrl-C does, and it then ends by that signal. After
    `grace` the conversion under way is abandoned; a second signal abandons it at once (here
    long before its grace ends). The results count every output on disk as converted."""
    if os.name != "posix":
        pytest.skip("sends signals to a process group, which only POSIX systems do")
    src, out = tmp_path / "in", tmp_path / "out"
    names = make_set(src, count=40)
    long_input = src / "0long.wav"
    frames = 40_000_000
    write_long_wav(long_input, signal(100_000, 1, np.uint8, 4), 8000, frames)
    results = tmp_path / "results.csv"
    child = start_batch([src, out, "--keys", "100", "--workers", "2", "--grace", grace,
                         "--results", results])
    try:
        wait_for(lambda: any(out.rglob("*_+100.wav")), child)
        addresses = listening_addresses(child.pid)
        os.killpg(child.pid, stop)
        printed = []
        if times == 2:
            while not printed or not printed[-1].startswith("stopping"):
                printed.append(child.stdout.readline())
                assert printed[-1], "no word of stopping"
            os.killpg(child.pid, stop)
        stdout, stderr = child.communicate(timeout=120)
        stdout = "".join(printed) + stdout
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signals.SIGKILL)
    assert addresses and addresses <= {"127.0.0.1"}, addresses
    assert child.returncode == status, (stdout, stderr)
    assert "stopping" in stdout and stderr == "", (stdout, stderr)
    assert not temporaries(out)
    rows = read_results(results)
    assert rows[(str(long_input), 100)]["message"] == plova._plova.status_message(3)
    done = [n for n in names if rows[(str(src / n), 100)]["message"] == "converted"]
    assert done, "nothing was converted before the signal"
    assert f"{len(done)} converted" in stdout
    for name in names:
        row = rows[(str(src / name), 100)]
        assert row["message"] in ("converted", plova._plova.status_message(3))
        assert output_of(out, name, 100).exists() == (name in done)
    for name in done:
        status, _ = run_plova(plova_exe, src / name, tmp_path / "cli.wav", 100)
        assert output_of(out, name, 100).read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_a_stop_while_the_cluster_starts_runs_nothing_and_says_so(tmp_path):
    """Ctrl-C while the local cluster starts (as its first processes come up) breaks into none
    of Dask's work: the cluster starts and closes, no job runs, each is recorded as stopped,
    and nothing prints a traceback."""
    if os.name != "posix":
        pytest.skip("sends SIGINT to a process group, which only POSIX systems do")
    import psutil

    src, out = tmp_path / "in", tmp_path / "out"
    make_set(src, count=3)
    results = tmp_path / "results.csv"
    child = start_batch([src, out, "--keys", "1", "--workers", "2", "--results", results])
    try:
        wait_for(lambda: psutil.Process(child.pid).children(), child)
        os.killpg(child.pid, signals.SIGINT)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signals.SIGKILL)
    assert child.returncode == batch.EXIT_INTERRUPTED and stderr == "", (stdout, stderr)
    assert "3 jobs: 0 converted, 0 kept (complete already), 0 failed, 3 stopped" in stdout
    assert {row["status"] for row in read_results(results).values()} == {"3"}
    assert not out.exists() or not list(out.rglob("*.wav"))


@pytest.mark.parametrize("server, reason", [
    ("nothing", "nothing accepts a connection there"),
    ("a silent server", "what answers there does not speak as a Dask scheduler"),
    ("an HTTP server", "what answers there does not speak as a Dask scheduler")])
def test_an_unreachable_scheduler_fails_in_one_line(tmp_path, server, reason):
    """Where nothing listens, or what listens says nothing or speaks another protocol, the
    command gives up after --connect-timeout with one line that says which, and exit status
    2."""
    import http.server
    import socket
    import threading

    (tmp_path / "in").mkdir()
    write_wav(tmp_path / "in" / "a.wav", signal(800, 1, np.int16, 1), 8000)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if server == "nothing":
        listener.close()
    elif server == "a silent server":
        listener.listen()
    else:
        listener.close()
        http_server = http.server.HTTPServer(("127.0.0.1", port), http.server.BaseHTTPRequestHandler)
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
    try:
        done = subprocess.run([sys.executable, "-m", "plova.batch", str(tmp_path / "in"),
                               str(tmp_path / "out"), "--keys", "1", "--scheduler",
                               f"tcp://127.0.0.1:{port}", "--connect-timeout", "1",
                               "--results", str(tmp_path / "r.csv")],
                              capture_output=True, text=True, timeout=60)
    finally:
        if server == "an HTTP server":
            http_server.shutdown()
            http_server.server_close()
        else:
            listener.close()
    assert done.returncode == batch.EXIT_USAGE and done.stdout == "", done
    assert done.stderr == (f"plova-batch: cannot reach the scheduler at tcp://127.0.0.1:{port} "
                           f"within 1 s: {reason} (--connect-timeout to wait longer)\n"), \
        done.stderr


def test_the_summary_counts_files_per_second_in_the_time_it_prints():
    """600 files converted in a command of 9.2 s whose jobs ran 8.1 s of it: 65 files per
    second, each figure beside the time it is counted in."""
    jobs = [batch.Job("in.wav", f"out{i}.wav", 1, "in.wav") for i in range(600)]
    run = batch.BatchRun([batch.Result(batch.CONVERTED, 0, "converted", 0.02, 6.0)] * 600, 8.1,
                         12.0, 2, False, "")
    line = batch.summary(jobs, run, 9.2)[-1]
    assert "1 hours of audio converted in 9.2 s, 65 files per second" in line, line
    assert "busy 74 % of the 8.1 s that the jobs ran" in line, line


def test_a_reader_that_goes_away_stops_the_run_quietly(cluster, tmp_path):
    """plova-batch | head: once no one reads its output, the run stops as on SIGPIPE, with no
    traceback: the results file is out, no temporary file is left, and the command ends by
    SIGPIPE, as a careful Unix tool does."""
    if not hasattr(signals, "SIGPIPE"):
        pytest.skip("this system has no SIGPIPE")
    src, out, results = tmp_path / "in", tmp_path / "out", tmp_path / "results.csv"
    make_set(src, count=12)
    child = start_batch([src, out, "--keys", "1", "--scheduler", cluster.scheduler.address,
                         "--results", results])
    child.stdout.close()  # before the command's first line
    try:
        stderr = child.communicate(timeout=120)[1]
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signals.SIGKILL)
    assert child.returncode == -signals.SIGPIPE and stderr == "", (child.returncode, stderr)
    rows = read_results(results)
    assert len(rows) == 12
    assert {row["message"] for row in rows.values()} <= {
        "converted", plova._plova.status_message(3)}
    assert not temporaries(out)


def test_a_cluster_started_as_the_docs_say_converts_flac_and_keeps_quiet(tmp_path):
    """A scheduler and a worker started with Dask's own commands, quiet as docs/batch.md starts
    them (no dashboard, warnings only): they print nothing, not the dashboard's port nor a
    package to install, and plova-batch converts a LibriSpeech-like tree of FLAC files on
    them."""
    soundfile = pytest.importorskip("soundfile", reason="FLAC needs soundfile (Debian's "
                                                        "python3-soundfile)")
    import socket

    src, out = tmp_path / "LibriSpeech" / "dev-clean", tmp_path / "up"
    for speaker in ("84", "174"):
        for n in range(2):
            name = src / speaker / "121123" / f"{speaker}-121123-{n:04d}.flac"
            name.parent.mkdir(parents=True, exist_ok=True)
            soundfile.write(name, signal(4000 + n, 1, np.int16, n) / 32768, 16000)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    quiet = {**os.environ, "DASK_LOGGING__DISTRIBUTED": "warning"}
    commands = [[sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                 "--port", str(port), "--no-dashboard"],
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers",
                 "1", "--nthreads", "1", "--no-dashboard"]]
    started = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=quiet, cwd=tmp_path, start_new_session=True)
               for c in commands]
    try:
        done = subprocess.run([sys.executable, "-m", "plova.batch", str(src), str(out), "--keys",
                               "-3", "--scheduler", address, "--connect-timeout", "30",
                               "--results", str(tmp_path / "r.csv")],
                              capture_output=True, text=True, timeout=120)
    finally:
        for process in started:  # what they say at their end is not in question
            os.killpg(process.pid, signals.SIGKILL)
        said = [process.communicate(timeout=60)[0] for process in started]
    assert done.returncode == batch.EXIT_DONE and done.stderr == "", done
    assert "4 jobs: 4 converted" in done.stdout
    for line in "".join(said).splitlines():
        assert "dashboard" not in line.lower() and "install" not in line, said
    for name in src.rglob("*.flac"):
        info = soundfile.info(out / name.relative_to(src).with_name(f"{name.stem}_-3.flac"))
        assert (info.format, info.subtype, info.samplerate, info.channels) == (
            "FLAC", "PCM_16", 16000, 1)

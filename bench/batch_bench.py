"""plova-batch on many short files: one worker against two, against a shell loop over the
command line on two cores (xargs -P 2), and what the scheduler takes of the run. Prints the
"Many files" section of the benchmark report (bench/batch_bench.sh runs it).

    batch_bench.py --plova PLOVA --input IN60.wav --work DIR [--clips N] [--seconds S] [--rounds R]

The clips are cut from the example music at random places and written as WAV files into DIR,
in folders of 100; every run writes a new tree of outputs, removed (and synced) before the
next run. Rounds alternate the ways, and each way's fastest round counts (the run that the
other work on this shared machine disturbed least).
"""

import argparse
import os
import shutil
import subprocess
import sys
import textwrap
import time
import wave

import numpy as np

KEY = 3
FOLDER_FILES = 100


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def make_clips(args):
    """The clips, cut from the input: DIR/in/NN/clipNNNNN.wav. Gives their paths."""
    with wave.open(args.input, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        frames = np.frombuffer(w.readframes(w.getnframes()), np.uint8)
    frame_bytes = channels * width
    clip_frames = int(args.seconds * rate)
    total = len(frames) // frame_bytes
    starts = np.random.default_rng(1).integers(0, total - clip_frames, args.clips)
    paths = []
    for i, start in enumerate(starts):
        path = os.path.join(args.work, "in", f"{i // FOLDER_FILES:02d}", f"clip{i:05d}.wav")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(width)
            w.setframerate(rate)
            w.writeframes(frames[start * frame_bytes:(start + clip_frames) * frame_bytes])
        paths.append(path)
    return paths, rate, channels, width


def fresh_output(args):
    out = os.path.join(args.work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    return out


def run_plain(args, batch):
    """The batch's own work on each file, in a plain loop in this process: no scheduler. Each
    group of files as large as the largest task is put in place and recorded in the journal
    together, as the driver does with a task's results."""
    out = fresh_output(args)
    jobs = batch.jobs_from_folder(os.path.join(args.work, "in"), out, [KEY])
    settings = batch.worker._Settings("0" * 16, None, False, None)
    start = time.perf_counter()
    for first in range(0, len(jobs), batch.run._MAX_FILES_PER_TASK):
        group = range(first, min(first + batch.run._MAX_FILES_PER_TASK, len(jobs)))
        results = [(i, batch.worker._convert_job(jobs[i].input, jobs[i].output, jobs[i].key,
                                                 None, settings)) for i in group]
        committed, problems = batch.commit(jobs, results, False)
        assert not problems and all(r.outcome == batch.CONVERTED for _, r in committed)
    return {"run": time.perf_counter() - start}


def run_api(args, batch, workers):
    """plova-batch's phases through its functions: the local cluster's start, the run of the
    jobs (with the seconds its tasks took on the workers) and the close."""
    out = fresh_output(args)
    jobs = batch.jobs_from_folder(os.path.join(args.work, "in"), out, [KEY])
    t0 = time.perf_counter()
    with batch.local_cluster(workers) as client:
        t1, cpu = time.perf_counter(), time.process_time()
        run = batch.run_jobs(jobs, client)
        t2, cpu = time.perf_counter(), time.process_time() - cpu
    t3 = time.perf_counter()
    assert all(r.outcome == batch.CONVERTED for r in run.results)
    return {"start": t1 - t0, "run": run.seconds, "tasks": run.task_seconds, "close": t3 - t2,
            "workers": run.workers, "driver_cpu": cpu}


def run_command(args, command):
    out = fresh_output(args)
    os.makedirs(out)
    start = time.perf_counter()
    subprocess.run(command(out), check=True, stdout=subprocess.DEVNULL, cwd=args.work,
                   shell=isinstance(command(out), str))
    return {"wall": time.perf_counter() - start}


def same_bytes(args, paths):
    """A sample of the outputs of the last run against the command line's."""
    out = os.path.join(args.work, "out")
    probe = os.path.join(args.work, "cli.wav")
    for path in paths[:: max(1, len(paths) // 25)]:
        relative = os.path.relpath(path, os.path.join(args.work, "in"))
        output = os.path.join(out, relative[: -len(".wav")] + f"_+{KEY}.wav")
        subprocess.run([args.plova, path, probe, str(KEY)], check=True,
                       stdout=subprocess.DEVNULL)
        if open(probe, "rb").read() != open(output, "rb").read():
            return f"DIFFERENT ({relative})"
    return "identical"


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plova", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--clips", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    load_before = load_average()
    from plova import batch

    paths, rate, channels, width = make_clips(args)
    # The shell loop: one plova process per file, two at a time, into the same tree.
    jobs_file = os.path.join(args.work, "jobs.txt")
    with open(jobs_file, "w") as f:
        for path in paths:
            relative = os.path.relpath(path, os.path.join(args.work, "in"))
            f.write(f"{path} out/{relative[: -len('.wav')]}_+{KEY}.wav {KEY}\n")
    folders = sorted({os.path.dirname(os.path.relpath(p, os.path.join(args.work, "in")))
                      for p in paths})
    xargs = (f"mkdir -p {' '.join('out/' + d for d in folders)} && "
             f"xargs -P 2 -n 3 {args.plova} < {jobs_file}")
    command = [sys.executable, "-m", "plova.batch", os.path.join(args.work, "in")]

    def batch_command(workers):
        return lambda out: [*command, out, "--keys", str(KEY), "--workers", str(workers),
                            "--results", os.path.join(args.work, "results.csv")]

    ways = {
        "plain": lambda: run_plain(args, batch),
        "api1": lambda: run_api(args, batch, 1),
        "api2": lambda: run_api(args, batch, 2),
        "cmd1": lambda: run_command(args, batch_command(1)),
        "cmd2": lambda: run_command(args, batch_command(2)),
        "xargs": lambda: run_command(args, lambda out: xargs),
    }
    best = {}
    for _ in range(args.rounds):
        for name, way in ways.items():
            result = way()
            key = "run" if "run" in result else "wall"
            if name not in best or result[key] < best[name][key]:
                best[name] = result
    same = same_bytes(args, paths)
    n = len(paths)
    plain, one, two = best["plain"], best["api1"], best["api2"]
    idle = 1 - two["tasks"] / (two["workers"] * two["run"])
    over_plain = (one["run"] - plain["run"]) / one["run"]
    scaling = one["run"] / two["run"]
    whole = best["xargs"]["wall"] / best["cmd2"]["wall"]

    intro = (
        f"{n:,} clips of {args.seconds:g} s cut from the example music ({rate} Hz, "
        f"{8 * width}-bit, {'stereo' if channels == 2 else 'mono'}), in folders of "
        f"{FOLDER_FILES}, each converted at +{KEY} into a new tree of outputs on the disk; the "
        f"fastest of {args.rounds} alternating rounds (load average before: {load_before}, "
        f"after: {load_average()}). The batch phase runs from the first task submitted to the "
        f"last result; the whole command adds Python's start, the local cluster's start and "
        f"close. The plain loop is the batch's own work on each file (the header check, the "
        f"conversion by plova.shift_file into a temporary file, the rename and the journal's "
        f"line) in one process, without Dask."
    )
    lines = [
        "## Many files (plova-batch)",
        "",
        textwrap.fill(intro, 95),
        "",
        "| how | batch phase (s) | files per second | whole command (s) | files per second |",
        "|---|---:|---:|---:|---:|",
        f"| plain loop, one process | {plain['run']:.2f} | {n / plain['run']:.0f} | - | - |",
        f"| plova-batch, 1 worker | {one['run']:.2f} | {n / one['run']:.0f} | "
        f"{best['cmd1']['wall']:.2f} | {n / best['cmd1']['wall']:.0f} |",
        f"| plova-batch, 2 workers | {two['run']:.2f} | {n / two['run']:.0f} | "
        f"{best['cmd2']['wall']:.2f} | {n / best['cmd2']['wall']:.0f} |",
        f"| `xargs -P 2` over `plova` | - | - | {best['xargs']['wall']:.2f} | "
        f"{n / best['xargs']['wall']:.0f} |",
        "",
        textwrap.fill(
            f"The local cluster started in {one['start']:.2f} s with one worker and "
            f"{two['start']:.2f} s with two, and closed in {one['close']:.2f} s and "
            f"{two['close']:.2f} s. In the batch phase on two workers the workers spent "
            f"{two['tasks']:.2f} s in their tasks, and the driver (the scheduler, the client "
            f"and the results; this process) used {two['driver_cpu']:.2f} s of CPU time, "
            f"{100 * two['driver_cpu'] / two['run']:.0f} % of a core, on the same two cores.",
            95),
        "",
        f"- plova-batch on 2 workers / on 1, files per second in the batch phase: "
        f"{scaling:.2f} (target at least 1.8) {verdict(scaling >= 1.8)}",
        f"- plova-batch on 2 workers / `xargs -P 2` over the command line, files per second of "
        f"the whole command: {whole:.2f} (target at least 1) {verdict(whole >= 1)}",
        f"- the scheduler's share of the batch phase on 2 workers (the time the workers spent "
        f"outside their tasks): {100 * idle:.1f} % (target under 5 %) {verdict(idle < 0.05)}; "
        f"on 1 worker, the batch phase against the plain loop: {100 * over_plain:+.1f} %",
        f"- a sample of {len(paths[:: max(1, n // 25)])} outputs against the command line's: "
        f"{same}",
    ]
    print("\n".join(lines))


if __name__ == "__main__":
    main()

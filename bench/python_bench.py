"""plova from Python: plova.shift against the C++ conversion it calls and against torchaudio's
pitch_shift, a batch of clips on all cores against one, and the bytes against the command's.
Prints the "Python" section of the benchmark report (bench/python_bench.sh runs it).

    python_bench.py --plova PLOVA --memory-bench MEMORY_BENCH --input IN60.wav [--runs N]

Every measurement of time and memory runs in a child process of its own (this script with
--child), so that each peak RSS is that conversion's alone: the peak, and what the conversion
added to what the process held after its imports and its input.
"""

import argparse
import importlib.util
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
import wave

import numpy as np

SHIFTS = (7, 12)  # torchaudio at shifts whose resampling ratio has no common factor needs tens of GB
ROUNDS = 5  # processes of each plova timing, alternating
BATCH_CLIPS = 2000
BATCH_SECONDS = 1.0
BATCH_SHIFTS = (-4, 4)  # each clip its own shift in this range, as augmentation draws them


def read_wav(path):
    """The frames of a 16-bit WAV file as an int16 array (frames, channels), and its rate."""
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        return data.reshape(-1, w.getnchannels()), w.getframerate()


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(args):
    """One measurement, printed as JSON: CPU seconds, the peak RSS before the conversion (after
    imports and input) and after it."""
    if args.child == "torchaudio":
        import torch
        import torchaudio.functional

        torch.set_num_threads(1)
    import plova

    samples, rate = read_wav(args.input)
    if args.child == "torchaudio":
        waveform = torch.from_numpy(np.ascontiguousarray(plova.to_float(samples).T))
        before = peak_mib()
        start = time.process_time()
        torchaudio.functional.pitch_shift(waveform, rate, args.key)
        seconds = [time.process_time() - start]
        versions = f"torchaudio {torchaudio.__version__} (torch {torch.__version__})"
    elif args.child in ("plova", "plova-out"):
        out = np.empty_like(samples) if args.child == "plova-out" else None
        before = peak_mib()
        seconds = []
        for _ in range(args.runs):
            start = time.process_time()
            plova.shift(samples, args.key, sample_rate=rate, out=out)
            seconds.append(time.process_time() - start)
        versions = ""
    else:  # batch: one-second clips from the input, each with its own shift, wall time
        rng = np.random.default_rng(1)
        frames = int(BATCH_SECONDS * rate)
        starts = rng.integers(0, len(samples) - frames, BATCH_CLIPS)
        clips = [samples[s : s + frames].copy() for s in starts]
        keys = rng.integers(BATCH_SHIFTS[0], BATCH_SHIFTS[1] + 1, BATCH_CLIPS).tolist()
        before = peak_mib()
        seconds, cpu = [], []
        results = []
        for threads in (1, None):
            start, start_cpu = time.perf_counter(), time.process_time()
            results.append(plova.shift_batch(clips, keys, sample_rate=rate, threads=threads))
            seconds.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
        alone = [plova.shift(c, k, sample_rate=rate) for c, k in zip(clips, keys)]
        same = all(np.array_equal(a, b) and np.array_equal(a, c)
                   for a, b, c in zip(alone, *results))
        print(json.dumps({"seconds": seconds, "cpu": cpu, "before": before, "peak": peak_mib(),
                          "same": same, "cores": len(os.sched_getaffinity(0))}))
        return
    print(json.dumps({"seconds": min(seconds), "before": before, "peak": peak_mib(),
                      "versions": versions}))


def measure(args, kind, key=0):
    command = [sys.executable, __file__, "--child", kind, "--input", args.input, "--key",
               str(key), "--runs", str(args.runs)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def fastest(best, result):
    return result if best is None or result["seconds"] < best["seconds"] else best


def memory_bench(args, key, *mode):
    done = subprocess.run([args.memory_bench, args.input, str(key), str(args.runs), *mode],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def same_bytes_as_the_command(args):
    """plova.shift against the command's data chunk, and shift_file against its file."""
    import plova

    samples, rate = read_wav(args.input)
    with tempfile.TemporaryDirectory() as work:
        for key in (7, 12, -5):
            cli = os.path.join(work, "cli.wav")
            py = os.path.join(work, "py.wav")
            subprocess.run([args.plova, args.input, cli, str(key)], check=True,
                           capture_output=True)
            expected = open(cli, "rb").read()
            plova.shift_file(args.input, py, key)
            if (plova.shift(samples, key, sample_rate=rate).tobytes() != expected[44:]
                    or open(py, "rb").read() != expected):
                return f"DIFFERENT (key shift {key})"
    return "identical"


def verdict(ok):
    return "met" if ok else "MISSED"


def report(args):
    # Whether torchaudio is there, without importing it: a child process starts with the peak
    # RSS of its parent.
    peer = importlib.util.find_spec("torchaudio") is not None
    import plova

    rows, targets = [], []
    for key in SHIFTS:
        # Alternating rounds of processes: a process that a busy machine slows throughout
        # counts no more than one round.
        cpp, py, py_out = float("inf"), None, None
        for _ in range(ROUNDS):
            cpp = min(cpp, memory_bench(args, key, "reuse"))
            py = fastest(py, measure(args, "plova", key))
            py_out = fastest(py_out, measure(args, "plova-out", key))
        rows.append((f"C++ shift_pitch_memory +{key}", cpp, None, None))
        rows.append((f"plova.shift +{key}", py["seconds"], py["peak"], py["peak"] - py["before"]))
        rows.append((f"plova.shift +{key}, out= the same array each run", py_out["seconds"],
                     py_out["peak"], py_out["peak"] - py_out["before"]))
        ratio = py["seconds"] / cpp
        ratio_out = py_out["seconds"] / cpp
        targets.append(f"- plova.shift / the C++ conversion it calls at +{key}: {ratio:.3f} in CPU "
                       f"time (target at most 1.1) {verdict(ratio <= 1.1)}; {ratio_out:.3f} with "
                       f"out=")
        if peer:
            ta = measure(args, "torchaudio", key)
            peer = f"{ta['versions']}, one thread (torch.set_num_threads(1))"
            rows.append((f"torchaudio pitch_shift +{key}", ta["seconds"], ta["peak"],
                         ta["peak"] - ta["before"]))
            factor = ta["seconds"] / py["seconds"]
            targets.append(f"- torchaudio / plova.shift at +{key}: {factor:.0f} times the CPU "
                           f"time (target at least 100) {verdict(factor >= 100)}; peak RSS "
                           f"{ta['peak']:.0f} MiB against {py['peak']:.0f} MiB")
    if not peer:
        targets.append("- torchaudio: not installed (`make bench-python` installs "
                       "python3-torchaudio), so not compared")
    batch = measure(args, "batch")
    one, all_cores = batch["seconds"]
    one_cpu, all_cpu = batch["cpu"]
    same = same_bytes_as_the_command(args)

    intro = (
        f"The package built by `make python` (plova {plova.__version__}, Python "
        f"{sys.version.split()[0]}, numpy {np.__version__}) on 60 s of the example music, "
        "44.1 kHz 16-bit stereo, one thread; CPU time (user and system, all threads of the "
        f"process), the fastest of {ROUNDS} alternating processes of {args.runs} runs each for "
        "plova (the run that the other work on this shared machine disturbed least), one run "
        "for torchaudio (the float "
        "input it needs, from plova.to_float). The C++ line is shift_pitch_memory into one "
        "buffer, called by a C++ program linked to the library that the module links "
        "(bench/memory); plova.shift makes a new array each run unless given out=. Each "
        "conversion runs in a process of its own; "
        "\"added\" is its peak RSS less the RSS after the imports and the input were loaded "
        f"(load average before: {args.load}, after: {load_average()}). "
        + (f"Peer: {peer}." if peer else "")
    )
    batch_intro = (
        f"A batch of {BATCH_CLIPS:,} one-second clips cut from the same music, each with its own "
        f"shift from {BATCH_SHIFTS[0]} to +{BATCH_SHIFTS[1]}, through plova.shift_batch: the wall "
        "time, and the CPU time of all the process's threads, which a second thread can only "
        "spread over more cores where they are free (see the load average above)."
    )
    lines = [
        "## Python",
        "",
        textwrap.fill(intro, 95),
        "",
        "| conversion | CPU time (s) | peak RSS (MiB) | added by the conversion (MiB) |",
        "|---|---:|---:|---:|",
    ]
    for name, seconds, peak, added in rows:
        mem = f"{peak:.1f} | {added:.1f}" if peak is not None else "- | -"
        lines.append(f"| {name} | {seconds:.4f} | {mem} |")
    lines += [
        "",
        textwrap.fill(batch_intro, 95),
        "",
        "| threads | wall time (s) | CPU time (s) | clips per second |",
        "|---|---:|---:|---:|",
        f"| 1 | {one:.3f} | {one_cpu:.3f} | {BATCH_CLIPS / one:.0f} |",
        f"| all ({batch['cores']} cores) | {all_cores:.3f} | {all_cpu:.3f} | "
        f"{BATCH_CLIPS / all_cores:.0f} |",
        "",
        *targets,
        f"- a batch on all {batch['cores']} cores / on one: {one / all_cores:.2f} times the clips "
        f"per second; its {BATCH_CLIPS:,} clips as one by one: "
        f"{'identical' if batch['same'] else 'DIFFERENT'}",
        f"- plova.shift against the data chunk of `plova`, and plova.shift_file against its "
        f"file, 60 s at +7, +12 and -5: {same}",
    ]
    print("\n".join(lines))


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plova")
    parser.add_argument("--memory-bench")
    parser.add_argument("--input", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--child")
    parser.add_argument("--key", type=int, default=0)
    args = parser.parse_args()
    if args.child:
        child(args)
    else:
        args.load = load_average()
        report(args)


if __name__ == "__main__":
    main()

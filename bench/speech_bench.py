"""plova in a training loop: 200 speech clips at 16 kHz shifted by random keys from -4 to +4
with plova.torch.PitchShift, against torchaudio's pitch_shift on the same clips and keys, and
float tensors in and out against int16 ones. Prints the "Python: speech augmentation" section
of the benchmark report (bench/python_bench.sh runs it).

    speech_bench.py --work FOLDER [--clips 200] [--rounds 5]

The clips are spoken by espeak-ng (22,050 Hz) and resampled to 16 kHz 16-bit mono by ffmpeg,
into FOLDER. Every measurement runs in a child process of its own (this script with --child),
so that each peak RSS is that loop's alone.
"""

import argparse
import glob
import importlib.util
import json
import os
import resource
import subprocess
import sys
import textwrap
import time

import numpy as np

RATE = 16000
KEYS = (-4, 4)
SEED = 0
WORDS = ("the quick brown fox jumps over a lazy dog while seven bright stars shine above "
         "quiet hills and rivers carry old songs to distant towns where people listen and "
         "learn new words every day").split()


def make_clips(work, count):
    """Speaks `count` sentences of 4 to 16 words into 16 kHz WAV files in `work` (kept when
    they are there already)."""
    os.makedirs(work, exist_ok=True)
    rng = np.random.default_rng(SEED)
    for i in range(count):
        path = os.path.join(work, f"clip{i:03d}.wav")
        words = rng.choice(WORDS, rng.integers(4, 17))
        if os.path.exists(path):
            continue
        speech = subprocess.run(["espeak-ng", "--stdout", " ".join(words)], check=True,
                                capture_output=True).stdout
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "wav", "-i", "-", "-ar",
                        str(RATE), "-ac", "1", "-c:a", "pcm_s16le", path], input=speech,
                       check=True)


def load(work):
    import soundfile

    return [soundfile.read(path, dtype="int16")[0] for path in
            sorted(glob.glob(os.path.join(work, "clip*.wav")))]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(args):
    """One loop, printed as JSON: CPU seconds, peak RSS before the loop and after it, and the
    keys (and for plova a digest of the outputs as int16)."""
    import torch

    torch.set_num_threads(1)
    clips = load(args.work)
    if args.child == "torchaudio":
        import torchaudio.functional

        keys = json.loads(args.keys)
        picks = json.loads(args.picks)
        tensors = [torch.from_numpy(clips[i].astype(np.float32) / 32768)[None] for i in picks]
        before = peak_mib()
        seconds = []
        for tensor, i in zip(tensors, picks):
            start = time.process_time()
            torchaudio.functional.pitch_shift(tensor, RATE, keys[i])
            seconds.append(time.process_time() - start)
        print(json.dumps({"seconds": seconds, "before": before, "peak": peak_mib(),
                          "versions": f"torchaudio {torchaudio.__version__} (torch "
                                      f"{torch.__version__})"}))
        return
    import plova
    import plova.torch

    if args.child == "float":
        tensors = [torch.from_numpy(plova.to_float(c))[None] for c in clips]
    else:
        tensors = [torch.from_numpy(c)[None] for c in clips]
    def transform():
        return plova.torch.PitchShift(*KEYS, p=1.0, sample_rate=RATE, seed=SEED, threads=1)

    # Each output dropped once made, as a training step consumes it; the second epoch timed,
    # once the first has warmed the allocator and the caches, as in a run of many epochs.
    before = peak_mib()
    for _ in range(2):
        augment = transform()
        start = time.process_time()
        for t in tensors:  # one clip at a time, as a Dataset's items
            augment(t)
        seconds = time.process_time() - start
    peak = peak_mib()
    # Again, untimed, for the keys and a digest of the outputs as int16.
    augment = transform()
    keys, digest = [], 0
    for t in tensors:
        out = augment(t).numpy()
        keys += augment.last_semitones
        pcm = out if out.dtype == np.int16 else plova.to_int16(out)
        digest += int(np.abs(pcm.astype(np.int64)).sum())
    print(json.dumps({"seconds": seconds, "before": before, "peak": peak, "keys": keys,
                      "digest": digest}))


def measure(args, kind, **extra):
    command = [sys.executable, __file__, "--child", kind, "--work", args.work]
    for name, value in extra.items():
        command += [f"--{name}", json.dumps(value)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def report(args):
    make_clips(args.work, args.clips)
    clips = load(args.work)
    seconds_of_audio = sum(len(c) for c in clips) / RATE
    shortest, longest = min(len(c) for c in clips) / RATE, max(len(c) for c in clips) / RATE
    if importlib.util.find_spec("torch") is None:
        print("## Python: speech augmentation\n\nNot measured: torch is not installed "
              "(`make bench-python` installs python3-torchaudio, and torch with it).")
        return
    best = {"float": None, "int16": None}
    for _ in range(args.rounds):  # alternating processes, the fastest of each
        for kind in best:
            result = measure(args, kind)
            if best[kind] is None or result["seconds"] < best[kind]["seconds"]:
                best[kind] = result
    flt, pcm = best["float"], best["int16"]
    keys = flt["keys"]
    same = flt["keys"] == pcm["keys"] and flt["digest"] == pcm["digest"]

    peer = not args.skip_peer and importlib.util.find_spec("torchaudio") is not None
    rows = [
        ("plova.torch.PitchShift, float32 in and out", flt["seconds"], flt["peak"],
         flt["peak"] - flt["before"]),
        ("plova.torch.PitchShift, int16 in and out", pcm["seconds"], pcm["peak"],
         pcm["peak"] - pcm["before"]),
    ]
    ratio = flt["seconds"] / pcm["seconds"]
    targets = [f"- float32 / int16 in and out: {ratio:.2f} times the CPU time (target at most "
               f"1.5) {'met' if ratio <= 1.5 else 'MISSED'}; the float outputs brought to int16 "
               f"are the int16 outputs: {'identical' if same else 'DIFFERENT'}"]
    peer_text = ("torchaudio is not installed (`make bench-python` installs "
                 "python3-torchaudio), so it is not compared.")
    if peer:
        # Each key once, on the first clip that drew it; each clip estimated as its key's time,
        # which its length hardly changes (at +4, 11.4 s for a clip of 1 s, 12.5 s for 5.5 s).
        picks = sorted({k: i for i, k in reversed(list(enumerate(keys)))}.values())
        times = {}
        peaks = []
        versions = ""
        for i in picks:  # a process per key: each peak is that key's alone
            ta = measure(args, "torchaudio", keys=keys, picks=[i])
            times[keys[i]] = ta["seconds"][0]
            peaks.append((ta["peak"], ta["peak"] - ta["before"]))
            versions = ta["versions"]
        estimate = sum(times[k] for k in keys)
        peak, added = max(peaks)
        rows.append(("torchaudio functional.pitch_shift (estimated, see above)", estimate,
                     peak, added))
        factor = estimate / flt["seconds"]
        targets.append(f"- torchaudio / plova.torch.PitchShift, float32: {factor:,.0f} times the "
                       f"CPU time (target at least 1,000) {'met' if factor >= 1000 else 'MISSED'}"
                       f"; peak RSS {peak:,.0f} MiB against {flt['peak']:.0f} MiB")
        measured = sum(times.values())
        peer_text = (
            f"Peer: {versions}, one thread, on the same float32 clips and keys. It takes "
            f"seconds to minutes a clip, most of it building a resampling kernel for the key, "
            f"so it ran once per key ({len(picks)} clips, the first to draw each key, "
            f"{measured:.0f} s of CPU time); each of the {len(clips)} clips is estimated as "
            f"taking its key's time, which the length of a clip hardly changes (at +4, 11.4 s "
            f"for 1 s of audio, 12.5 s for 5.5 s), and the peak is the largest of the "
            f"{len(picks)} processes'."
        )
    import plova
    import torch

    intro = (
        f"{len(clips)} clips of speech by espeak-ng, 16 kHz 16-bit mono, {seconds_of_audio:.0f} "
        f"s in all ({shortest:.1f} to {longest:.1f} s each), each shifted by a key drawn from {KEYS[0]} to +{KEYS[1]} "
        f"(seed {SEED}) as a Dataset's items are, one clip at a time: plova.torch.PitchShift(-4, "
        f"4, p=1.0) on (1, time) tensors, threads=1 (plova {plova.__version__}, torch "
        f"{torch.__version__}). CPU time of the loop; for plova its second epoch (the first warms the allocator and the "
        f"caches), the fastest of {args.rounds} alternating processes of each kind. Each loop runs in a process of its own; "
        f"\"added\" is its peak RSS less the RSS after the imports and the clips were loaded. "
        + peer_text
    )
    lines = [
        "## Python: speech augmentation",
        "",
        textwrap.fill(intro, 95),
        "",
        "| loop over the clips | CPU time (s) | peak RSS (MiB) | added by the loop (MiB) |",
        "|---|---:|---:|---:|",
    ]
    for name, seconds, peak, added in rows:
        lines.append(f"| {name} | {seconds:.3f} | {peak:,.1f} | {added:,.1f} |")
    lines += ["", *targets]
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--clips", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-peer", action="store_true", help="leave torchaudio out")
    parser.add_argument("--child")
    parser.add_argument("--keys")
    parser.add_argument("--picks")
    args = parser.parse_args()
    if args.child:
        child(args)
    else:
        report(args)


if __name__ == "__main__":
    main()

"""What the Python tests share: the plova command that they compare with, WAV files built in
the test, and a test signal."""

import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
# The label of a skip that leaves one of plova's promises unchecked on this machine (an overlay,
# a FIFO or a full pipe that the test cannot set up): the end of `make test` lists those skips
# apart (mk/print_skips.py).
UNCHECKED_PROMISE = "promise unchecked: "


@pytest.fixture(scope="session")
def plova_exe():
    """The plova command (PLOVA_EXE, else build/plova), whose bytes the package must give."""
    exe = os.environ.get("PLOVA_EXE") or str(ROOT / "build" / "plova")
    if not os.access(exe, os.X_OK):
        pytest.skip(f"the plova command is not built at {exe}: build it, or set PLOVA_EXE")
    return exe


def wav_bytes(samples, sample_rate, bits=None):
    """A canonical 44-byte-header WAV file holding `samples` (uint8 or int16, (frames,) or
    (frames, channels)); `bits` overrides the header's sample size (for refused formats)."""
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    bits = bits or samples.dtype.itemsize * 8
    data = np.ascontiguousarray(samples, dtype="<i2" if samples.dtype.itemsize == 2 else "u1")
    data = data.tobytes()
    block = channels * bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, 1, channels, sample_rate, sample_rate * block, block,
                          bits)
    return header + b"data" + struct.pack("<I", len(data)) + data


def write_wav(path, samples, sample_rate, bits=None):
    Path(path).write_bytes(wav_bytes(samples, sample_rate, bits))
    return path


def write_long_wav(path, head, sample_rate, frames):
    """Writes an 8-bit mono WAV file of `frames` frames whose first ones are `head` and the rest
    a sparse hole of zero bytes: a long conversion that costs the disk almost nothing."""
    write_wav(path, head, sample_rate)
    with open(path, "r+b") as f:
        f.seek(4)
        f.write((36 + frames).to_bytes(4, "little"))
        f.seek(40)
        f.write(frames.to_bytes(4, "little"))
        f.truncate(44 + frames)
    return path


def run_plova(exe, src, dst, semitones):
    """Runs the plova command; gives its exit status and its report line."""
    done = subprocess.run([exe, str(src), str(dst), str(semitones)], capture_output=True)
    return done.returncode, done.stdout.decode("ascii")


def signal(frames, channels, dtype, seed):
    """Music-like test material: two tones, noise, a stretch that clips and a stretch of one
    constant value (which the fast path cannot vouch for, so it is recomputed exactly)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None] / 8000.0
    pitch = np.array([[220.0, 330.0]])[:, :channels]
    x = 0.5 * np.sin(2 * np.pi * pitch * t) + 0.3 * np.sin(2 * np.pi * 3.01 * pitch * t)
    x += 0.05 * rng.standard_normal((frames, channels))
    x[frames // 3 : frames // 2] *= 3.0
    x[frames // 2 : 2 * frames // 3] = 0.1
    x16 = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    out = x16 if dtype == np.int16 else ((x16.astype(np.int32) >> 8) + 128).astype(np.uint8)
    return out[:, 0] if channels == 1 else out

"""Conversions release the GIL, so other Python threads run meanwhile, and Ctrl-C stops a long
one with a consistent output."""

import os
import signal as signals
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import plova
from conftest import UNCHECKED_PROMISE, signal, write_long_wav, write_wav


# The module converts a clip of fewer frames than this on the calling thread, a longer one on a
# thread of its own while the caller waits in slices: two ways of letting the GIL go.
SHORT_CONVERSION_FRAMES = 1 << 18


def conversions(tmp_path):
    samples = signal(400_000, 2, np.int16, 9)
    # Short ones are repeated, so that the other thread has time to wake in one of them.
    short = signal(SHORT_CONVERSION_FRAMES - 1, 2, np.int16, 9)
    halves = [short[: len(short) // 2]] * 2
    src = write_wav(tmp_path / "in.wav", samples, 44100)
    return {
        "shift": lambda: plova.shift(samples, 100, sample_rate=44100),
        "shift_batch": lambda: plova.shift_batch([samples, samples], 100, sample_rate=44100,
                                                 threads=1),
        "shift_file": lambda: plova.shift_file(src, tmp_path / "out.wav", 100, threads=1),
        "shift, short": lambda: [plova.shift(short, 100, sample_rate=44100) for _ in range(5)],
        "shift_batch, short": lambda: [plova.shift_batch(halves, 100, sample_rate=44100,
                                                         threads=1) for _ in range(5)],
    }


@pytest.mark.parametrize("which", ["shift", "shift_batch", "shift_file", "shift, short",
                                   "shift_batch, short"])
def test_another_python_thread_runs_while_a_conversion_runs(tmp_path, which):
    """With a switch interval far longer than the test, a thread gives up the GIL only when it
    waits: the main thread gets to run while the conversion's thread is inside the call only
    if the call lets the GIL go, on the calling thread (short clips) as on a thread of its own
    (long ones)."""
    convert = conversions(tmp_path)[which]
    started = threading.Event()
    finished = threading.Event()

    def convert_in_thread():
        started.set()
        convert()
        finished.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=convert_in_thread)
        worker.start()
        started.wait()
        steps = 0
        while not finished.is_set():
            steps += 1
            time.sleep(0.001)  # lets the worker take the GIL back when its call returns
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert steps > 0


def test_python_signal_handlers_run_during_a_long_conversion_in_memory():
    """A long conversion in memory lets Python's signal handlers run while it converts (as
    Ctrl-C's does): one that raises stops it, and the frames not made yet stay untouched."""
    if not hasattr(signals, "setitimer"):
        pytest.skip("a timer's signal (setitimer) is POSIX's")

    class Tick(Exception):
        pass

    def tick(*_):
        raise Tick

    # 8-bit mono at +100 semitones: each frame reads far from the last, about a second of work
    # on one thread, against a signal after 0.1 s.
    samples = np.random.default_rng(2).integers(0, 256, 12_000_000, dtype=np.uint8)
    out = np.full_like(samples, 0xA5)
    old = signals.signal(signals.SIGALRM, tick)
    try:
        signals.setitimer(signals.ITIMER_REAL, 0.1)
        with pytest.raises(Tick):
            plova.shift(samples, 100, sample_rate=8000, out=out)
    finally:
        signals.setitimer(signals.ITIMER_REAL, 0)
        signals.signal(signals.SIGALRM, old)
    assert (out[-1_000_000:] == 0xA5).all()


# The child catches Ctrl-C as Python does by default, even when it was started with SIGINT
# ignored (as background jobs of a shell are).
CHILD = """
import signal, sys, plova
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    plova.shift_file(sys.argv[1], sys.argv[2], 100, threads=1)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_stops_shift_file_with_a_consistent_output(tmp_path):
    if os.name != "posix":
        pytest.skip("sends SIGINT to a child process, which only POSIX systems do")
    # 40 million frames of 8-bit mono at +100 semitones: each frame reads far from the last,
    # a few seconds of work on one thread. The file is sparse beyond its first frames.
    rate, frames, sounding = 8000, 40_000_000, 3_000_000
    head = signal(sounding, 1, np.uint8, 4)
    src = write_long_wav(tmp_path / "in.wav", head, rate, frames)
    dst = tmp_path / "out.wav"
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(src), str(dst)],
                             stdout=subprocess.PIPE, text=True)
    # Interrupt once the conversion is writing.
    while not (dst.exists() and dst.stat().st_size > 44) and child.poll() is None:
        time.sleep(0.01)
    child.send_signal(signals.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert out.strip() == "interrupted" and child.returncode == 0

    written = dst.read_bytes()
    data = len(written) - 44
    assert 0 < data < frames
    assert int.from_bytes(written[40:44], "little") == data
    assert int.from_bytes(written[4:8], "little") == data + 36
    # The first frames of the whole output: at +100 at 8 kHz no frame reads more than 600,000
    # frames past its own index, so the input cut there gives the same first frames.
    reach = 600_000
    prefix = np.concatenate([head, np.zeros(max(0, data + reach - sounding), np.uint8)])
    expected = plova.shift(prefix[: data + reach], 100, sample_rate=rate)
    assert written[44:] == expected[:data].tobytes()


# The child says when it calls shift_file, and how the call ended, on its standard error: its
# standard output may be the pipe that it converts into.
WAITING_CHILD = """
import signal, sys, plova
signal.signal(signal.SIGINT, signal.default_int_handler)
print("converting", file=sys.stderr, flush=True)
try:
    plova.shift_file(sys.argv[1], sys.argv[2], 7, threads=1)
    print("finished", file=sys.stderr)
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr)
"""


def fifo_case(output):
    return output.startswith("a FIFO")


@pytest.mark.parametrize("output", ["a FIFO that no program opens", "a pipe that is full"])
def test_ctrl_c_stops_shift_file_where_it_waits_for_its_reader(tmp_path, output):
    """Where shift_file waits for its output's reader, Ctrl-C stops it as it stops the command
    line: KeyboardInterrupt, and in the pipe the header that the output began with."""
    if os.name != "posix":
        pytest.skip("FIFOs, and SIGINT sent to a child process, are POSIX's")
    import fcntl
    import termios

    if not fifo_case(output) and not hasattr(fcntl, "F_GETPIPE_SZ"):
        pytest.skip(UNCHECKED_PROMISE + "tells a full pipe by its capacity, which only Linux "
                    "gives")

    src = write_long_wav(tmp_path / "in.wav", signal(100_000, 1, np.uint8, 4), 8000, 10_000_000)
    fifo = fifo_case(output)
    if fifo:
        dst = tmp_path / "fifo.wav"
        os.mkfifo(dst)
    child = subprocess.Popen([sys.executable, "-c", WAITING_CHILD, str(src),
                              str(dst) if fifo else "/dev/stdout"],
                             stdout=subprocess.DEVNULL if fifo else subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stderr.readline() == b"converting\n"
        if fifo:
            time.sleep(0.3)  # into its wait for a reader, which the signal may also precede
        else:
            # Full: the pipe holds its capacity but for the rest of the header's page.
            capacity = fcntl.fcntl(child.stdout, fcntl.F_GETPIPE_SZ)
            full_below = capacity - os.sysconf("SC_PAGESIZE")
            queued = bytearray(4)
            while fcntl.ioctl(child.stdout, termios.FIONREAD, queued) == 0 and \
                    int.from_bytes(queued, sys.byteorder) <= full_below:
                assert child.poll() is None
                time.sleep(0.01)
        child.send_signal(signals.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert err.strip() == b"interrupted" and child.returncode == 0, err
    if not fifo:
        assert out[:44] == src.read_bytes()[:44]  # the whole output's header, as it began


def test_a_stop_event_stops_shift_file(tmp_path):
    """A conversion that another thread stops through `stop` raises PlovaError with status 3
    and leaves a consistent output."""
    src = write_long_wav(tmp_path / "in.wav", signal(100_000, 1, np.uint8, 4), 8000, 40_000_000)
    dst = tmp_path / "out.wav"
    stop = threading.Event()
    timer = threading.Timer(0.3, stop.set)
    timer.start()
    with pytest.raises(plova.PlovaError) as raised:
        plova.shift_file(src, dst, 100, threads=1, stop=stop)
    timer.join()
    assert raised.value.status == 3
    written = dst.read_bytes()
    assert 0 < len(written) - 44 < 40_000_000
    assert int.from_bytes(written[40:44], "little") == len(written) - 44

"""What plova refuses, and how: arguments it cannot take raise TypeError or ValueError before
anything is converted, and failed conversions raise exceptions that carry the command's status
code and its message."""

import errno
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import plova
from conftest import signal, wav_bytes, write_wav

STEREO = np.zeros((100, 2), np.int16)
# Two views of one buffer, a frame apart: the input, and an `out` that overlaps it.
OVERLAPPING = np.zeros((101, 2), np.int16)


def shift_stereo(**changes):
    args = dict(samples=STEREO, semitones=7, sample_rate=44100)
    args.update(changes)
    return plova.shift(args.pop("samples"), args.pop("semitones"), **args)


BAD_ARGUMENTS = [
    # (what, call, exception, words the message must hold)
    ("float16 samples", lambda: shift_stereo(samples=STEREO.astype(np.float16)), TypeError,
     ["uint8, int16, float32 or float64", "float16"]),
    # int32 is sent to float, and to_int16 takes float: no circle between two messages.
    ("int32 samples", lambda: shift_stereo(samples=STEREO.astype(np.int32)), TypeError,
     ["int32", "x / 2**31"]),
    ("to_int16 of int32", lambda: plova.to_int16(STEREO.astype(np.int32)), TypeError,
     ["int32", "x / 2**31"]),
    ("int8 samples", lambda: shift_stereo(samples=STEREO.astype(np.int8)), TypeError, ["int8"]),
    ("a list", lambda: shift_stereo(samples=[[0, 0], [1, 1]]), TypeError, ["numpy array"]),
    ("a 0-D array", lambda: shift_stereo(samples=np.array(5, np.int16)), ValueError, ["(frames,)"]),
    ("three channels", lambda: shift_stereo(samples=np.zeros((9, 3), np.int16)), ValueError,
     ["one or two channels", "3"]),
    ("channels first, read frames first",
     lambda: shift_stereo(samples=np.zeros((2, 900), np.float32)), ValueError,
     ["channels first", "channels_first=True", ".T"]),
    ("frames first, read channels first",
     lambda: shift_stereo(samples=np.zeros((900, 1), np.float32), channels_first=True),
     ValueError, ["frames first", "drop channels_first"]),
    ("channels_first not a bool", lambda: shift_stereo(channels_first="yes"), TypeError,
     ["channels_first"]),
    ("no channels", lambda: shift_stereo(samples=np.zeros((9, 0), np.int16)), ValueError,
     ["one or two channels"]),
    ("several clips", lambda: shift_stereo(samples=np.zeros((2, 9, 2), np.int16)), ValueError,
     ["shift_batch"]),
    ("a sample rate of 0", lambda: shift_stereo(sample_rate=0), ValueError, ["sample_rate"]),
    ("a negative sample rate", lambda: shift_stereo(sample_rate=-44100), ValueError,
     ["sample_rate"]),
    ("a sample rate beyond 32 bits", lambda: shift_stereo(sample_rate=2**31), ValueError,
     ["sample_rate"]),
    ("no sample rate", lambda: plova.shift(STEREO, 7), TypeError, ["sample_rate"]),
    ("half a semitone", lambda: shift_stereo(semitones=7.5), ValueError, ["whole number", "7.5"]),
    ("a shift as text", lambda: shift_stereo(semitones="7"), TypeError, ["whole number"]),
    ("a shift of True", lambda: shift_stereo(semitones=True), TypeError, ["whole number"]),
    ("a shift beyond 32 bits", lambda: shift_stereo(semitones=2**31), ValueError, ["semitones"]),
    ("neither shift nor ratio", lambda: shift_stereo(semitones=None), TypeError,
     ["semitones", "ratio"]),
    ("both shift and ratio", lambda: shift_stereo(ratio=1.5), TypeError, ["not both"]),
    ("a ratio of 0", lambda: shift_stereo(semitones=None, ratio=0), ValueError,
     ["positive finite"]),
    ("a negative ratio", lambda: shift_stereo(semitones=None, ratio=-1.5), ValueError,
     ["positive finite"]),
    ("an infinite ratio", lambda: shift_stereo(semitones=None, ratio=np.inf), ValueError,
     ["positive finite"]),
    ("a NaN ratio", lambda: shift_stereo(semitones=None, ratio=np.nan), ValueError,
     ["positive finite"]),
    ("a ratio beyond a double", lambda: shift_stereo(semitones=None, ratio=10**400), ValueError,
     ["positive finite"]),
    ("a ratio as text", lambda: shift_stereo(semitones=None, ratio="1.5"), TypeError,
     ["ratio must be a number"]),
    ("float samples holding NaN", lambda: shift_stereo(samples=np.full((9, 2), np.nan)),
     ValueError, ["NaN"]),
    ("no threads", lambda: shift_stereo(threads=0), ValueError, ["threads"]),
    ("out of another dtype", lambda: shift_stereo(out=np.zeros((100, 2), np.uint8)), TypeError,
     ["dtype"]),
    ("out of another shape", lambda: shift_stereo(out=np.zeros((100, 1), np.int16)), ValueError,
     ["shape"]),
    ("out that is the input", lambda: shift_stereo(out=STEREO), ValueError, ["share memory"]),
    ("out that overlaps the input, a frame on",
     lambda: shift_stereo(samples=OVERLAPPING[:100], out=OVERLAPPING[1:]), ValueError,
     ["share memory"]),
    ("out read-only", lambda: shift_stereo(out=np.broadcast_to(np.int16(0), (100, 2))),
     ValueError, ["read-only"]),
    ("a 2-D batch", lambda: plova.shift_batch(STEREO, 7, sample_rate=8000), ValueError,
     ["(clips, frames, channels)", "x[:, None, :]", "channels_first=True"]),
    ("a batch channels first, read frames first",
     lambda: plova.shift_batch(np.zeros((3, 2, 900), np.float32), 7, sample_rate=8000),
     ValueError, ["channels_first=True"]),
    ("an int32 clip in a batch",
     lambda: plova.shift_batch([STEREO, STEREO.astype(np.int32)], 7, sample_rate=8000),
     TypeError, ["clip 1", "int32"]),
    ("ratios that do not match the clips",
     lambda: plova.shift_batch([STEREO], ratio=[1.5, 2.0], sample_rate=8000), ValueError,
     ["2 values for 1 clips"]),
    ("shifts that do not match the clips",
     lambda: plova.shift_batch([STEREO, STEREO], [1, 2, 3], sample_rate=8000), ValueError,
     ["3 values for 2 clips"]),
    ("a batch as a generator",
     lambda: plova.shift_batch((c for c in [STEREO]), 7, sample_rate=8000), TypeError,
     ["list of arrays"]),
    ("a path that is not a path", lambda: plova.shift_file(7, "out.wav", 7), TypeError, []),
    ("a null byte in a path", lambda: plova.shift_file("in\0.wav", "out.wav", 7), ValueError,
     ["null byte"]),
    ("to_int16 of integers", lambda: plova.to_int16(STEREO), TypeError, ["float"]),
    ("to_int16 of NaN", lambda: plova.to_int16(np.array([0.5, np.nan])), ValueError, ["NaN"]),
    ("to_float of floats", lambda: plova.to_float(np.zeros(3)), TypeError, ["uint8 or int16"]),
    ("to_float to float16", lambda: plova.to_float(STEREO, np.float16), TypeError, ["float32"]),
]


@pytest.mark.parametrize("what,call,error,words", BAD_ARGUMENTS,
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_arguments_that_plova_cannot_take(what, call, error, words):
    with pytest.raises(error) as raised:
        call()
    for word in words:
        assert word in str(raised.value), what


def expect_failure(src, dst, status, error, base):
    with pytest.raises(error) as raised:
        plova.shift_file(src, dst, 7)
    e = raised.value
    assert isinstance(e, base) and isinstance(e, plova.PlovaError)
    assert e.status == status
    assert e.message == plova._plova.status_message(status) and e.message in str(e)
    assert f"status {status}" in str(e)
    # A batch's workers send failures back pickled: they arrive as they left.
    back = pickle.loads(pickle.dumps(e))
    fields = ("status", "message", "errno", "strerror", "filename", "filename2")
    assert type(back) is type(e) and str(back) == str(e)
    assert [getattr(back, f) for f in fields] == [getattr(e, f) for f in fields]
    return e


def test_file_failures_carry_the_commands_status_and_message(tmp_path):
    src = write_wav(tmp_path / "in.wav", signal(8000, 2, np.int16, 1), 8000)
    before = src.read_bytes()
    File, Format = plova.PlovaFileError, plova.PlovaFormatError
    expect_failure(tmp_path / "missing.wav", tmp_path / "out.wav", 1, File, OSError)
    assert not (tmp_path / "out.wav").exists()  # no output for an input that cannot be read
    expect_failure(src, tmp_path / "no" / "such" / "folder.wav", 1, File, OSError)
    expect_failure(tmp_path, tmp_path / "out.wav", 1, File, OSError)  # a folder
    # The output names the input: by the same path, another spelling, a link. Nothing is
    # touched.
    os.link(src, tmp_path / "hard.wav")
    os.symlink(src, tmp_path / "soft.wav")
    for same in (src, str(tmp_path / "." / "in.wav"), tmp_path / "hard.wav",
                 tmp_path / "soft.wav"):
        expect_failure(src, same, 1, File, OSError)
        assert src.read_bytes() == before
    # What it cannot read: not RIFF, 24-bit, three channels.
    (tmp_path / "text.wav").write_text("not a wav file at all, but long enough to be read" * 9)
    expect_failure(tmp_path / "text.wav", tmp_path / "out.wav", 58, Format, ValueError)
    write_wav(tmp_path / "24.wav", np.zeros(900, np.uint8), 8000, bits=24)  # 300 mono frames
    (tmp_path / "3ch.wav").write_bytes(wav_bytes(np.zeros((100, 3), np.int16), 8000))
    for refused in ("24.wav", "3ch.wav"):
        expect_failure(tmp_path / refused, tmp_path / "out.wav", 58, Format, ValueError)


def test_file_failures_say_which_file_and_why(tmp_path):
    src = write_wav(tmp_path / "in.wav", signal(800, 1, np.int16, 1), 8000)
    (tmp_path / "folder").mkdir()
    os.symlink(src, tmp_path / "link.wav")
    out = tmp_path / "out.wav"
    cases = [
        # (what, src, dst, errno, also a, words)
        ("a missing input", tmp_path / "missing.wav", out, errno.ENOENT, FileNotFoundError,
         ["the input", "missing.wav", "No such file"]),
        ("a missing output folder", src, tmp_path / "no" / "out.wav", errno.ENOENT,
         FileNotFoundError, ["the output", "no/out.wav", "No such file"]),
        ("a folder as the input", tmp_path / "folder", out, errno.EISDIR, OSError,
         ["the input", "Is a directory"]),
        ("a folder as the output", src, tmp_path / "folder", errno.EISDIR, OSError,
         ["the output", "Is a directory"]),
        ("a file as the output's folder", src, tmp_path / "in.wav" / "out.wav", errno.ENOTDIR,
         OSError, ["the output", "Not a directory"]),
        ("the output is the input", src, tmp_path / "link.wav", None, OSError,
         ["the output", "link.wav", "is the input file", "in.wav"]),
    ]
    for what, source, target, number, also, words in cases:
        e = expect_failure(source, target, 1, plova.PlovaFileError, also)
        assert (e.errno, e.strerror) == (number, number and os.strerror(number)), what
        assert (e.filename, e.filename2) == (source, target), what
        assert isinstance(e, FileNotFoundError) == (number == errno.ENOENT), what
        for word in words:
            assert word in str(e), what


def test_an_unreadable_input_is_a_permission_error(tmp_path):
    if not hasattr(os, "geteuid") or os.geteuid() == 0:
        pytest.skip("file permissions do not bind root (or this system has no user ids)")
    src = write_wav(tmp_path / "in.wav", signal(800, 1, np.int16, 1), 8000)
    src.chmod(0)
    e = expect_failure(src, tmp_path / "out.wav", 1, plova.PlovaFileError, OSError)
    assert e.errno == errno.EACCES and "the input" in str(e)


def test_a_short_write_is_status_2(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system to make writes come up short")
    src = write_wav(tmp_path / "in.wav", signal(8000, 2, np.int16, 1), 8000)
    expect_failure(src, "/dev/full", 2, plova.PlovaWriteError, OSError)


def test_out_of_memory_is_a_memory_error(tmp_path):
    """A child process whose address space is capped just above what it holds: the
    conversion's buffers cannot be had, status 7."""
    try:
        import resource
    except ImportError:
        pytest.skip("no resource module (POSIX only) to cap the address space")
    src = write_wav(tmp_path / "in.wav", signal(8000, 2, np.int16, 1), 8000)
    child = f"""
import resource, sys, plova
def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
cap = size() + 256 * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    plova.shift_file({str(src)!r}, {str(tmp_path / 'out.wav')!r}, 7, threads=1)
except plova.PlovaMemoryError as e:
    print(e.status, isinstance(e, MemoryError))
"""
    if not os.path.exists("/proc/self/status"):
        pytest.skip("no /proc/self/status to read the address space's size from")
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.split() == ["7", "True"], done.stderr

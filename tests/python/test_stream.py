"""plova.Stream and plova.stream_chunks against plova.shift, and the C interface through ctypes
as docs/stream.md shows it."""

import ctypes
import itertools
import os

import numpy as np
import pytest

import plova
from conftest import signal

RATE = 8000  # 800-frame segments: short inputs still cross many of them


def chunked(samples, sizes):
    """`samples` cut into chunks of the sizes given, repeated until the end (then a last
    chunk of what is left)."""
    out, at = [], 0
    for size in itertools.cycle(sizes):
        if at >= len(samples):
            break
        out.append(samples[at : at + size])
        at += size
    return out


def streamed(chunks, semitones, channels, **settings):
    with plova.Stream(semitones, sample_rate=RATE, channels=channels, **settings) as stream:
        parts = [stream.process(c) for c in chunks] + [stream.finish()]
    return parts


# Chunkings: single frames, primes, empty chunks among others, one chunk bigger than the input.
CHUNKINGS = [[1], [7, 13, 2], [0, 997, 0, 1], [10**6]]
# Keys: 0, up, down, far down, and +48, whose latency (about 2 s here) is longer than the input.
KEYS = [0, 7, -5, -96, 48]


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("semitones", KEYS)
@pytest.mark.parametrize("sizes", CHUNKINGS, ids=str)
def test_chunks_concatenated_are_shift(channels, semitones, sizes):
    x = signal(6007, channels, np.int16, seed=semitones + 100 * channels)
    if sizes == [1] and semitones in (-96, 48):
        x = x[:2500]  # a frame at a time is slow in Python: fewer of them
    parts = streamed(chunked(x, sizes), semitones, channels)
    assert all(p.dtype == np.int16 and p.shape[1:] == x.shape[1:] for p in parts)
    np.testing.assert_array_equal(np.concatenate(parts), plova.shift(x, semitones, sample_rate=RATE))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_chunks_go_through_the_float_rule_as_shift_does(dtype):
    rng = np.random.default_rng(5)
    x = (rng.standard_normal((5000, 2)) * 0.4).astype(dtype)
    x[100] = [1.5, -1.0]  # beyond full scale: clipped alike
    parts = streamed(chunked(x, [333, 1, 64]), 3, 2)
    assert all(p.dtype == dtype for p in parts)
    np.testing.assert_array_equal(np.concatenate(parts), plova.shift(x, 3, sample_rate=RATE))


def test_latency_frames_come_out_late_and_the_rest_at_finish():
    x = signal(9000, 2, np.int16, seed=1)
    with plova.Stream(12, RATE, 2) as stream:
        latency = stream.latency
        assert 0 < latency < len(x)
        given = 0
        for pushed, chunk in zip(itertools.count(500, 500), chunked(x, [500])):
            given += len(stream.process(chunk))
            assert given == max(0, pushed - latency)
        assert given + len(stream.finish()) == len(x)
        assert len(stream.finish()) == 0  # finished already: nothing more
        with pytest.raises(plova.PlovaStreamEndedError) as error:
            stream.process(x[:10])
        assert isinstance(error.value, RuntimeError) and error.value.status == 32
    assert stream.closed
    with pytest.raises(ValueError, match="closed"):
        stream.process(x[:10])


def test_a_higher_maximum_lengthens_the_latency_not_the_bytes():
    x = signal(4000, 1, np.int16, seed=2)
    low = plova.Stream(-3, RATE, 1)
    high = plova.Stream(-3, RATE, 1, max_semitones=12)
    by_ratio = plova.Stream(ratio=plova.ratio(-3), sample_rate=RATE, channels=1,
                            max_ratio=plova.ratio(12))
    assert low.latency < high.latency == by_ratio.latency
    for stream in (low, high, by_ratio):
        out = np.concatenate([stream.process(x), stream.finish()])
        np.testing.assert_array_equal(out, plova.shift(x, -3, sample_rate=RATE))


def test_a_key_change_takes_effect_at_the_next_segment_start():
    x = signal(8000, 2, np.int16, seed=3)
    segment = RATE // 10
    before = plova.shift(x, 0, sample_rate=RATE)
    with plova.Stream(0, RATE, 2, max_semitones=7) as stream:
        first = stream.process(x[:2000])
        assert len(first) > segment  # the change comes after frames already given
        stream.set_semitones(7)
        rest = np.concatenate([stream.process(x[2000:]), stream.finish()])
    out = np.concatenate([first, rest])
    change = -(-len(first) // segment) * segment  # the first segment start not yet given
    np.testing.assert_array_equal(out[:change], before[:change])
    assert not np.array_equal(out[change : change + segment], before[change : change + segment])
    # Changed before any frame is made, the whole output is the new key's.
    with plova.Stream(0, RATE, 2, max_semitones=7) as stream:
        stream.set_semitones(7)
        out = np.concatenate([stream.process(x), stream.finish()])
    np.testing.assert_array_equal(out, plova.shift(x, 7, sample_rate=RATE))


def test_layouts_follow_each_chunk():
    x = signal(3000, 1, np.int16, seed=4)
    with plova.Stream(2, RATE, 1) as stream:
        a = stream.process(x[:2000])  # (frames,)
        b = stream.process(x[2000:, None])  # (frames, 1)
        c = stream.finish()  # as the last chunk
    assert a.ndim == 1 and b.ndim == 2 and c.shape[1:] == (1,)
    out = np.concatenate([a, b[:, 0], c[:, 0]])
    np.testing.assert_array_equal(out, plova.shift(x, 2, sample_rate=RATE))
    with plova.Stream(2, RATE, 2) as stream:
        assert stream.finish().shape == (0, 2)  # int16 frames first when no chunk came


def test_stream_chunks_yields_shift_in_parts():
    x = signal(7000, 2, np.int16, seed=6)
    parts = list(plova.stream_chunks(chunked(x, [640]), -7, sample_rate=RATE))
    assert len(parts) > 2 and all(len(p) for p in parts)
    np.testing.assert_array_equal(np.concatenate(parts), plova.shift(x, -7, sample_rate=RATE))
    assert list(plova.stream_chunks([], 1, sample_rate=RATE)) == []


@pytest.mark.parametrize(
    "settings, error, words",
    [
        (dict(semitones=7, sample_rate=RATE), TypeError, "channels"),
        (dict(semitones=7, sample_rate=RATE, channels=3), ValueError, "channels"),
        (dict(sample_rate=RATE, channels=1), TypeError, "semitones"),
        (dict(semitones=7, sample_rate=0, channels=1), ValueError, "sample_rate"),
        (dict(semitones=7, sample_rate=RATE, channels=1, max_semitones=5), plova.PlovaSettingError,
         "out of range"),
        (dict(semitones=200, sample_rate=44100, channels=1), plova.PlovaSettingError,
         "out of range"),
        (dict(semitones=1, sample_rate=RATE, channels=1, max_semitones=1, max_ratio=2.0),
         TypeError, "not both"),
        (dict(semitones=1, sample_rate=RATE, channels=2, channel_mode="middle"), ValueError,
         "channel_mode"),
    ],
)
def test_settings_refused_in_words(settings, error, words):
    with pytest.raises(error, match=words):
        plova.Stream(**settings)


def test_chunks_refused_in_words():
    with plova.Stream(4, RATE, 2, max_semitones=5) as stream:
        for chunk, error, words in [
            (np.zeros(10, np.int16), ValueError, "2 channel"),
            (np.zeros((10, 2), np.uint8), TypeError, "uint8"),
            (np.zeros((10, 2), np.int32), TypeError, "int32"),
            (np.array([[0.0, np.nan]]), ValueError, "NaN"),
            ([[0, 0]], TypeError, "list"),
        ]:
            with pytest.raises(error, match=words):
                stream.process(chunk)
        with pytest.raises(plova.PlovaSettingError):
            stream.set_semitones(6)
        with pytest.raises(ValueError):
            stream.set_ratio(0.0)
        stream.set_semitones(5)
        # Refused chunks left the stream as it was: it still gives shift's frames.
        x = signal(3000, 2, np.int16, seed=7)
        out = np.concatenate([stream.process(x), stream.finish()])
    np.testing.assert_array_equal(out, plova.shift(x, 5, sample_rate=RATE))


def test_channel_modes_keep_one_channel_unshifted():
    x = signal(4000, 2, np.int16, seed=8)
    for mode, kept in (("left", 1), ("right", 0)):
        out = np.concatenate(streamed(chunked(x, [300]), 5, 2, channel_mode=mode))
        shifted = plova.shift(x, 5, sample_rate=RATE)
        np.testing.assert_array_equal(out[:, kept], x[:, kept])
        np.testing.assert_array_equal(out[:, 1 - kept], shifted[:, 1 - kept])


def test_tensors_in_give_tensors_out():
    torch = pytest.importorskip("torch", reason="torch is not installed: tensors not tested")
    x = signal(3000, 2, np.int16, seed=9)
    t = torch.from_numpy(x.astype(np.float32) / 32768)
    with plova.Stream(-2, RATE, 2) as stream:
        parts = [stream.process(t[:1000]), stream.process(t[1000:]), stream.finish()]
    assert all(isinstance(p, torch.Tensor) and p.dtype == torch.float32 for p in parts)
    expected = plova.shift(t, -2, sample_rate=RATE)
    assert torch.equal(torch.cat(parts), expected)


@pytest.fixture(scope="module")
def libplova_c():
    path = os.environ.get("PLOVA_C_LIB")
    if not path or not os.path.exists(path):
        pytest.skip("libplova_c is not built here (PLOVA_C_LIB unset): the C interface's "
                    "ctypes example is not run")
    return path


def test_the_c_interface_through_ctypes(libplova_c):
    # As docs/stream.md shows it.
    from ctypes import POINTER, byref, c_double, c_int, c_int16, c_int32, c_int64, c_void_p

    lib = ctypes.CDLL(libplova_c)
    lib.plova_pitch_ratio.restype = c_double
    lib.plova_pitch_ratio.argtypes = [c_int32]
    lib.plova_stream_create.argtypes = [POINTER(c_void_p), c_int32, c_int32, c_double,
                                        c_double, c_int32, c_int32, c_int32]
    lib.plova_stream_push.argtypes = [c_void_p, POINTER(c_int16), c_int64, POINTER(c_int64)]
    lib.plova_stream_pull.argtypes = [c_void_p, POINTER(c_int16), c_int64, POINTER(c_int64)]
    lib.plova_stream_finish.argtypes = [c_void_p]
    lib.plova_stream_destroy.argtypes = [c_void_p]
    lib.plova_stream_latency.restype = c_int64
    lib.plova_stream_latency.argtypes = [c_void_p]
    lib.plova_status_message.restype = ctypes.c_char_p
    lib.plova_status_message.argtypes = [c_int]

    stream = c_void_p()
    status = lib.plova_stream_create(byref(stream), 44100, 2, lib.plova_pitch_ratio(7), 0.0,
                                     100, 100, 0)
    assert status == 0, lib.plova_status_message(status)
    x = signal(30000, 2, np.int16, seed=10)
    out = np.empty_like(x)
    made_total, taken, made = 0, c_int64(), c_int64()
    for chunk in chunked(x, [512]):
        chunk = np.ascontiguousarray(chunk)
        status = lib.plova_stream_push(stream, chunk.ctypes.data_as(POINTER(c_int16)),
                                       len(chunk), byref(taken))
        assert status == 0 and taken.value == len(chunk)
        lib.plova_stream_pull(stream, out[made_total:].ctypes.data_as(POINTER(c_int16)),
                              len(out) - made_total, byref(made))
        made_total += made.value
    assert made_total == len(x) - lib.plova_stream_latency(stream)
    lib.plova_stream_finish(stream)
    lib.plova_stream_pull(stream, out[made_total:].ctypes.data_as(POINTER(c_int16)),
                          len(out) - made_total, byref(made))
    assert made_total + made.value == len(x)
    lib.plova_stream_destroy(stream)
    np.testing.assert_array_equal(out, plova.shift(x, 7, sample_rate=44100))
    # Statuses in words, and a setting refused.
    assert lib.plova_status_message(22) == b"a setting is out of range"
    assert lib.plova_stream_create(byref(stream), 44100, 3, 1.0, 0.0, 100, 100, 0) == 58
    assert stream.value is None
    # A key set before any frame: the whole output is that key's; above the maximum, refused.
    lib.plova_stream_set_key.argtypes = [c_void_p, c_int32]
    assert lib.plova_stream_create(byref(stream), 44100, 2, 1.0, lib.plova_pitch_ratio(5),
                                   100, 100, 0) == 0
    assert lib.plova_stream_set_key(stream, 6) == 22
    assert lib.plova_stream_set_key(stream, -4) == 0
    x = np.ascontiguousarray(x[:3000])
    assert lib.plova_stream_push(stream, x.ctypes.data_as(POINTER(c_int16)), len(x),
                                 byref(taken)) == 0 and taken.value == len(x)
    lib.plova_stream_finish(stream)
    assert lib.plova_stream_push(stream, x.ctypes.data_as(POINTER(c_int16)), 1,
                                 byref(taken)) == 32
    out = np.empty_like(x)
    lib.plova_stream_pull(stream, out.ctypes.data_as(POINTER(c_int16)), len(out), byref(made))
    lib.plova_stream_destroy(stream)
    assert made.value == len(x)
    np.testing.assert_array_equal(out, plova.shift(x, -4, sample_rate=44100))

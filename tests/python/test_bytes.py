"""The package gives the plova command's bytes: shift() the data chunk that the command writes,
shift_file() the whole file and its report; on any number of threads and in batches."""

import math

import numpy as np
import pytest

import plova
from conftest import run_plova, signal, write_wav

# (bits, channels, sample rate, seconds). The 48 kHz stereo file makes two output blocks, so
# the command shares it among threads while shift() runs on one.
FORMATS = [
    (8, 1, 8000, 1.3),
    (8, 2, 22050, 0.7),
    (16, 1, 44100, 0.6),
    (16, 2, 48000, 2.2),
    (16, 2, 96000, 0.4),
]
# 100 reads too far apart for the fast path; the extremes write silence (ratio infinity) or
# hold the input nearly still (the smallest ratio).
SHIFTS = [0, 1, -1, 7, -12, 24, 100, 2**31 - 1, -(2**31)]


@pytest.mark.parametrize("bits,channels,rate,seconds", FORMATS)
def test_shift_and_shift_file_give_the_commands_bytes(plova_exe, tmp_path, bits, channels, rate,
                                                       seconds):
    dtype = np.int16 if bits == 16 else np.uint8
    samples = signal(int(rate * seconds), channels, dtype, seed=bits + channels + rate)
    src = write_wav(tmp_path / "in.wav", samples, rate)
    for key in SHIFTS:
        status, report = run_plova(plova_exe, src, tmp_path / "cli.wav", key)
        assert status == 0
        expected = (tmp_path / "cli.wav").read_bytes()

        shifted = plova.shift(samples, key, sample_rate=rate)
        assert shifted.dtype == samples.dtype and shifted.shape == samples.shape
        assert shifted.astype(shifted.dtype.newbyteorder("<")).tobytes() == expected[44:], key

        got = plova.shift_file(src, tmp_path / "py.wav", key)
        assert (tmp_path / "py.wav").read_bytes() == expected, key
        assert got == (key, plova.ratio(key))
        assert f"key shift {got.semitones} (x{got.ratio:f})\n" == report
        # The key's ratio given as a ratio (the infinite one of the highest key is not taken).
        if math.isfinite(got.ratio):
            assert plova.shift_file(src, tmp_path / "ratio.wav", ratio=got.ratio) == (None,
                                                                                    got.ratio)
            assert (tmp_path / "ratio.wav").read_bytes() == expected, key


def test_every_thread_count_and_a_batch_give_the_bytes_of_one_thread():
    # Five output blocks of 16-bit stereo, and three of 8-bit mono: enough for 4 threads.
    clips = [signal(500_000, 2, np.int16, 1), signal(1_000_000, 1, np.uint8, 2)]
    shifts = [7, -12]
    alone = [plova.shift(c, k, sample_rate=44100) for c, k in zip(clips, shifts)]
    for clip, key, expected in zip(clips, shifts, alone):
        for threads in (2, 4, None):
            assert np.array_equal(plova.shift(clip, key, sample_rate=44100, threads=threads),
                                  expected)

    # Clips of every format, each with its own shift and rate, against each alone.
    batch = [signal(frames, ch, dt, seed) for seed, (frames, ch, dt) in enumerate(
        [(30_000, 2, np.int16), (17_001, 1, np.uint8), (0, 2, np.int16), (52_000, 1, np.int16),
         (9_000, 2, np.uint8)] * 3)]
    keys = [(-1) ** i * (i % 13) for i in range(len(batch))]
    rates = [8000 + 4000 * i for i in range(len(batch))]
    for threads in (1, 3, None):
        got = plova.shift_batch(batch, keys, sample_rate=rates, threads=threads)
        for i, (clip, key, rate) in enumerate(zip(batch, keys, rates)):
            assert got[i].dtype == clip.dtype and got[i].shape == clip.shape
            assert np.array_equal(got[i], plova.shift(clip, key, sample_rate=rate)), i

    # A 3-D array of equal clips, one shift for all and one each.
    stack = np.stack([signal(20_000, 2, np.int16, s) for s in range(6)])
    for keys in (5, [3, -3, 0, 12, -24, 1]):
        got = plova.shift_batch(stack, keys, sample_rate=16000)
        assert got.shape == stack.shape and got.dtype == stack.dtype
        per_clip = keys if isinstance(keys, list) else [keys] * len(stack)
        for clip, key, result in zip(stack, per_clip, got):
            assert np.array_equal(result, plova.shift(clip, key, sample_rate=16000))


def test_views_byte_orders_and_out_give_the_bytes_of_a_plain_array():
    stereo = signal(40_000, 2, np.int16, 5)
    # Frames first as the command reads them: a channels-first array transposed, a strided
    # view, a big-endian copy, mono as (frames, 1).
    channels_first = np.ascontiguousarray(stereo.T)
    cases = [
        (channels_first.T, stereo),
        (stereo[::2], np.ascontiguousarray(stereo[::2])),
        (stereo.astype(">i2"), stereo),
        (stereo[:, :1], stereo[:, 0].copy()),
    ]
    for view, plain in cases:
        expected = plova.shift(plain, 7, sample_rate=44100)
        got = plova.shift(view, 7, sample_rate=44100)
        assert got.dtype == view.dtype and got.shape == view.shape
        assert np.array_equal(got.reshape(expected.shape), expected)
        assert not np.shares_memory(got, view)

    expected = plova.shift(stereo, -5, sample_rate=22050)
    out = np.zeros_like(stereo)
    assert plova.shift(stereo, -5, sample_rate=22050, out=out) is out
    assert np.array_equal(out, expected)
    # An `out` that is itself a strided view is filled through its view.
    wide = np.zeros((stereo.shape[0], 4), np.int16)
    plova.shift(stereo, -5, sample_rate=22050, out=wide[:, 1:3])
    assert np.array_equal(wide[:, 1:3], expected) and not wide[:, [0, 3]].any()


@pytest.mark.parametrize("shape,dtype", [((0,), np.int16), ((0, 2), np.int16), ((0,), np.uint8),
                                         ((0, 1), np.uint8)])
def test_an_empty_array_gives_an_empty_array(shape, dtype):
    got = plova.shift(np.zeros(shape, dtype), 7, sample_rate=44100)
    assert got.shape == shape and got.dtype == dtype
    assert plova.shift_batch([np.zeros(shape, dtype)], 3, sample_rate=8000)[0].shape == shape

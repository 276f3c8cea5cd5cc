"""The float helpers: to_int16 rounds halves up and clips, as plova's web page does, and
to_float inverts it exactly."""

import numpy as np
import pytest

import plova

# (value in full scale, expected int16), with values given in steps of 1 / 32768.
STEP = 1 / 32768
EDGES = [
    (1.0, 32767),  # full scale clips
    (-1.0, -32768),
    (32766.5 * STEP, 32767),  # halves go up
    (32767.5 * STEP, 32767),  # and then clip
    (-32767.5 * STEP, -32767),
    (-32768.5 * STEP, -32768),
    (0.5 * STEP, 1),
    (-0.5 * STEP, 0),
    (1.5 * STEP, 2),
    (-1.5 * STEP, -1),
    (0.0, 0),
    (-0.0, 0),
    (2.0, 32767),  # beyond full scale
    (-2.0, -32768),
    (np.inf, 32767),
    (-np.inf, -32768),
    (1e300, 32767),
]


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble])
def test_to_int16_rounds_halves_up_and_clips(dtype):
    # The edges that the type holds exactly, and the values beyond full scale that it holds.
    top = float(np.finfo(dtype).max)
    values = [(v, k) for v, k in EDGES if abs(v) > 1 and (abs(v) <= top or np.isinf(v)) or
              abs(v) <= 1 and float(np.asarray(v, dtype)) == v]
    x = np.array([v for v, _ in values], dtype)
    got = plova.to_int16(x)
    assert got.dtype == np.int16
    assert got.tolist() == [k for _, k in values]


def test_to_int16_decides_halves_exactly():
    # Just below a half, where adding 0.5 and flooring would round up.
    below = np.nextafter(0.5, 0.0) * STEP
    above = np.nextafter(0.5, 1.0) * STEP
    assert plova.to_int16(np.array([below, above, -below, -above])).tolist() == [0, 1, 0, -1]


def test_to_float_and_back_is_exact_for_every_sample():
    every = np.arange(-32768, 32768, dtype=np.int16)
    for dtype in (np.float32, np.float64):
        x = plova.to_float(every, dtype)
        assert x.dtype == dtype and x.min() == -1.0 and x.max() == 32767 / 32768
        assert np.array_equal(plova.to_int16(x), every)
    bytes8 = np.arange(256, dtype=np.uint8)
    x8 = plova.to_float(bytes8)
    assert x8[0] == -1.0 and x8[128] == 0.0 and x8[255] == 127 / 128
    # 8-bit samples come out on the 16-bit scale, as plova reads them.
    assert np.array_equal(plova.to_int16(x8), (bytes8.astype(np.int16) - 128) * 256)


def test_float_audio_in_three_lines_keeps_shape_and_strides_aside():
    rng = np.random.default_rng(3)
    channels_first = rng.uniform(-1, 1, (2, 30_000)).astype(np.float32)  # as torch holds it
    x16 = plova.to_int16(channels_first.T)
    shifted = plova.to_float(plova.shift(x16, 7, sample_rate=44100)).T
    assert shifted.shape == channels_first.shape and shifted.dtype == np.float32
    assert np.array_equal(plova.to_int16(shifted.T), plova.shift(x16, 7, sample_rate=44100))

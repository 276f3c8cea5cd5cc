"""Float audio and tensors: to_int16 rounds halves up and clips, as plova's web page does, and
to_float inverts it exactly; shift and shift_batch take float samples through that rule and
torch tensors, frames or channels first, and give back the same kind, dtype and layout."""

import subprocess
import sys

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


def torch_or_skip():
    try:
        import torch
    except ImportError:
        pytest.skip("torch is not installed (Debian's python3-torch): tensors are not tested")
    return torch


def frames_first(x, channels_first):
    return x.T if channels_first and x.ndim == 2 else x


# (shape of the caller's samples, channels_first)
LAYOUTS = [((3000,), False), ((3000, 1), False), ((3000, 2), False), ((1, 3000), True),
           ((2, 3000), True)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape,channels_first", LAYOUTS)
def test_float_samples_go_through_the_float_rule_and_come_back_alike(dtype, shape,
                                                                      channels_first):
    x = np.random.default_rng(4).uniform(-1.1, 1.1, shape).astype(dtype)
    before = x.copy()
    got = plova.shift(x, 5, sample_rate=16000, channels_first=channels_first)
    pcm = plova.shift(plova.to_int16(frames_first(x, channels_first)), 5, sample_rate=16000)
    expected = frames_first(plova.to_float(pcm, dtype), channels_first)
    assert got.dtype == dtype and got.shape == shape and got.flags.c_contiguous
    assert np.array_equal(got, expected) and np.array_equal(x, before)


@pytest.mark.parametrize("dtype", ["uint8", "int16", "float32", "float64"])
@pytest.mark.parametrize("shape,channels_first", LAYOUTS)
def test_tensors_give_tensors_of_the_arrays_values(dtype, shape, channels_first):
    torch = torch_or_skip()
    rng = np.random.default_rng(5)
    if dtype in ("float32", "float64"):
        array = rng.uniform(-1, 1, shape).astype(dtype)
    else:
        info = np.iinfo(dtype)
        array = rng.integers(info.min, info.max, shape, endpoint=True).astype(dtype)
    tensor = torch.from_numpy(array.copy())
    if tensor.is_floating_point():
        tensor.requires_grad_(True)  # no gradient flows, and none is asked for
    got = plova.shift(tensor, -3, sample_rate=22050, channels_first=channels_first)
    expected = plova.shift(array, -3, sample_rate=22050, channels_first=channels_first)
    assert isinstance(got, torch.Tensor) and got.dtype == tensor.dtype
    assert tuple(got.shape) == shape and got.is_contiguous() and not got.requires_grad
    assert np.array_equal(got.numpy(), expected)
    out = torch.zeros_like(tensor, requires_grad=False)
    assert plova.shift(tensor, -3, sample_rate=22050, out=out,
                       channels_first=channels_first) is out
    assert torch.equal(out, got)


def test_a_tensor_off_the_cpu_comes_back_where_it_was():
    torch = torch_or_skip()
    if not torch.cuda.is_available():
        pytest.skip("no CUDA device to hold a tensor off the CPU")
    x = torch.rand(2, 3000, device="cuda") - 0.5
    got = plova.shift(x, 2, sample_rate=16000, channels_first=True)
    assert got.device == x.device
    assert torch.equal(got.cpu(), plova.shift(x.cpu(), 2, sample_rate=16000, channels_first=True))


def test_batches_of_floats_and_tensors_and_keys_of_any_kind():
    torch = torch_or_skip()
    rng = np.random.default_rng(6)
    batch = rng.uniform(-1, 1, (4, 2, 5000)).astype(np.float32)  # (batch, channels, time)
    keys = [3, -4, 0, 12]
    alone = [plova.shift(clip, k, sample_rate=16000, channels_first=True)
             for clip, k in zip(batch, keys)]
    kinds = (list, tuple, np.array, torch.tensor, lambda k: (key for key in k))
    for kind in kinds:
        for clips in (batch, torch.from_numpy(batch)):
            got = plova.shift_batch(clips, kind(keys), sample_rate=16000, channels_first=True)
            assert type(got) is type(clips) and tuple(got.shape) == batch.shape
            assert all(np.array_equal(np.asarray(g), a) for g, a in zip(got, alone))
    # A list of clips of mixed kinds, each back in its own; keys as a tensor of floats.
    mixed = [torch.from_numpy(batch[0]), batch[1].astype(np.float64),
             plova.to_int16(batch[2]), torch.from_numpy(plova.to_int16(batch[3]))]
    got = plova.shift_batch(mixed, torch.tensor([3.0, -4.0, 0.0, 12.0]), sample_rate=16000,
                            channels_first=True)
    for g, clip, key in zip(got, mixed, keys):
        assert type(g) is type(clip) and g.dtype == clip.dtype
        assert np.array_equal(np.asarray(g), np.asarray(
            plova.shift(clip, key, sample_rate=16000, channels_first=True)))


def test_import_plova_does_not_import_torch():
    code = ("import sys, numpy as np, plova\n"
            "plova.shift(np.zeros((100, 2), np.float32), 3, sample_rate=8000)\n"
            "print('torch' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip() == "False"


def test_a_ratio_given_is_the_ratio_of_a_key():
    clip = np.random.default_rng(7).integers(-32768, 32767, (4000, 2)).astype(np.int16)
    for key in (7, -5, 0):
        assert np.array_equal(plova.shift(clip, ratio=plova.ratio(key), sample_rate=8000),
                              plova.shift(clip, key, sample_rate=8000))
    # Fractional shifts keep the length and lie between their neighbours' keys.
    bent = plova.shift(clip, ratio=2 ** (0.5 / 12), sample_rate=8000)
    assert bent.shape == clip.shape
    assert not np.array_equal(bent, plova.shift(clip, 0, sample_rate=8000))
    assert not np.array_equal(bent, plova.shift(clip, 1, sample_rate=8000))
    got = plova.shift_batch([clip, clip], ratio=[plova.ratio(2), 2 ** (0.5 / 12)],
                            sample_rate=8000)
    assert np.array_equal(got[0], plova.shift(clip, 2, sample_rate=8000))
    assert np.array_equal(got[1], bent)

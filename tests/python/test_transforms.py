"""The augmentation transforms: plova.PitchShift and plova.torch.PitchShift draw a key per
example, shift the examples chosen as shift_batch does and leave the others alone; a seed
gives the same draws, a pickled transform goes on with its stream, DataLoader workers draw
apart."""

import decimal
import pickle

import numpy as np
import pytest

import plova
from plova._transform import ratio_of

RATE = 8000


def torch_or_skip():
    try:
        import torch
        import plova.torch  # noqa: F401
    except ImportError:
        pytest.skip("torch is not installed (Debian's python3-torch): plova.torch is not tested")
    return torch


def expected(clip, key, fractional, channels_first):
    """What the transform must make of one clip with key `key` (None: not shifted)."""
    if key is None:
        return np.asarray(clip)
    pitch = {"ratio": ratio_of(key)} if fractional else {"semitones": key}
    return np.asarray(plova.shift(clip, sample_rate=RATE, channels_first=channels_first,
                                  **pitch))


def check_draws(keys, low, high, fractional):
    drawn = [k for k in keys if k is not None]
    assert drawn and len(drawn) < len(keys)  # with p = 0.5 and 40 examples
    assert all(low <= k <= high for k in drawn)
    assert all(isinstance(k, float if fractional else int) for k in drawn)
    assert len(set(drawn)) > 1


@pytest.mark.parametrize("fractional", [False, True])
def test_numpy_transform_shifts_the_examples_it_draws(fractional):
    rng = np.random.default_rng(8)
    batch = rng.uniform(-1, 1, (40, 1200, 2)).astype(np.float32)
    augment = plova.PitchShift(-3, 3, p=0.5, sample_rate=RATE, seed=11, fractional=fractional)
    got = augment(batch)
    keys = augment.last_semitones
    check_draws(keys, -3, 3, fractional)
    assert got.shape == batch.shape and got.dtype == batch.dtype
    for clip, key, result in zip(batch, keys, got):
        assert np.array_equal(result, expected(clip, key, fractional, False))
    # A list of clips, as a list; one clip alone; the same seed draws the same.
    again = plova.PitchShift(-3, 3, p=0.5, sample_rate=RATE, seed=11, fractional=fractional)
    clips = list(batch)
    as_list = again(clips)
    assert again.last_semitones == keys
    assert all(np.array_equal(a, b) for a, b in zip(as_list, got))
    assert all(a is b for a, b, k in zip(as_list, clips, keys) if k is None)
    one = plova.PitchShift(-3, 3, p=1.0, sample_rate=RATE, seed=3, fractional=fractional)
    clip = batch[0]
    assert np.array_equal(one(clip), expected(clip, one.last_semitones[0], fractional, False))
    assert plova.PitchShift(p=0.0, sample_rate=RATE)(clip) is clip


def test_fractional_keys_ratios_are_correctly_rounded():
    # 2.96, -1.249 and 3.743 are keys where 2 ** (key / 12) in doubles is a unit off.
    with decimal.localcontext() as context:
        context.prec = 80
        for key in (0.5, -0.25, 3.7, -4.0, 1 / 3, 12.0, 0.0, 2.96, -1.249, 3.743):
            exact = decimal.Decimal(2) ** (decimal.Decimal(key) / 12)
            assert ratio_of(key) == float(exact), key
    assert ratio_of(12.0) == 2.0 and ratio_of(0.0) == 1.0


def test_a_pickled_transform_goes_on_with_its_stream():
    clips = [np.zeros(800, np.int16)] * 8
    augment = plova.PitchShift(-4, 4, p=0.5, sample_rate=RATE, seed=5)
    augment(clips)
    copy = pickle.loads(pickle.dumps(augment))
    augment(clips)
    copy(clips)
    assert copy.last_semitones == augment.last_semitones
    other = plova.PitchShift(-4, 4, p=0.5, sample_rate=RATE, seed=6)
    other(clips * 5)
    fresh = plova.PitchShift(-4, 4, p=0.5, sample_rate=RATE, seed=5)
    fresh(clips * 5)
    assert other.last_semitones != fresh.last_semitones


BAD_SETTINGS = [
    # (what, settings, exception, words)
    ("min above max", dict(min_semitones=3, max_semitones=-3), ValueError, ["above"]),
    ("p above 1", dict(p=1.5), ValueError, ["p must lie in 0..1"]),
    ("p NaN", dict(p=float("nan")), ValueError, ["p must be finite"]),
    ("a half key, not fractional", dict(max_semitones=2.5), ValueError, ["whole number"]),
    ("fractional not a bool", dict(fractional=1), TypeError, ["fractional"]),
    ("a negative seed", dict(seed=-1), ValueError, ["seed"]),
    ("a sample rate of 0", dict(sample_rate=0), ValueError, ["sample_rate"]),
]


@pytest.mark.parametrize("what,settings,error,words", BAD_SETTINGS,
                         ids=[case[0] for case in BAD_SETTINGS])
def test_settings_that_a_transform_refuses(what, settings, error, words):
    with pytest.raises(error) as raised:
        plova.PitchShift(**settings)
    for word in words:
        assert word in str(raised.value), what
    with pytest.raises(TypeError, match="sample_rate is required"):
        plova.PitchShift(p=1.0)(np.zeros(100, np.int16))


def test_torch_transform_shifts_each_example_by_its_draw():
    torch = torch_or_skip()
    batch = torch.rand(24, 2, 1500, generator=torch.Generator().manual_seed(1)) - 0.5
    for fractional in (False, True):
        augment = plova.torch.PitchShift(-2, 2, p=0.5, sample_rate=RATE, seed=4,
                                         fractional=fractional)
        got = augment(batch)
        keys = augment.last_semitones
        check_draws(keys + [None], -2, 2, fractional)
        assert got.shape == batch.shape and got.dtype == batch.dtype
        for clip, key, result in zip(batch, keys, got):
            assert np.array_equal(result.numpy(), expected(clip, key, fractional, True))
        again = plova.torch.PitchShift(-2, 2, p=0.5, sample_rate=RATE, seed=4,
                                       fractional=fractional)
        assert torch.equal(again(batch), got)
    # One clip (channels, time), int16, every time shifted; unseeded draws follow torch's seed.
    clip = torch.from_numpy(plova.to_int16(batch[0].numpy()))
    runs = []
    for _ in range(2):
        torch.manual_seed(9)
        augment = plova.torch.PitchShift(-4, 4, p=1.0, sample_rate=RATE)
        runs.append((augment(clip), augment.last_semitones))
    assert torch.equal(runs[0][0], runs[1][0]) and runs[0][1] == runs[1][1]
    assert np.array_equal(runs[0][0].numpy(), expected(clip, runs[0][1][0], False, True))


def test_torch_transform_pickles_with_its_generator():
    torch = torch_or_skip()
    batch = torch.zeros(10, 1, 800)
    augment = plova.torch.PitchShift(-4, 4, p=0.5, sample_rate=RATE, seed=2)
    augment(batch)
    copy = pickle.loads(pickle.dumps(augment))
    augment(batch)
    copy(batch)
    assert copy.last_semitones == augment.last_semitones


class Clips:
    """A data set of short silent clips, augmented in the workers, that gives each clip's
    key."""

    def __init__(self, augment):
        self.augment = augment

    def __len__(self):
        return 16

    def __getitem__(self, i):
        import torch

        self.augment(torch.zeros(1, 400))
        return torch.tensor(self.augment.last_semitones[0])


def test_dataloader_workers_draw_apart_and_reproducibly():
    torch = torch_or_skip()
    from torch.utils.data import DataLoader

    def keys(seed):
        augment = plova.torch.PitchShift(-12, 12, p=1.0, sample_rate=RATE, seed=seed)
        loader = DataLoader(Clips(augment), batch_size=4, num_workers=2,
                            generator=torch.Generator().manual_seed(0))
        return [batch.tolist() for batch in loader]

    first = keys(7)
    assert first == keys(7)  # the same seeds, the same draws
    # The two workers (batches 0, 2 against 1, 3) do not repeat each other.
    assert first[0] != first[1] and first[2] != first[3]
    assert first != keys(8)

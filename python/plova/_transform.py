"""Random key shifts for data augmentation: plova.PitchShift, and what plova.torch.PitchShift
shares with it (the settings, the random streams' rule, the shifts of the examples drawn)."""

from __future__ import annotations

import decimal
import os
import sys
from typing import Any, List, Optional, Tuple

import numpy as np

from . import _semitones, _whole, shift, shift_batch
from ._samples import is_tensor

# Digits of the decimal arithmetic of a fractional key's ratio: far more than a double's 17,
# so that rounding the result to a double is all but always the correctly rounded ratio.
_RATIO_DIGITS = 40


def ratio_of(key: float) -> float:
    """The pitch ratio 2 ** (key / 12) of a fractional key, rounded to a double, in decimal
    arithmetic: the same bits on every platform, whatever its maths library."""
    with decimal.localcontext() as context:
        context.prec = _RATIO_DIGITS
        return float(decimal.Decimal(2) ** (decimal.Decimal(key) / 12))


def worker_seed() -> Optional[int]:
    """The seed that torch gave this DataLoader worker (a new one for every worker of every
    epoch, drawn from the main process's torch generator), or None outside a worker. torch is
    not imported for it: in a worker it is."""
    data = sys.modules.get("torch.utils.data")
    info = data.get_worker_info() if data is not None else None
    return None if info is None else int(info.seed)


def mixed_seed(seed: int, worker: int) -> int:
    """A seed for the stream of the transform seeded `seed` in the worker seeded `worker`."""
    return int(np.random.SeedSequence([seed, worker]).generate_state(1, np.uint64)[0]) >> 1


class Settings:
    """The checked settings of a key-shift transform, and the rule of its random stream:
    seeded, it is the same on every run; inside a torch DataLoader worker it is drawn from
    the seed and the worker's seed, so that the workers, and the epochs, shift differently
    (and reproducibly, for a seeded torch); unseeded, a new process draws anew."""

    def __init__(
        self,
        min_semitones: Any,
        max_semitones: Any,
        p: Any,
        sample_rate: Any,
        seed: Any,
        fractional: Any,
        threads: Any,
    ) -> None:
        if not isinstance(fractional, (bool, np.bool_)):
            raise TypeError(f"fractional must be True or False, not {fractional!r}")
        self.fractional = bool(fractional)
        if self.fractional:
            low, high = _finite(min_semitones, "min_semitones"), _finite(max_semitones,
                                                                         "max_semitones")
        else:
            low, high = _semitones(min_semitones), _semitones(max_semitones)
        if low > high:
            raise ValueError(f"min_semitones ({low}) is above max_semitones ({high})")
        self.min_semitones, self.max_semitones = low, high
        probability = _finite(p, "p")
        if not 0 <= probability <= 1:
            raise ValueError(f"p must lie in 0..1, not {p!r}")
        self.p = probability
        if sample_rate is not None:
            _whole(sample_rate, "sample_rate", 1, 2**31 - 1)
        self.sample_rate = sample_rate
        if seed is not None:
            seed = _whole(seed, "seed", 0, 2**63 - 1)
        self.seed = seed
        self.threads = threads
        self.last_semitones: List[Optional[float]] = []
        self._stream: Any = None
        self._where: Optional[Tuple[str, int]] = None

    def stream(self, make: Any) -> Any:
        """This process's random stream: `make(seed)` makes one (None: seeded by the system)."""
        worker = worker_seed()
        where = ("worker", worker) if worker is not None else ("process", os.getpid())
        if where != self._where:
            if worker is not None:
                self._stream = make(worker if self.seed is None else mixed_seed(self.seed, worker))
            elif self._stream is None or self.seed is None:
                self._stream = make(self.seed)
            # else: a seeded copy in another process goes on with its stream
            self._where = where
        return self._stream

    def rate(self, sample_rate: Any) -> Any:
        if sample_rate is not None:
            return sample_rate
        if self.sample_rate is None:
            raise TypeError("sample_rate is required: give it to the transform or to the call")
        return self.sample_rate

    def keys(self, chosen: List[bool], keys: List[float]) -> List[Optional[float]]:
        """The key of each example: its draw where it was chosen, else None. Whole keys are
        ints."""
        made = [k if c else None for c, k in zip(chosen, keys)]
        self.last_semitones = made
        return made

    def apply(
        self, samples: Any, keys: List[Optional[float]], sample_rate: Any, channels_first: bool,
        one_clip: bool,
    ) -> Any:
        """The examples of `samples` shifted by their keys, those without one as they are."""
        rate = self.rate(sample_rate)
        index = [i for i, k in enumerate(keys) if k is not None]
        chosen = [keys[i] for i in index]
        # Whole keys as semitones, fractional ones as their ratios.
        name = "ratio" if self.fractional else "semitones"
        values = [ratio_of(k) for k in chosen] if self.fractional else chosen
        common = dict(sample_rate=rate, threads=self.threads, channels_first=channels_first)
        if one_clip:
            if not index:
                return samples
            return shift(samples, **common, **{name: values[0]})
        if isinstance(samples, (list, tuple)):
            result = list(samples)
            shifted = shift_batch([samples[i] for i in index], **common, **{name: values})
            for i, clip in zip(index, shifted):
                result[i] = clip
            return result
        if len(index) == len(keys):
            return shift_batch(samples, **common, **{name: values})
        result = samples.clone() if is_tensor(samples) else samples.copy()
        if index:
            result[index] = shift_batch(samples[index], **common, **{name: values})
        return result


def _finite(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not np.isfinite(number):
        raise ValueError(f"{name} must be finite, not {value!r}")
    return number


class PitchShift:
    """Random key shifts for data augmentation, per example, reproducible with a seed.

    Each example is shifted with probability p by a key drawn uniformly from
    min_semitones..max_semitones (whole numbers, both ends included; or with fractional=True
    any value in between, at the pitch ratio 2 ** (key / 12)), through plova.shift_batch:
    lengths kept to the frame, float samples quantised to 16 bits. Examples not chosen come
    back as they are. Works on numpy arrays and torch tensors of the dtypes plova.shift takes;
    plova.torch.PitchShift is the torch.nn.Module over (batch, channels, time).

        augment = plova.PitchShift(-4, 4, p=0.5, sample_rate=16000, seed=0)
        clip = augment(clip)            # one clip: (frames,) or (frames, channels)
        batch = augment(batch)          # (clips, frames, channels), or a list of clips

    Args:
        min_semitones, max_semitones: the range of keys, ends included.
        p: the probability that an example is shifted, 0..1.
        sample_rate: frames per second of the examples, or given to each call.
        seed: a whole number for the same draws on every run, None for the system's entropy.
            Inside a torch DataLoader worker the draws come from the seed and the worker's
            seed (a new one per worker and epoch, reproducible when torch is seeded), so that
            workers and epochs do not repeat each other.
        fractional: draw keys from the continuous range rather than whole numbers.
        channels_first: the examples are (channels, frames), or (clips, channels, frames).
        threads: threads for each call, None for as many as the process may run on.

    Attributes:
        last_semitones: the key of each example of the last call, None where not shifted.

    It pickles with its random stream's state (for DataLoader workers and checkpoints).
    """

    def __init__(
        self,
        min_semitones: float = -4,
        max_semitones: float = 4,
        p: float = 0.5,
        sample_rate: Optional[int] = None,
        seed: Optional[int] = None,
        *,
        fractional: bool = False,
        channels_first: bool = False,
        threads: Optional[int] = None,
    ) -> None:
        if not isinstance(channels_first, (bool, np.bool_)):
            raise TypeError(f"channels_first must be True or False, not {channels_first!r}")
        self.channels_first = bool(channels_first)
        self.settings = Settings(min_semitones, max_semitones, p, sample_rate, seed, fractional,
                                 threads)

    @property
    def last_semitones(self) -> List[Optional[float]]:
        return self.settings.last_semitones

    def __call__(self, samples: Any, sample_rate: Optional[int] = None) -> Any:
        """`samples` (one clip, a 3-D batch or a list of clips) with each example shifted by
        its draw; a new array or list of the input's kind, or the clip itself when it was not
        shifted."""
        one_clip = not isinstance(samples, (list, tuple)) and getattr(samples, "ndim", 0) < 3
        n = 1 if one_clip else len(samples)
        s = self.settings
        rng = s.stream(np.random.default_rng)
        chosen = (rng.random(n) < s.p).tolist()
        if s.fractional:
            keys = rng.uniform(s.min_semitones, s.max_semitones, n).tolist()
        else:
            keys = rng.integers(s.min_semitones, s.max_semitones, endpoint=True, size=n).tolist()
        return s.apply(samples, s.keys(chosen, keys), sample_rate, self.channels_first, one_clip)

    def __repr__(self) -> str:
        s = self.settings
        return (
            f"plova.PitchShift(min_semitones={s.min_semitones}, max_semitones={s.max_semitones}, "
            f"p={s.p}, sample_rate={s.sample_rate}, seed={s.seed}, fractional={s.fractional}, "
            f"channels_first={self.channels_first})"
        )

"""plova for torch: PitchShift, random key shifts as a torch.nn.Module.

    import plova.torch
    augment = plova.torch.PitchShift(-4, 4, p=0.5, sample_rate=16000)
    batch = augment(batch)              # (batch, channels, time), or (channels, time)

Importing this module imports torch; the rest of plova does not.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

import torch

from ._transform import Settings

__all__ = ["PitchShift"]


class PitchShift(torch.nn.Module):
    """Random key shifts for data augmentation, one key per example, as a torch.nn.Module.

    Each example of a (batch, channels, time) tensor, or the one clip of a (channels, time)
    tensor, is shifted with probability p by a key drawn uniformly from
    min_semitones..max_semitones (whole numbers, both ends included; or with fractional=True
    any value in between, at the pitch ratio 2 ** (key / 12)), through plova.shift_batch: the
    length kept to the frame, float samples quantised to 16 bits, uint8 and int16 samples
    byte for byte as the plova command shifts them. Examples not chosen come back as they are.
    Tensors off the CPU are converted on it and moved back. No gradient flows through.

    Args:
        min_semitones, max_semitones: the range of keys, ends included.
        p: the probability that an example is shifted, 0..1.
        sample_rate: frames per second, or given to each call.
        seed: None to draw from torch's global generator (which torch.manual_seed sets, and
            which DataLoader seeds anew in each worker); a whole number for a torch.Generator
            of the module's own, the same draws on every run. Inside a DataLoader worker that
            generator is seeded from the seed and the worker's seed, so that workers and
            epochs do not repeat each other.
        fractional: draw keys from the continuous range rather than whole numbers.
        threads: threads for each call, None for as many as the process may run on.

    Attributes:
        last_semitones: the key of each example of the last call, None where not shifted.

    It pickles with its generator's state (for DataLoader workers and checkpoints).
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
        threads: Optional[int] = None,
    ) -> None:
        super().__init__()
        self.settings = Settings(min_semitones, max_semitones, p, sample_rate, seed, fractional,
                                 threads)

    @property
    def last_semitones(self) -> List[Optional[float]]:
        return self.settings.last_semitones

    def _generator(self) -> Optional[torch.Generator]:
        def make(seed: Optional[int]) -> Optional[torch.Generator]:
            if seed is None:  # torch's global generator
                return None
            generator = torch.Generator()
            generator.manual_seed(seed)
            return generator

        return self.settings.stream(make)

    def forward(self, samples: torch.Tensor, sample_rate: Optional[int] = None) -> torch.Tensor:
        """`samples` with each example shifted by its draw: a new tensor of its dtype, shape
        and device, or the clip itself when it was not shifted."""
        if not isinstance(samples, torch.Tensor):
            raise TypeError(f"samples must be a torch tensor, not {type(samples).__name__}")
        if samples.dim() not in (1, 2, 3):
            raise ValueError(
                f"samples must be shaped (batch, channels, time) or (channels, time), not "
                f"{tuple(samples.shape)}"
            )
        one_clip = samples.dim() < 3
        n = 1 if one_clip else samples.shape[0]
        s = self.settings
        generator = self._generator()
        chosen = (torch.rand(n, generator=generator, dtype=torch.float64) < s.p).tolist()
        if s.fractional:
            span = s.max_semitones - s.min_semitones
            draws = torch.rand(n, generator=generator, dtype=torch.float64)
            keys = (s.min_semitones + span * draws).tolist()
        else:
            keys = torch.randint(s.min_semitones, s.max_semitones + 1, (n,),
                                 generator=generator).tolist()
        return s.apply(samples, s.keys(chosen, keys), sample_rate, True, one_clip)

    def extra_repr(self) -> str:
        s = self.settings
        return (
            f"min_semitones={s.min_semitones}, max_semitones={s.max_semitones}, p={s.p}, "
            f"sample_rate={s.sample_rate}, seed={s.seed}, fractional={s.fractional}"
        )

    def __getstate__(self) -> Dict[str, Any]:
        # A torch.Generator does not pickle: its state does.
        state = self.__dict__.copy()
        settings = state["settings"] = _copy(self.settings)
        if isinstance(settings._stream, torch.Generator):
            settings._stream = ("torch.Generator", settings._stream.get_state())
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        settings = state["settings"]
        if isinstance(settings._stream, tuple):
            generator = torch.Generator()
            generator.set_state(settings._stream[1])
            settings._stream = generator
        super().__setstate__(state)


def _copy(settings: Settings) -> Settings:
    copied = Settings.__new__(Settings)
    copied.__dict__.update(settings.__dict__)
    return copied

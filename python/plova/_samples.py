"""How callers hold samples, and the one rule between float audio and 16-bit PCM.

The converter reads C-contiguous frames of uint8 or little-endian int16 samples, channels
interleaved. Callers hold uint8, int16, float32 or float64 samples, in numpy arrays or torch
tensors, frames first or channels first. `take` turns the caller's samples into the converter's
and `give` turns the converter's result back into the caller's kind, dtype, layout and device.
Float samples cross through `to_int16` and `to_float`: the library's one float rule
(wav/float_audio.h), which every surface that takes float audio shares. torch is never
imported here: a tensor can only come in once its caller has imported torch.
"""

from __future__ import annotations

import sys
from typing import Any, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _plova

# The core reads 16-bit samples as a WAV file holds them: little-endian.
_INT16_LE = np.dtype("<i2")
# The float dtypes that go through the float rule and come back as they came.
_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))
# What the conversions take, for messages.
_TAKEN = "uint8, int16, float32 or float64"


def to_int16(samples: npt.ArrayLike) -> np.ndarray:
    """Float audio (full scale -1.0 to 1.0) as int16 samples.

    Each value x becomes round(x * 32768) with halves rounded up (toward +infinity: 0.5 gives
    1, -0.5 gives 0, -1.5 gives -1), then clipped to -32768..32767: 1.0 gives 32767 (clipped),
    -1.0 gives -32768, and anything beyond, infinities included, clips. This is the rule of
    plova's web page and of the library (float_audio_to_pcm16), computed by the library; its
    steps are exact, so the result is the same on every platform, and to_float() inverts it
    exactly for every int16 value. shift() applies it by itself to float samples.

    Args:
        samples: an array (or anything numpy reads as one: a list, a CPU torch tensor) of
            float16, float32, float64 or longdouble values, any shape, any strides.

    Returns:
        A new C-contiguous int16 array of the same shape.

    Raises:
        TypeError: samples that are not floating point (integer PCM: scale it to -1..1).
        ValueError: a NaN among the samples, which has no 16-bit value.
    """
    x = np.asarray(samples)
    if x.dtype.kind != "f":
        raise TypeError(
            f"to_int16 takes float samples, not {x.dtype}: scale integer PCM of other sizes "
            f"to -1..1 first (int32: x / 2**31); uint8 and int16 samples go to plova.shift as "
            f"they are"
        )
    # float16 goes through float32, which holds each of its values; the byte order becomes
    # the machine's.
    x = x.astype(np.result_type(x.dtype, np.float32), order="C", copy=False)
    out = np.empty(x.shape, np.int16)
    if _plova.to_int16(x, out) != 0:
        raise ValueError("to_int16: the samples hold NaN, which has no 16-bit value")
    return out


def to_float(samples: np.ndarray, dtype: npt.DTypeLike = np.float32) -> np.ndarray:
    """PCM samples as float audio: int16 k becomes k / 32768, uint8 u becomes (u - 128) / 128.

    Exact in float32 and float64; to_int16() gives int16 samples back unchanged.

    Args:
        samples: a numpy array of int16 or uint8 samples, any shape.
        dtype: float32 (the default) or float64.

    Returns:
        A new C-contiguous array of that dtype and the same shape, within -1.0 .. 1.0
        (32767 / 32768 at the top).

    Raises:
        TypeError: samples that are not uint8 or int16, or another dtype asked for.
    """
    target = np.dtype(dtype)
    if target not in _FLOATS:
        raise TypeError(f"to_float makes float32 or float64, not {target}")
    if not isinstance(samples, np.ndarray):
        raise TypeError(f"to_float takes a numpy array, not {type(samples).__name__}")
    if samples.dtype == np.uint8:
        pcm = np.require(samples, requirements="C")
    elif samples.dtype.kind == "i" and samples.dtype.itemsize == 2:
        pcm = samples.astype(np.int16, order="C", copy=False)
    else:
        raise TypeError(f"to_float takes uint8 or int16 samples, not {samples.dtype}")
    out = np.empty(pcm.shape, target)
    _plova.to_float(pcm, out)
    return out


def is_tensor(value: Any) -> bool:
    """Whether `value` is a torch tensor (False whenever torch has not been imported)."""
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(value, getattr(torch, "Tensor", ()))


class Held(NamedTuple):
    """How the caller holds samples: what give() needs to hand a result back alike."""

    dtype: np.dtype  # as numpy sees the samples
    shape: Tuple[int, ...]
    channels_first: bool
    tensor: Optional[Any]  # the caller's tensor (its type, dtype and device), None for numpy


def _numpy_of(samples: Any, what: str) -> Tuple[np.ndarray, Optional[Any]]:
    """`samples` as a numpy array on the CPU (a view where it can be), and the tensor it came
    from (None for a numpy array)."""
    if isinstance(samples, np.ndarray):
        return samples, None
    if is_tensor(samples):
        import torch  # imported already: is_tensor said so

        if samples.dtype not in (torch.uint8, torch.int16, torch.float32, torch.float64):
            raise TypeError(f"{what} must hold {_TAKEN} samples, not {samples.dtype}")
        return samples.detach().cpu().numpy(), samples
    raise TypeError(
        f"{what} must be a numpy array or a torch tensor of {_TAKEN} samples, not "
        f"{type(samples).__name__}"
    )


def _check_dtype(dtype: np.dtype, what: str) -> None:
    if dtype == np.uint8 or dtype in _FLOATS or dtype.kind == "i" and dtype.itemsize == 2:
        return
    hint = ""
    if dtype.kind in "iu":
        hint = ": scale other integer PCM to float in -1..1 first (int32: x / 2**31)"
    elif dtype.kind == "f":
        hint = ": convert it to float32 first"
    raise TypeError(f"{what} must hold {_TAKEN} samples, not {dtype}{hint}")


def _check_shape(shape: Tuple[int, ...], batch: bool, channels_first: bool, what: str) -> None:
    """Refuses shapes that are not one clip (or, for a batch, clips of equal length) of one or
    two channels, with the fix where one is likely."""
    frames_axis, channel_axis = (-1, -2) if channels_first else (-2, -1)
    layout = "(channels, frames)" if channels_first else "(frames, channels)"
    if batch and len(shape) != 3:
        per_clip = "(clips, channels, frames)" if channels_first else "(clips, frames, channels)"
        hint = ""
        if len(shape) == 2:
            hint = (
                "; give mono clips as (clips, frames, 1), x[:, :, None], or (clips, 1, frames), "
                "x[:, None, :], with channels_first=True; or pass a list"
            )
        raise ValueError(f"a batch array must be shaped {per_clip}, not {shape}{hint}")
    if not batch and len(shape) not in (1, 2):
        raise ValueError(
            f"{what} must be shaped (frames,) or {layout}, not {shape}"
            + ("; use plova.shift_batch for several clips" if len(shape) == 3 else "")
        )
    if len(shape) == 1:
        return
    channels, frames = shape[channel_axis], shape[frames_axis]
    if channels in (1, 2):
        return
    hint = ""
    if frames in (1, 2):
        fix = "drop channels_first" if channels_first else "pass channels_first=True"
        swap = ".T" if len(shape) == 2 else "swap the last two axes"
        order = "frames first" if channels_first else "channels first"
        hint = f"; it looks {order}: {fix}, or {swap}"
    raise ValueError(
        f"{what} must have one or two channels ({layout}), not {channels}: shape {shape}{hint}"
    )


def take(
    samples: Any, what: str, *, channels_first: bool = False, batch: bool = False
) -> Tuple[np.ndarray, int, Held]:
    """The converter's frames of `samples` (one clip, or for `batch` a 3-D array of clips of
    equal length), its channel count, and how the caller holds them.

    The frames are a C-contiguous uint8 or little-endian int16 array shaped (frames,),
    (frames, channels) or (clips, frames, channels): the caller's own memory where it is laid
    out so, else a new array (float samples through to_int16). Raises TypeError and ValueError
    for what the converter cannot take, naming `what`.
    """
    array, tensor = _numpy_of(samples, what)
    _check_dtype(array.dtype, what)
    _check_shape(array.shape, batch, channels_first, what)
    held = Held(array.dtype, array.shape, channels_first and array.ndim > 1, tensor)
    if array.dtype in _FLOATS:  # in the caller's layout, which is contiguous more often
        array = to_int16(array)
    frames = np.swapaxes(array, -1, -2) if held.channels_first else array
    channels = 1 if frames.ndim == 1 else frames.shape[-1]
    core = np.uint8 if array.dtype == np.uint8 else _INT16_LE
    return np.ascontiguousarray(frames, dtype=core), channels, held


def give(frames: np.ndarray, held: Held) -> Any:
    """The converter's `frames` (as take() made them) in the caller's kind, dtype, shape and
    device: a new C-contiguous array or tensor."""
    if held.channels_first:
        frames = np.ascontiguousarray(np.swapaxes(frames, -1, -2))
    if held.dtype in _FLOATS:
        frames = to_float(frames, held.dtype)
    result = frames.reshape(held.shape).astype(held.dtype, copy=False)
    if held.tensor is None:
        return result
    import torch  # imported already: the samples were a tensor

    return torch.from_numpy(result).to(held.tensor.device)


def check_out(value: Any, held: Held, what: str) -> None:
    """Refuses `value` as a place for the result unless it is of the kind, dtype, device and
    shape of the samples that `held` describes, and writeable."""
    if held.tensor is not None:
        if not is_tensor(value):
            raise TypeError(f"{what} must be a torch tensor, as the samples are")
        if value.dtype != held.tensor.dtype or value.device != held.tensor.device:
            raise TypeError(
                f"{what} must have the dtype and device of samples, {held.tensor.dtype} on "
                f"{held.tensor.device}, not {value.dtype} on {value.device}"
            )
        shape, writeable = tuple(value.shape), True
    else:
        if not isinstance(value, np.ndarray):
            raise TypeError(f"{what} must be a numpy array, not {type(value).__name__}")
        if value.dtype != held.dtype:
            raise TypeError(
                f"{what} must have the dtype of samples, {held.dtype}, not {value.dtype}"
            )
        shape, writeable = value.shape, value.flags.writeable
    if shape != held.shape:
        raise ValueError(f"{what} must have the shape of samples, {held.shape}, not {shape}")
    if not writeable:
        raise ValueError(f"{what} is read-only")

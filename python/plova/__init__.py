"""plova: whole-semitone key shifts of PCM audio that keep its length.

The same converter as the plova command, on numpy arrays and on WAV files: the output has the
input's length to the frame, the same bytes on every platform and number of threads, and
exactly the bytes that the command writes.

    import numpy as np, plova
    up = plova.shift(samples, 7, sample_rate=44100)   # uint8 or int16, (frames,) or (frames, 2)
    x16 = plova.to_int16(float_audio)                  # float audio in -1..1 to int16, and
    back = plova.to_float(plova.shift(x16, -2, sample_rate=16000))   # back to float32
    clips = plova.shift_batch([a, b, c], [2, -3, 5], sample_rate=16000)   # on all cores
    plova.shift_file("in.wav", "out.wav", 7)           # as `plova in.wav out.wav 7`

Functions: shift, shift_batch, shift_file, to_int16, to_float, ratio. Failures raise
PlovaError subclasses that carry plova's status code and message (PlovaFileError and
PlovaWriteError are OSErrors, PlovaFormatError a ValueError, PlovaMemoryError a MemoryError);
arguments that plova cannot take raise TypeError or ValueError before anything is converted.
"""

from __future__ import annotations

import operator
import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _plova

__version__: str = _plova.__version__

__all__ = [
    "PlovaError",
    "PlovaFileError",
    "PlovaFormatError",
    "PlovaMemoryError",
    "PlovaWriteError",
    "ShiftReport",
    "__version__",
    "ratio",
    "shift",
    "shift_batch",
    "shift_file",
    "to_float",
    "to_int16",
]

# Key shifts and sample rates are the command line's signed 32-bit integers.
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
# The core reads 16-bit samples as a WAV file holds them: little-endian.
_INT16_LE = np.dtype("<i2")
# Full scale of 16-bit samples, and of 8-bit ones around their midpoint 128.
_SCALE16 = 32768
_SCALE8 = 128


class PlovaError(Exception):
    """A conversion that plova could not do.

    Attributes:
        status: plova's status code, as the command line would exit with (1, 2, 7, 58).
        message: what the status means, in words.
    """

    def __init__(self, status: int, message: str, detail: str = "") -> None:
        self.status = status
        self.message = message
        self.detail = detail
        text = f"{message} (plova status {status})"
        super().__init__(f"{text}: {detail}" if detail else text)

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled as built, so that a failure crosses to another process (a batch's workers).
        return (type(self), (self.status, self.message, self.detail))


class PlovaFileError(PlovaError, OSError):
    """Status 1: a file could not be opened, positioned or read, or the output names the input
    file."""


class PlovaWriteError(PlovaError, OSError):
    """Status 2: a write to the output came up short (a full disk, a file-size limit)."""


class PlovaMemoryError(PlovaError, MemoryError):
    """Status 7: out of memory."""


class PlovaFormatError(PlovaError, ValueError):
    """Status 58: not a WAV file plova can read (24- or 32-bit, floating point, more than two
    channels, compressed, not RIFF/WAVE)."""


_ERRORS = {
    _plova.STATUS_FILE_ERROR: PlovaFileError,
    _plova.STATUS_WRITE_ERROR: PlovaWriteError,
    _plova.STATUS_NO_MEMORY: PlovaMemoryError,
    _plova.STATUS_BAD_FORMAT: PlovaFormatError,
}


def _check(status: int, detail: str = "") -> None:
    if status != _plova.STATUS_OK:
        error = _ERRORS.get(status, PlovaError)
        raise error(status, _plova.status_message(status), detail)


class ShiftReport(NamedTuple):
    """What the plova command's report line says about a conversion.

    Attributes:
        semitones: the key shift.
        ratio: the pitch ratio used, input frames per output frame (1.498307... for +7).
    """

    semitones: int
    ratio: float


def _whole(value: Any, name: str, low: int, high: int) -> int:
    """`value` as an int in low..high: an integer, or a float with a whole value."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        if not isinstance(value, (float, np.floating)):
            raise TypeError(
                f"{name} must be a whole number, not {type(value).__name__}"
            ) from None
        if not float(value).is_integer():
            raise ValueError(f"{name} must be a whole number, not {value!r}") from None
        number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, not {number}")
    return number


def _semitones(value: Any) -> int:
    return _whole(value, "semitones", _INT32_MIN, _INT32_MAX)


def _sample_rate(value: Any) -> int:
    if value is None:
        raise TypeError("sample_rate is required (frames per second, such as 44100)")
    return _whole(value, "sample_rate", 1, _INT32_MAX)


def _threads(value: Optional[int]) -> int:
    """The core's thread count: 0 (as many as the process may run on) for None."""
    if value is None:
        return 0
    return _whole(value, "threads", 1, _INT32_MAX)


def _cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def _layout(samples: Any, what: str) -> np.dtype:
    """The dtype in which the core reads `samples`: uint8, or little-endian int16."""
    if not isinstance(samples, np.ndarray):
        raise TypeError(
            f"{what} must be a numpy array of uint8 or int16 samples, not "
            f"{type(samples).__name__}"
        )
    dtype = samples.dtype
    if dtype == np.uint8:
        return dtype
    if dtype.kind == "i" and dtype.itemsize == 2:
        return _INT16_LE
    raise TypeError(
        f"{what} must hold uint8 or int16 samples, not {dtype}: convert float audio with "
        f"plova.to_int16() first (plova does not cast samples by itself)"
    )


def _channel_count(channels: int, shape: Tuple[int, ...], what: str) -> int:
    if channels not in (1, 2):
        raise ValueError(
            f"{what} must have one or two channels (frames first, as in a WAV file), "
            f"not {channels}: shape {shape}"
        )
    return channels


def _core_layout(samples: Any, what: str) -> Tuple[np.ndarray, int]:
    """`samples` as the core reads them (C-contiguous uint8 or little-endian int16, copied only
    where they are not), and their channel count."""
    layout = _layout(samples, what)
    if samples.ndim not in (1, 2):
        raise ValueError(
            f"{what} must be shaped (frames,) or (frames, channels), not {samples.shape}"
            + ("; use plova.shift_batch for several clips" if samples.ndim == 3 else "")
        )
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    _channel_count(channels, samples.shape, what)
    return np.ascontiguousarray(samples, dtype=layout), channels


def _output_for(out: Optional[np.ndarray], samples: np.ndarray, data: np.ndarray) -> np.ndarray:
    """Where the core writes: `out` itself where it can, else a new array like `data`."""
    if out is None:
        return np.empty_like(data)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.dtype != samples.dtype:
        raise TypeError(f"out must have the dtype of samples, {samples.dtype}, not {out.dtype}")
    if out.shape != samples.shape:
        raise ValueError(f"out must have the shape of samples, {samples.shape}, not {out.shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if np.may_share_memory(out, samples):
        raise ValueError("out must not share memory with samples")
    if out.flags.c_contiguous and out.dtype == data.dtype:
        return out
    return np.empty_like(data)


def _deliver(target: np.ndarray, out: Optional[np.ndarray], samples: np.ndarray) -> np.ndarray:
    """The result in the caller's shape and dtype: into `out` when given."""
    if out is not None:
        if target is not out:
            out[...] = target.reshape(out.shape)
        return out
    return target.reshape(samples.shape).astype(samples.dtype, copy=False)


def shift(
    samples: np.ndarray,
    semitones: int,
    *,
    sample_rate: int,
    threads: Optional[int] = 1,
    out: Optional[np.ndarray] = None,
) -> np.ndarray:
    """Shifts the key of PCM samples by whole semitones, keeping their length.

    The result is byte for byte what the plova command writes into the data chunk of a WAV
    file holding these samples at this sample rate, on any number of threads.

    Args:
        samples: a numpy array of dtype uint8 (8-bit, unsigned, 128 is silence) or int16,
            shaped (frames,) for mono or (frames, channels) with 1 or 2 channels: frames first,
            as in a WAV file and as soundfile returns them. A view that is not C-contiguous
            (a slice with a step, a transpose) is copied first; int16 in big-endian byte order
            too. Float audio goes through to_int16 first: nothing is cast here.
        semitones: the key shift, a whole number (12 is an octave up, -12 an octave down).
        sample_rate: frames per second, 1 or more; it sets the 100 ms segments.
        threads: how many threads to share the conversion among, None for as many as the
            process may run on. The bytes are the same on any number.
        out: where to put the result: an array of the same dtype and shape, writeable and not
            sharing memory with samples.

    Returns:
        A new array of the dtype and shape of samples, or `out`. An empty array gives an empty
        array.

    The GIL is released while the conversion runs, so other Python threads run meanwhile and
    several conversions on different threads run in parallel. Ctrl-C stops a long conversion
    within a fraction of a second and raises KeyboardInterrupt.

    Raises:
        TypeError: samples that are not a numpy array of uint8 or int16 (float audio: use
            to_int16), out of another dtype, a shift or rate that is not a number.
        ValueError: a 0-D array, more than two channels, a sample rate below 1, a shift that
            is not a whole number, threads below 1, an unsuitable `out`.
        PlovaMemoryError: out of memory.
    """
    data, channels = _core_layout(samples, "samples")
    key = _semitones(semitones)
    rate = _sample_rate(sample_rate)
    count = _threads(threads)
    target = _output_for(out, samples, data)
    _check(_plova.shift(data, target, channels, rate, key, count))
    return _deliver(target, out, samples)


@overload
def shift_batch(
    clips: np.ndarray,
    semitones: Union[int, Sequence[int]],
    *,
    sample_rate: Union[int, Sequence[int]],
    threads: Optional[int] = None,
) -> np.ndarray: ...


@overload
def shift_batch(
    clips: Sequence[np.ndarray],
    semitones: Union[int, Sequence[int]],
    *,
    sample_rate: Union[int, Sequence[int]],
    threads: Optional[int] = None,
) -> List[np.ndarray]: ...


def shift_batch(
    clips: Union[np.ndarray, Sequence[np.ndarray]],
    semitones: Union[int, Sequence[int]],
    *,
    sample_rate: Union[int, Sequence[int]],
    threads: Optional[int] = None,
) -> Union[np.ndarray, List[np.ndarray]]:
    """Shifts many clips at once on all cores, each by its own number of semitones.

    Every clip comes out byte for byte as shift() makes it alone: the clips are shared out
    among the threads, one clip to a thread at a time.

    Args:
        clips: a list (or tuple) of arrays, each as shift() takes them (lengths, channel counts
            and dtypes may differ); or a 3-D array of equal-length clips shaped
            (clips, frames, channels), uint8 or int16.
        semitones: one key shift for every clip, or a sequence with one per clip.
        sample_rate: one sample rate for every clip, or a sequence with one per clip.
        threads: how many threads convert clips side by side, None for as many as the process
            may run on.

    Returns:
        For a list, a list of new arrays in the clips' order; for a 3-D array, a new array of
        its dtype and shape.

    The GIL is released while the clips convert, and Ctrl-C stops the batch within a fraction
    of a second with KeyboardInterrupt.

    Raises:
        TypeError, ValueError: as shift() for any clip (the message names it), a count of
            shifts or sample rates that does not match the clips, a 2-D array (ambiguous: give
            (clips, frames, 1) for mono clips, or a list).
        PlovaMemoryError: out of memory.
    """
    if isinstance(clips, np.ndarray):
        if clips.ndim != 3:
            raise ValueError(
                "a batch array must be shaped (clips, frames, channels), not "
                f"{clips.shape}; give mono clips as (clips, frames, 1), or pass a list"
            )
        layout = _layout(clips, "clips")
        channel_count = _channel_count(clips.shape[2], clips.shape, "clips")
        data = np.ascontiguousarray(clips, dtype=layout)
        result = np.empty_like(data)
        inputs = list(data)
        outputs = list(result)
        channels = [channel_count] * len(inputs)
    elif isinstance(clips, (list, tuple)):
        inputs, channels = [], []
        for i, clip in enumerate(clips):
            data, count = _core_layout(clip, f"clip {i}")
            inputs.append(data)
            channels.append(count)
        outputs = [np.empty_like(data) for data in inputs]
    else:
        raise TypeError(
            "clips must be a list of arrays or a 3-D array (clips, frames, channels), not "
            f"{type(clips).__name__}"
        )
    n = len(inputs)
    keys = _per_clip(semitones, n, "semitones", _semitones)
    rates = _per_clip(sample_rate, n, "sample_rate", _sample_rate)
    count = _threads(threads) or _cores()
    statuses = _plova.shift_batch(inputs, outputs, channels, rates, keys, count)
    for i, status in enumerate(statuses):
        _check(status, f"clip {i}")
    if isinstance(clips, np.ndarray):
        return result.astype(clips.dtype, copy=False)
    return [
        target.reshape(clip.shape).astype(clip.dtype, copy=False)
        for target, clip in zip(outputs, clips)
    ]


def _per_clip(value: Any, n: int, name: str, check: Any) -> List[int]:
    """One checked value per clip, from one value or a sequence of n."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a number or a sequence of numbers, not {value!r}")
    if isinstance(value, (Sequence, np.ndarray)):
        if len(value) != n:
            raise ValueError(f"{name} has {len(value)} values for {n} clips")
        return [check(v) for v in value]
    return [check(value)] * n


def shift_file(
    src: Union[str, "os.PathLike[str]"],
    dst: Union[str, "os.PathLike[str]"],
    semitones: int,
    *,
    threads: Optional[int] = None,
    stop: Optional[Any] = None,
) -> ShiftReport:
    """Converts a WAV file as `plova SRC DST SEMITONES` does.

    The command line's reader and writer: 8- or 16-bit PCM, mono or stereo, at any sample rate,
    streamed through a few MiB whatever the length; DST gets the same bytes as from the plova
    command. The same refusals: an output that names the input file (the same path, a link to
    it, the same name in an overlay's merged view and in one of its folders), files it cannot
    read. An existing DST is overwritten.

    Args:
        src: the input WAV file, a str or os.PathLike.
        dst: the output WAV file.
        semitones: the key shift, a whole number.
        threads: how many threads to share the conversion among, None for as many as the
            process may run on (as the command does).
        stop: None, or what another thread sets to stop the conversion, as a threading.Event
            (its is_set() is asked a few times a second): it then stops as on Ctrl-C and raises
            PlovaError with status 3.

    Returns:
        A ShiftReport: the key shift and the pitch ratio, what the command's report line says.

    The GIL is released while it runs. Ctrl-C stops it within a fraction of a second, also
    while it waits for a FIFO's reader or for room in a full pipe: DST is closed with a header
    that matches the whole frames it holds (the first frames of the whole output), and
    KeyboardInterrupt is raised.

    Raises:
        PlovaFileError: status 1, an OSError (a missing input, a folder that does not exist,
            an output that names the input, an input that fails to read).
        PlovaWriteError: status 2, an OSError (a full disk, a file-size limit).
        PlovaMemoryError: status 7.
        PlovaFormatError: status 58, a ValueError (not a WAV file plova can read).
        Each carries `status` and `message`, the command's exit status and its meaning.
        TypeError, ValueError: arguments as for shift().
    """
    key = _semitones(semitones)
    count = _threads(threads)
    paths = []
    for name, path in (("src", src), ("dst", dst)):
        encoded = os.fsencode(os.fspath(path))
        if b"\0" in encoded:
            raise ValueError(f"{name} holds a null byte: {path!r}")
        paths.append(encoded)
    status = _plova.shift_file(paths[0], paths[1], key, count, stop)
    _check(status, f"{os.fsdecode(paths[0])} -> {os.fsdecode(paths[1])}")
    return ShiftReport(key, _plova.ratio(key))


def ratio(semitones: int) -> float:
    """The pitch ratio of a key shift, exactly as the plova command computes it: 1.0 multiplied
    |semitones| times by the semitone factor (about 2^(1/12), or its reciprocal for negative
    shifts), each product rounded to a double. 2.000000000000001 for 12."""
    return _plova.ratio(_semitones(semitones))


def to_int16(samples: npt.ArrayLike) -> np.ndarray:
    """Float audio (full scale -1.0 to 1.0) as int16 samples for shift().

    Each value x becomes round(x * 32768) with halves rounded up (toward +infinity: 0.5 gives
    1, -0.5 gives 0, -1.5 gives -1), then clipped to -32768..32767: 1.0 gives 32767 (clipped),
    -1.0 gives -32768, and anything beyond, infinities included, clips. This is the rule of
    plova's web page, and to_float() inverts it exactly for every int16 value.

    Args:
        samples: an array (or anything numpy reads as one: a list, a CPU torch tensor) of
            float16, float32, float64 or longdouble values, any shape, any strides.

    Returns:
        A new C-contiguous int16 array of the same shape.

    Raises:
        TypeError: samples that are not floating point (integers are PCM already).
        ValueError: a NaN among the samples, which has no 16-bit value.
    """
    x = np.asarray(samples)
    if x.dtype.kind != "f":
        raise TypeError(
            f"to_int16 takes float samples, not {x.dtype}; int16 and uint8 samples go to "
            f"plova.shift as they are"
        )
    # Scaling by a power of two, clipping to whole bounds, floor and the fraction are exact in
    # any float type that holds 32767 (float16 does not: its values go through float32).
    work = np.result_type(x.dtype, np.float32)
    y = x.astype(work) * work.type(_SCALE16)
    if np.isnan(y).any():
        raise ValueError("to_int16: the samples hold NaN, which has no 16-bit value")
    np.clip(y, -_SCALE16, _SCALE16 - 1, out=y)
    whole = np.floor(y)
    whole += (y - whole) >= 0.5
    return whole.astype(np.int16)


def to_float(samples: np.ndarray, dtype: npt.DTypeLike = np.float32) -> np.ndarray:
    """PCM samples as float audio: int16 k becomes k / 32768, uint8 u becomes (u - 128) / 128.

    Exact in float32 and float64; to_int16() gives int16 samples back unchanged.

    Args:
        samples: a numpy array of int16 or uint8 samples, any shape.
        dtype: float32 (the default) or float64.

    Returns:
        A new array of that dtype and the same shape, within -1.0 .. 1.0 (32767 / 32768 at the
        top).

    Raises:
        TypeError: samples that are not uint8 or int16, or another dtype asked for.
    """
    target = np.dtype(dtype)
    if target not in (np.float32, np.float64):
        raise TypeError(f"to_float makes float32 or float64, not {target}")
    if not isinstance(samples, np.ndarray):
        raise TypeError(f"to_float takes a numpy array, not {type(samples).__name__}")
    if samples.dtype == np.uint8:
        return (samples.astype(target) - _SCALE8) / target.type(_SCALE8)
    if samples.dtype.kind == "i" and samples.dtype.itemsize == 2:
        return samples.astype(target) / target.type(_SCALE16)
    raise TypeError(f"to_float takes uint8 or int16 samples, not {samples.dtype}")

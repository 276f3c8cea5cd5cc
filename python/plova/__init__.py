"""plova: key shifts of audio that keep its length, byte for byte as the plova command makes
them.

The same converter as the plova command, on numpy arrays, torch tensors and audio files: the
output has the input's length to the frame, the same bytes on every platform and number of
threads, and for 8- and 16-bit PCM exactly the bytes that the command writes.

    import numpy as np, plova
    up = plova.shift(samples, 7, sample_rate=44100)    # (frames,) or (frames, 2): uint8, int16,
                                                        # float32 or float64, numpy or torch
    up = plova.shift(wave, 7, sample_rate=16000, channels_first=True)   # (channels, frames)
    bent = plova.shift(samples, ratio=1.03, sample_rate=44100)          # any pitch ratio
    clips = plova.shift_batch([a, b, c], [2, -3, 5], sample_rate=16000)  # on all cores
    plova.shift_file("in.wav", "out.wav", 7)            # as `plova in.wav out.wav 7`
    plova.shift_audio_file("in.flac", "out.flac", 7)    # FLAC, Ogg, MP3, AIFF, any WAV
    augment = plova.PitchShift(-4, 4, p=0.5, sample_rate=16000, seed=0)  # plova.torch too
    with plova.Stream(7, sample_rate=44100, channels=2) as stream:      # chunk by chunk
        parts = [stream.process(chunk) for chunk in chunks] + [stream.finish()]

Functions: shift, shift_batch, shift_file, shift_audio_file, to_int16, to_float, ratio; the
stream Stream and its generator stream_chunks; the transform PitchShift (and
plova.torch.PitchShift, a torch.nn.Module). Failures raise
PlovaError subclasses that carry plova's status code and message (PlovaFileError and
PlovaWriteError are OSErrors, PlovaFormatError a ValueError, PlovaMemoryError a MemoryError);
arguments that plova cannot take raise TypeError or ValueError before anything is converted.
torch is imported only by plova.torch: the functions take tensors once their caller has
imported it.
"""

from __future__ import annotations

import errno
import math
import operator
import os
from collections.abc import Iterable
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _plova
from ._file_errors import diagnose
from ._samples import check_out, give, is_tensor, take, to_float, to_int16

__version__: str = _plova.__version__

__all__ = [
    "AUDIO_EXTENSIONS",
    "AudioFileReport",
    "PitchShift",
    "PlovaError",
    "PlovaFileError",
    "PlovaFileNotFoundError",
    "PlovaFormatError",
    "PlovaMemoryError",
    "PlovaSettingError",
    "PlovaStreamEndedError",
    "PlovaWriteError",
    "STREAM_MAX_LATENCY",
    "ShiftReport",
    "Stream",
    "__version__",
    "ratio",
    "shift",
    "shift_audio_file",
    "shift_batch",
    "shift_file",
    "stream_chunks",
    "to_float",
    "to_int16",
]

# Key shifts and sample rates are the command line's signed 32-bit integers.
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


class PlovaError(Exception):
    """A conversion that plova could not do.

    Attributes:
        status: plova's status code, as the command line would exit with (1, 2, 7, 58).
        message: what the status means, in words.
        detail: what it concerned, in words: the clip, or the files and why.
        filename, filename2: the input and the output file of a file's conversion, as given
            (None for a conversion in memory).
        errno, strerror: the system's error number and its text, where the file system shows
            one (a missing file, a permission), else None.
    """

    def __init__(
        self,
        status: int,
        message: str,
        detail: str = "",
        errno: Optional[int] = None,
        strerror: Optional[str] = None,
        filename: Any = None,
        filename2: Any = None,
    ) -> None:
        self.status = status
        self.message = message
        self.detail = detail
        text = f"{message} (plova status {status})"
        super().__init__(f"{text}: {detail}" if detail else text)
        # Set after the base's __init__, which for an OSError resets them.
        self.errno = errno
        self.strerror = strerror
        self.filename = filename
        self.filename2 = filename2

    def __str__(self) -> str:
        # plova's words, not OSError's "[Errno 2] ..." of the same fields.
        return str(self.args[0])

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled as built, so that a failure crosses to another process (a batch's workers).
        return (
            type(self),
            (self.status, self.message, self.detail, self.errno, self.strerror, self.filename,
             self.filename2),
        )


class PlovaFileError(PlovaError, OSError):
    """Status 1: a file could not be opened, positioned or read, or the output names the input
    file. `detail` says which file and why, `errno` and `strerror` what the system says where
    it says anything."""


class PlovaFileNotFoundError(PlovaFileError, FileNotFoundError):
    """Status 1 for a file or folder that does not exist: the input, or the output's folder."""


class PlovaWriteError(PlovaError, OSError):
    """Status 2: a write to the output came up short (a full disk, a file-size limit)."""


class PlovaMemoryError(PlovaError, MemoryError):
    """Status 7: out of memory."""


class PlovaFormatError(PlovaError, ValueError):
    """Status 58: not a WAV file plova can read (24- or 32-bit, floating point, more than two
    channels, compressed, not RIFF/WAVE)."""


class PlovaSettingError(PlovaError, ValueError):
    """Status 22: a stream's setting that the library refuses, such as a key whose latency
    would pass STREAM_MAX_LATENCY frames or a key change above the stream's maximum."""


class PlovaStreamEndedError(PlovaError, RuntimeError):
    """Status 32: the stream takes no more frames (process() after finish())."""


# The longest latency a Stream may have, in frames (95 s at 44.1 kHz).
STREAM_MAX_LATENCY: int = _plova.STREAM_MAX_LATENCY

_ERRORS = {
    _plova.STATUS_FILE_ERROR: PlovaFileError,
    _plova.STATUS_WRITE_ERROR: PlovaWriteError,
    _plova.STATUS_NO_MEMORY: PlovaMemoryError,
    _plova.STATUS_BAD_FORMAT: PlovaFormatError,
    _plova.STATUS_BAD_SETTING: PlovaSettingError,
    _plova.STATUS_STREAM_ENDED: PlovaStreamEndedError,
}


def _error(
    status: int,
    detail: str = "",
    number: Optional[int] = None,
    src: Any = None,
    dst: Any = None,
) -> PlovaError:
    """The exception of `status`, with what it concerned in words, the system's error number
    where there is one, and the files of a file's conversion."""
    error = _ERRORS.get(status, PlovaError)
    if status == _plova.STATUS_FILE_ERROR and number == errno.ENOENT:
        error = PlovaFileNotFoundError
    words = os.strerror(number) if number is not None else None
    return error(status, _plova.status_message(status), detail, number, words, src, dst)


def _check(status: int, detail: str = "") -> None:
    if status != _plova.STATUS_OK:
        raise _error(status, detail)


def _check_file(status: int, src: str, dst: str, input_name: Any, output_name: Any) -> None:
    """Raises the error of a file's conversion from `src` into `dst` that ended with `status`,
    naming the files and, where the file system shows it, the system's error. `input_name`
    and `output_name` are the paths as the caller gave them."""
    if status == _plova.STATUS_OK:
        return
    number, detail = None, f"{src!r} -> {dst!r}"
    if status == _plova.STATUS_FILE_ERROR:
        number, detail = diagnose(src, dst)
    raise _error(status, detail, number, input_name, output_name)


class ShiftReport(NamedTuple):
    """What the plova command's report line says about a conversion.

    Attributes:
        semitones: the key shift, None for a conversion at a ratio given.
        ratio: the pitch ratio used, input frames per output frame (1.498307... for +7).
    """

    semitones: Optional[int]
    ratio: float


def _scalar(value: Any) -> Any:
    """A 0-D array or tensor as the Python number it holds; anything else as it is."""
    if getattr(value, "ndim", None) == 0 and hasattr(value, "item"):
        return value.item()
    return value


def _whole(value: Any, name: str, low: int, high: int) -> int:
    """`value` as an int in low..high: an integer, or a float with a whole value."""
    value = _scalar(value)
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


def _ratio(value: Any) -> float:
    """`value` as a pitch ratio: a positive finite number."""
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"ratio must be a number, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not (math.isfinite(number) and number > 0):
        raise ValueError(
            f"ratio must be a positive finite number (input frames per output frame), not "
            f"{value!r}"
        )
    return number


def _key_and_ratio(semitones: Any, ratio: Any) -> Tuple[Optional[int], float]:
    """The key shift (None for a ratio given) and the pitch ratio of a conversion."""
    if ratio is None:
        if semitones is None:
            raise TypeError("give the key shift: semitones, or a pitch ratio as ratio=")
        key = _semitones(semitones)
        return key, _plova.ratio(key)
    if semitones is not None:
        raise TypeError("give semitones or ratio, not both")
    return None, _ratio(ratio)


def _channels_first(value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"channels_first must be True or False, not {value!r}")
    return bool(value)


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


def _direct_output(out: Any, held: Any, data: np.ndarray) -> bool:
    """Whether the core can write into `out` itself: a numpy array laid out as `data`."""
    return (
        out is not None
        and held.tensor is None
        and not held.channels_first
        and out.flags.c_contiguous
        and out.dtype == data.dtype
    )


def shift(
    samples: Any,
    semitones: Optional[int] = None,
    *,
    sample_rate: int,
    ratio: Optional[float] = None,
    threads: Optional[int] = 1,
    out: Any = None,
    channels_first: bool = False,
) -> Any:
    """Shifts the key of audio samples, keeping their length.

    For uint8 and int16 samples the result is byte for byte what the plova command writes into
    the data chunk of a WAV file holding these samples at this sample rate, on any number of
    threads. Float samples go through 16 bits: to_int16(), the shift, to_float() back into
    their dtype, so that the result is quantised to 16 bits.

    Args:
        samples: a numpy array or a torch tensor of dtype uint8 (8-bit, unsigned, 128 is
            silence), int16, float32 or float64 (full scale -1.0 to 1.0), shaped (frames,) for
            mono or (frames, channels) with 1 or 2 channels: frames first, as in a WAV file and
            as soundfile returns them; or (channels, frames) with channels_first=True, as
            torch and torchaudio hold audio. A tensor off the CPU is moved to it and the result
            moved back; a tensor's gradient does not flow through (the result has none). A
            numpy view that is not C-contiguous (a slice with a step, a transpose) is copied
            first; int16 in big-endian byte order too.
        semitones: the key shift, a whole number (12 is an octave up, -12 an octave down).
        sample_rate: frames per second, 1 or more; it sets the 100 ms segments.
        ratio: in place of semitones, the pitch ratio: input frames per output frame, any
            positive finite number (2.0 an octave up, 2 ** (cents / 1200) for a shift in
            cents). A key shift of k semitones uses ratio(k), which the plova command computes
            as 1.0 multiplied |k| times by the semitone factor (about 2 ** (k / 12)).
        threads: how many threads to share the conversion among, None for as many as the
            process may run on. The bytes are the same on any number.
        out: where to put the result: an array (or tensor) of the kind, dtype and shape of
            samples, writeable and not sharing memory with them.
        channels_first: read 2-D samples as (channels, frames) and give the result so.

    Returns:
        A new array or tensor of the kind, dtype, shape and device of samples (C-contiguous),
        or `out`. An empty array gives an empty array.

    The GIL is released while the conversion runs, so other Python threads run meanwhile and
    several conversions on different threads run in parallel. Ctrl-C stops a long conversion
    within a fraction of a second and raises KeyboardInterrupt.

    Raises:
        TypeError: samples that are not an array or a tensor of a dtype above (int32: scale
            it to float first), out of another kind or dtype, a shift, ratio or rate that is
            not a number, both or neither of semitones and ratio.
        ValueError: a 0-D array, more than two channels (the message says when the samples
            look channels first, or frames first), a sample rate below 1, a shift that is not
            a whole number, a ratio that is not positive and finite, NaN among float samples,
            threads below 1, an unsuitable `out`.
        PlovaMemoryError: out of memory.
    """
    data, channels, held = take(samples, "samples", channels_first=_channels_first(channels_first))
    _, pitch = _key_and_ratio(semitones, ratio)
    rate = _sample_rate(sample_rate)
    count = _threads(threads)
    if out is not None:
        check_out(out, held, "out")
        if held.tensor is None and np.may_share_memory(out, samples):
            raise ValueError("out must not share memory with samples")
    target = out if _direct_output(out, held, data) else np.empty_like(data)
    _check(_plova.shift(data, target, channels, rate, pitch, count))
    if target is out:
        return out
    result = give(target, held)
    if out is None:
        return result
    if held.tensor is None:
        out[...] = result
    else:
        out.copy_(result)
    return out


@overload
def shift_batch(
    clips: np.ndarray,
    semitones: Union[int, Sequence[int], None] = None,
    *,
    sample_rate: Union[int, Sequence[int]],
    ratio: Union[float, Sequence[float], None] = None,
    threads: Optional[int] = None,
    channels_first: bool = False,
) -> np.ndarray: ...


@overload
def shift_batch(
    clips: Sequence[Any],
    semitones: Union[int, Sequence[int], None] = None,
    *,
    sample_rate: Union[int, Sequence[int]],
    ratio: Union[float, Sequence[float], None] = None,
    threads: Optional[int] = None,
    channels_first: bool = False,
) -> List[Any]: ...


def shift_batch(
    clips: Any,
    semitones: Any = None,
    *,
    sample_rate: Any,
    ratio: Any = None,
    threads: Optional[int] = None,
    channels_first: bool = False,
) -> Any:
    """Shifts many clips at once on all cores, each by its own key shift.

    Every clip comes out byte for byte as shift() makes it alone: the clips are shared out
    among the threads, one clip to a thread at a time.

    Args:
        clips: a list (or tuple) of arrays or tensors, each as shift() takes them (lengths,
            channel counts, dtypes and kinds may differ); or one 3-D array or tensor of
            equal-length clips shaped (clips, frames, channels), or (clips, channels, frames)
            with channels_first=True, as torch batches hold audio.
        semitones: one key shift for every clip, or a sequence (a list, an array, a tensor)
            with one per clip.
        sample_rate: one sample rate for every clip, or a sequence with one per clip.
        ratio: in place of semitones, one pitch ratio for every clip or one per clip (see
            shift()).
        threads: how many threads convert clips side by side, None for as many as the process
            may run on.
        channels_first: read each clip as (channels, frames) and give it back so.

    Returns:
        For a list, a list of new arrays or tensors in the clips' order, each of its clip's
        kind, dtype and shape; for a 3-D array or tensor, a new one of its kind, dtype, shape
        and device. Float clips are quantised to 16 bits, as by shift().

    The GIL is released while the clips convert, and Ctrl-C stops the batch within a fraction
    of a second with KeyboardInterrupt.

    Raises:
        TypeError, ValueError: as shift() for any clip (the message names it), a count of
            shifts or sample rates that does not match the clips, a 2-D array (ambiguous: the
            message says how to give mono clips).
        PlovaMemoryError: out of memory.
    """
    first = _channels_first(channels_first)
    if isinstance(clips, np.ndarray) or is_tensor(clips):
        data, channel_count, held = take(clips, "clips", channels_first=first, batch=True)
        result = np.empty_like(data)
        inputs = list(data)
        outputs = list(result)
        channels = [channel_count] * len(inputs)
    elif isinstance(clips, (list, tuple)):
        inputs, channels, helds = [], [], []
        for i, clip in enumerate(clips):
            data, count, clip_held = take(clip, f"clip {i}", channels_first=first)
            inputs.append(data)
            channels.append(count)
            helds.append(clip_held)
        outputs = [np.empty_like(data) for data in inputs]
    else:
        raise TypeError(
            "clips must be a list of arrays or a 3-D array (clips, frames, channels), not "
            f"{type(clips).__name__}"
        )
    n = len(inputs)
    if ratio is None:
        if semitones is None:
            raise TypeError("give the key shifts: semitones, or pitch ratios as ratio=")
        ratios = [_plova.ratio(k) for k in _per_clip(semitones, n, "semitones", _semitones)]
    elif semitones is not None:
        raise TypeError("give semitones or ratio, not both")
    else:
        ratios = _per_clip(ratio, n, "ratio", _ratio)
    rates = _per_clip(sample_rate, n, "sample_rate", _sample_rate)
    count = _threads(threads) or _cores()
    statuses = _plova.shift_batch(inputs, outputs, channels, rates, ratios, count)
    for i, status in enumerate(statuses):
        _check(status, f"clip {i}")
    if not isinstance(clips, (list, tuple)):
        return give(result, held)
    return [give(target, clip_held) for target, clip_held in zip(outputs, helds)]


def _per_clip(value: Any, n: int, name: str, check: Any) -> List[Any]:
    """One checked value per clip, from one value or a sequence of n (a list, a tuple, an
    array, a tensor, any iterable)."""
    value = _scalar(value)
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a number or a sequence of numbers, not {value!r}")
    if isinstance(value, Iterable):
        values = list(value)
        if len(values) != n:
            raise ValueError(f"{name} has {len(values)} values for {n} clips")
        return [check(v) for v in values]
    return [check(value)] * n


def _paths(src: Any, dst: Any) -> Tuple[str, str]:
    """The two paths of a file's conversion as str, checked to be paths the system takes."""
    paths = []
    for name, path in (("src", src), ("dst", dst)):
        text = os.fsdecode(os.fspath(path))
        if "\0" in text:
            raise ValueError(f"{name} holds a null byte: {path!r}")
        paths.append(text)
    return paths[0], paths[1]


def shift_file(
    src: Union[str, "os.PathLike[str]"],
    dst: Union[str, "os.PathLike[str]"],
    semitones: Optional[int] = None,
    *,
    ratio: Optional[float] = None,
    threads: Optional[int] = None,
    stop: Optional[Any] = None,
) -> ShiftReport:
    """Converts a WAV file as `plova SRC DST SEMITONES` does.

    The command line's reader and writer: 8- or 16-bit PCM, mono or stereo, at any sample rate,
    streamed through a few MiB whatever the length; DST gets the same bytes as from the plova
    command. The same refusals: an output that names the input file (the same path, a link to
    it, the same name in an overlay's merged view and in one of its folders), files it cannot
    read. An existing DST is overwritten. shift_audio_file() converts every common format.

    Args:
        src: the input WAV file, a str or os.PathLike.
        dst: the output WAV file.
        semitones: the key shift, a whole number.
        ratio: in place of semitones, the pitch ratio (see shift()).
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
            an output that names the input, an input that fails to read). Its `filename` is
            src and `filename2` dst, its words say which of them failed and why, and `errno`
            and `strerror` hold the system's error where the file system shows one; a file or
            folder that does not exist raises PlovaFileNotFoundError, a FileNotFoundError too.
        PlovaWriteError: status 2, an OSError (a full disk, a file-size limit).
        PlovaMemoryError: status 7.
        PlovaFormatError: status 58, a ValueError (not a WAV file plova can read).
        Each carries `status` and `message`, the command's exit status and its meaning.
        TypeError, ValueError: arguments as for shift().
    """
    key, pitch = _key_and_ratio(semitones, ratio)
    count = _threads(threads)
    paths = _paths(src, dst)
    status = _plova.shift_file(os.fsencode(paths[0]), os.fsencode(paths[1]), pitch, count, stop)
    _check_file(status, *paths, src, dst)
    return ShiftReport(key, pitch)


def ratio(semitones: int) -> float:
    """The pitch ratio of a key shift, exactly as the plova command computes it: 1.0 multiplied
    |semitones| times by the semitone factor (about 2^(1/12), or its reciprocal for negative
    shifts), each product rounded to a double. 2.000000000000001 for 12."""
    return _plova.ratio(_semitones(semitones))


# Defined after the functions above, which they use.
from ._audio_files import AUDIO_EXTENSIONS, AudioFileReport, shift_audio_file  # noqa: E402
from ._stream import Stream, stream_chunks  # noqa: E402
from ._transform import PitchShift  # noqa: E402

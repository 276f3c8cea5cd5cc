"""Audio files of every common format: shift_audio_file.

A file that the plova command reads (8- or 16-bit PCM WAV) goes through shift_file, with the
command's bytes. Any other goes through soundfile (libsndfile, Debian's python3-soundfile),
imported only then: read in blocks into 16-bit samples by the library's float rule (8-bit
samples stay 8-bit, as the command shifts them), shifted in memory, and written in blocks in
the input's container and subtype. A caller's stop flag is looked at between the blocks.
"""

from __future__ import annotations

import os
from typing import Any, List, NamedTuple, Optional, Union

import numpy as np

from . import _check_file, _error, _key_and_ratio, _paths, _plova, _threads, shift, shift_file
from ._file_errors import diagnose, same_file, same_file_failure
from ._samples import to_float, to_int16

# The extensions of the common formats, in lower case (AUDIO_EXTENSIONS: what a batch takes
# from a folder), and the containers (soundfile's formats) that each may name.
_CONTAINERS = {
    ".wav": ("WAV", "WAVEX", "RF64", "W64"),
    ".flac": ("FLAC",),
    ".ogg": ("OGG",),
    ".opus": ("OGG",),
    ".mp3": ("MP3",),
    ".aif": ("AIFF",),
    ".aiff": ("AIFF",),
}
AUDIO_EXTENSIONS = tuple(_CONTAINERS)


def extension_fits(path: str, container: str) -> bool:
    """Whether the extension of `path` may name a file of `container` (soundfile's format name):
    an extension of the common formats names its own containers; any other (.part, none) fits
    every container."""
    extension = os.path.splitext(path)[1].lower()
    return extension not in _CONTAINERS or container in _CONTAINERS[extension]


def extensions_agree(src: str, dst: str) -> bool:
    """Whether an output named `dst` may hold the conversion of `src`, which keeps the input's
    container, as far as the two extensions tell: False only where both name common formats
    and no container of one is a container of the other (.flac into .wav)."""
    extension = os.path.splitext(src)[1].lower()
    return extension not in _CONTAINERS or any(
        extension_fits(dst, container) for container in _CONTAINERS[extension])

# Frames read or written at a time: the float blocks stay a few MiB whatever the file's length.
_BLOCK_FRAMES = 1 << 16
# Offsets in the canonical 44-byte WAV header that the command writes: the channel count, the
# sample rate, the bits per sample and the data chunk's size.
_HEADER_CHANNELS, _HEADER_RATE, _HEADER_BITS, _HEADER_DATA_SIZE = 22, 24, 34, 40
# soundfile's subtypes of 8-bit samples, which are shifted at 8 bits as the command does.
_EIGHT_BIT = ("PCM_S8", "PCM_U8")
# Subtypes written from float samples (the lossy encoders take floats); other PCM subtypes are
# written from 32-bit integers, which libsndfile narrows exactly to 8, 16 or 24 bits.
_FLOAT32_SUBTYPES = ("FLOAT", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III")
_FLOAT64_SUBTYPES = ("DOUBLE",)


class AudioFileReport(NamedTuple):
    """What shift_audio_file did.

    Attributes:
        semitones: the key shift, None for a conversion at a ratio given.
        ratio: the pitch ratio used, input frames per output frame.
        format, subtype: the container and sample format of the input and the output, as
            soundfile names them ("FLAC", "PCM_24").
        sample_rate, channels, frames: the audio's, the same in the output.
        as_command: True when the plova command's reader and writer converted it (8- and
            16-bit PCM WAV), with the command's bytes; False when it went through soundfile.
    """

    semitones: Optional[int]
    ratio: float
    format: str
    subtype: str
    sample_rate: int
    channels: int
    frames: int
    as_command: bool


def shift_audio_file(
    src: Union[str, "os.PathLike[str]"],
    dst: Union[str, "os.PathLike[str]"],
    semitones: Optional[int] = None,
    *,
    ratio: Optional[float] = None,
    threads: Optional[int] = None,
    stop: Optional[Any] = None,
) -> AudioFileReport:
    """Converts an audio file of any common format, keeping its container and sample format.

    8- and 16-bit PCM WAV files go through shift_file(): the plova command's bytes. Other
    files go through soundfile (Debian's python3-soundfile, libsndfile): FLAC, Ogg Vorbis and
    Opus, MP3, AIFF, WAV of 24 or 32 bits or floating point, and whatever else libsndfile
    reads, mono or stereo. The shift passes through 16 bits: the samples are read as floats,
    brought to int16 by to_int16()'s rule, shifted as shift() shifts them and written back in
    the input's container and subtype (FLAC 24-bit stays FLAC 24-bit; 8-bit samples shift at
    8 bits, as the command shifts them). The output has the input's frames, sample rate and
    channels; lossy formats (Vorbis, Opus, MP3) are encoded anew, and their encoders may pad
    the length. Metadata (tags, cue points) is not copied.

    Args:
        src: the input file, a str or os.PathLike.
        dst: the output file. An extension that names another container than the input's
            (.wav for a FLAC input) is refused; others (.part, none) are taken.
        semitones: the key shift, a whole number.
        ratio: in place of semitones, the pitch ratio (see shift()).
        threads: how many threads to share the conversion among, None for as many as the
            process may run on.
        stop: None, or what another thread sets to stop the conversion, as a threading.Event
            (see shift_file()); through soundfile it is asked between the blocks read and
            written, and a stopped output holds the frames written until then. A stopped
            conversion raises PlovaError with status 3.

    Returns:
        An AudioFileReport: the key, the ratio, the format and the route it took.

    Raises:
        PlovaFileError, PlovaFileNotFoundError: status 1, as for shift_file() (a missing input,
            a missing output folder, an output that names the input), with filename, filename2
            and, where the file system shows it, errno and strerror.
        PlovaFormatError: status 58, a ValueError: a file that neither plova nor libsndfile
            reads, more than two channels, NaN among float samples.
        PlovaWriteError: status 2, an OSError: the output could not be written whole.
        PlovaMemoryError: status 7.
        ImportError: a file that only soundfile reads, and no soundfile installed.
        TypeError, ValueError: arguments as for shift().
    """
    key, pitch = _key_and_ratio(semitones, ratio)
    count = _threads(threads)
    source, target = _paths(src, dst)
    status, header, _, _ = _plova.complete_output(os.fsencode(source))
    if status == _plova.STATUS_OK:
        _check_extension(target, "WAV")
        shift_file(src, dst, ratio=pitch, threads=threads, stop=stop)
        bits = int.from_bytes(header[_HEADER_BITS:_HEADER_BITS + 2], "little")
        channels = int.from_bytes(header[_HEADER_CHANNELS:_HEADER_CHANNELS + 2], "little")
        data_size = int.from_bytes(header[_HEADER_DATA_SIZE:_HEADER_DATA_SIZE + 4], "little")
        return AudioFileReport(
            key, pitch, "WAV", "PCM_U8" if bits == 8 else "PCM_16",
            int.from_bytes(header[_HEADER_RATE:_HEADER_RATE + 4], "little"), channels,
            data_size // (bits // 8 * channels), True,
        )
    if status != _plova.STATUS_BAD_FORMAT:
        _check_file(status, source, target, src, dst)
    try:
        import soundfile
    except ImportError as e:
        raise ImportError(
            f"{source!r} is not a WAV file that plova reads itself: other formats need the "
            f"soundfile package (Debian's python3-soundfile)"
        ) from e
    try:
        info = soundfile.info(source)
    except (RuntimeError, OSError) as e:
        raise _error(_plova.STATUS_BAD_FORMAT, f"{source!r}: {e}", None, src, dst) from None
    if info.channels not in (1, 2):
        raise _error(_plova.STATUS_BAD_FORMAT, f"{source!r} has {info.channels} channels; plova "
                     f"shifts one or two", None, src, dst)
    _check_extension(target, info.format)
    if same_file(source, target):
        words = same_file_failure(source, target).words
        raise _error(_plova.STATUS_FILE_ERROR, words, None, src, dst)
    samples = _read(soundfile, source, info, src, dst, stop)
    _check_stop(stop, src, dst)
    shifted = shift(samples, ratio=pitch, sample_rate=info.samplerate, threads=count or None)
    _write(soundfile, shifted, info, source, target, src, dst, stop)
    return AudioFileReport(key, pitch, info.format, info.subtype, info.samplerate,
                           info.channels, len(samples), False)


def _check_extension(dst: str, container: str) -> None:
    if not extension_fits(dst, container):
        raise ValueError(
            f"dst {dst!r} names another container ({os.path.splitext(dst)[1].lower()}) than "
            f"the input's, {container}, which the output keeps: give it the input's extension"
        )


def _check_stop(stop: Optional[Any], src: Any, dst: Any) -> None:
    if stop is not None and stop.is_set():
        raise _error(_plova.STATUS_STOPPED, f"{src!r} -> {dst!r}", None, src, dst)


def _read(soundfile: Any, source: str, info: Any, src: Any, dst: Any,
          stop: Optional[Any] = None) -> np.ndarray:
    """The samples of `source` as (frames, channels) uint8 (8-bit subtypes) or int16."""
    eight = info.subtype in _EIGHT_BIT
    blocks: List[np.ndarray] = []
    try:
        with soundfile.SoundFile(source) as f:
            for block in f.blocks(_BLOCK_FRAMES, dtype="float64", always_2d=True):
                _check_stop(stop, src, dst)
                if eight:  # s / 128 exactly: back to s + 128
                    blocks.append((block * 128 + 128).astype(np.uint8))
                else:
                    blocks.append(to_int16(block))
    except ValueError as e:  # NaN among float samples
        raise _error(_plova.STATUS_BAD_FORMAT, f"{source!r}: {e}", None, src, dst) from None
    except (RuntimeError, OSError) as e:  # a read that failed
        raise _error(_plova.STATUS_FILE_ERROR, f"{source!r}: {e}", None, src, dst) from None
    if not blocks:
        return np.zeros((0, info.channels), np.uint8 if eight else np.int16)
    return np.concatenate(blocks)


def _encoded(samples: np.ndarray, subtype: str) -> np.ndarray:
    """Samples as soundfile writes them into `subtype` without a change of value."""
    if subtype in _FLOAT32_SUBTYPES:
        return to_float(samples, np.float32)
    if subtype in _FLOAT64_SUBTYPES:
        return to_float(samples, np.float64)
    if samples.dtype == np.uint8:
        return (samples.astype(np.int32) - 128) << 24
    return samples.astype(np.int32) << 16


def _write(soundfile: Any, samples: np.ndarray, info: Any, source: str, target: str,
           src: Any, dst: Any, stop: Optional[Any] = None) -> None:
    """Writes `samples` into `target` in the container and subtype of `info`."""
    try:
        out = soundfile.SoundFile(target, "w", samplerate=info.samplerate,
                                  channels=info.channels, format=info.format,
                                  subtype=info.subtype, endian=info.endian)
    except (RuntimeError, OSError) as e:
        number, words = diagnose(source, target)
        if number is None:
            words = f"{target!r}: {e}"
        raise _error(_plova.STATUS_FILE_ERROR, words, number, src, dst) from None
    try:
        with out:
            for start in range(0, len(samples), _BLOCK_FRAMES):
                _check_stop(stop, src, dst)
                out.write(_encoded(samples[start:start + _BLOCK_FRAMES], info.subtype))
    except (RuntimeError, OSError, AssertionError) as e:
        raise _error(_plova.STATUS_WRITE_ERROR, f"{target!r}: {e}", None, src, dst) from None

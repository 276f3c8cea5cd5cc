"""plova.Stream: the key shift as a stream, chunk by chunk, with the bytes of plova.shift."""

from __future__ import annotations

from typing import Any, Iterable, Iterator, Optional

import numpy as np

from . import _plova
from ._samples import take, to_float

# The channel modes by name, as the library numbers them: which output channels carry the
# shifted signal (stereo; mono shifts its channel whatever the mode).
_CHANNEL_MODES = {"both": 0, "left": 1, "right": 2}


def _channel_mode(value: Any) -> int:
    from . import _whole

    if isinstance(value, str):
        if value not in _CHANNEL_MODES:
            raise ValueError(f"channel_mode must be 'both', 'left' or 'right', not {value!r}")
        return _CHANNEL_MODES[value]
    return _whole(value, "channel_mode", 0, 3)


def _max_ratio(max_semitones: Any, max_ratio: Any) -> float:
    """The largest ratio the stream may be set to: 0.0 (its ratio) when neither is given."""
    from . import _key_and_ratio

    if max_semitones is None and max_ratio is None:
        return 0.0
    return _key_and_ratio(max_semitones, max_ratio)[1]


class Stream:
    """The key shift as a stream: push chunks of frames in, get the shifted frames out.

    For the same frames and settings, the arrays that process() and finish() return,
    concatenated, are exactly plova.shift()'s result, however the input is cut into chunks
    (at a constant key). Output frame n comes out once input frame n + latency has gone in,
    or at finish(): the first `latency` frames of input give no output yet.

        with plova.Stream(7, sample_rate=44100, channels=2) as stream:
            for chunk in chunks:                 # int16 or float, (frames, 2)
                play(stream.process(chunk))
            play(stream.finish())

    Args:
        semitones: the key shift, a whole number (12 is an octave up).
        sample_rate: frames per second, 1 or more.
        channels: 1 or 2; every chunk holds frames of that many channels.
        ratio: in place of semitones, the pitch ratio (input frames per output frame).
        max_semitones, max_ratio: the highest key (or ratio) that set_semitones() and
            set_ratio() may set later; it sets the latency (the default: the stream's own).
        segment_ms, crossfade_ms: the segment and crossfade lengths; the defaults (100, 100)
            are the plova command's, which plova.shift() uses.
        channel_mode: which channels of stereo carry the shifted signal: "both" (0, the
            default), "left" (1: the right keeps the input) or "right" (2).

    Raises:
        TypeError, ValueError: arguments as for plova.shift(); a max below the key.
        PlovaSettingError: a setting the library refuses, such as a key so high that the
            latency would pass STREAM_MAX_LATENCY frames (95 s at 44.1 kHz).
        PlovaMemoryError: out of memory.
    """

    def __init__(
        self,
        semitones: Optional[int] = None,
        sample_rate: Optional[int] = None,
        channels: Optional[int] = None,
        *,
        ratio: Optional[float] = None,
        max_semitones: Optional[int] = None,
        max_ratio: Optional[float] = None,
        segment_ms: int = _plova.SEGMENT_MS,
        crossfade_ms: int = _plova.CROSSFADE_MS,
        channel_mode: Any = "both",
    ) -> None:
        from . import _INT32_MAX, _check, _key_and_ratio, _sample_rate, _whole

        self._handle: Optional[Any] = None
        _, pitch = _key_and_ratio(semitones, ratio)
        self._rate = _sample_rate(sample_rate)
        if channels is None:
            raise TypeError("channels is required: 1 (mono) or 2 (stereo)")
        self._channels = _whole(channels, "channels", 1, 2)
        top = _max_ratio(max_semitones, max_ratio)
        segment = _whole(segment_ms, "segment_ms", 0, _INT32_MAX)
        crossfade = _whole(crossfade_ms, "crossfade_ms", 0, _INT32_MAX)
        mode = _channel_mode(channel_mode)
        handle = _plova.StreamHandle()
        _check(
            handle.open(self._rate, self._channels, pitch, top, segment, crossfade, mode),
            f"a stream at ratio {pitch!r}, maximum {top or pitch!r}, {self._rate} Hz",
        )
        self._handle = handle
        self._latency = handle.latency()
        self._finished = False
        # How the last chunk came, for finish(): (1-D, dtype, tensor); int16 frames first.
        self._layout: tuple = (self._channels == 1, np.dtype(np.int16), None)

    @property
    def latency(self) -> int:
        """How many frames the output lags the input, fixed when the stream is made."""
        return self._latency

    @property
    def sample_rate(self) -> int:
        return self._rate

    @property
    def channels(self) -> int:
        return self._channels

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _open_handle(self) -> Any:
        if self._handle is None:
            raise ValueError("the stream is closed")
        return self._handle

    def _give(self, frames: np.ndarray, made: int) -> Any:
        """The first `made` frames in the layout, dtype and kind of the last chunk."""
        flat, dtype, tensor = self._layout
        result = frames[:made]
        if flat:
            result = result.reshape(-1)
        result = to_float(result, dtype) if dtype.kind == "f" else result.astype(dtype, copy=False)
        if tensor is None:
            return result
        import torch  # imported already: a chunk was a tensor

        return torch.from_numpy(result).to(tensor.device)

    def process(self, chunk: Any) -> Any:
        """Pushes `chunk` and returns the frames that are ready.

        Args:
            chunk: a numpy array or torch tensor of int16, float32 or float64 samples (float
                full scale -1.0 to 1.0, through the float rule of plova.to_int16), shaped
                (frames,) for mono or (frames, channels); any number of frames, 0 too.

        Returns:
            The frames ready, in the chunk's kind, dtype and layout ((n,) or (n, channels)):
            as many as were pushed in all less the latency, less those returned already.

        The GIL is released while it works.

        Raises:
            TypeError: a chunk of another type or dtype (uint8: use plova.shift).
            ValueError: another channel count, NaN among float samples, a closed stream.
            PlovaStreamEndedError: after finish() (a RuntimeError).
        """
        from . import _check

        handle = self._open_handle()
        if self._finished:
            _check(_plova.STATUS_STREAM_ENDED, "process() after finish()")
        data, channels, held = take(chunk, "chunk")
        if held.dtype == np.uint8:
            raise TypeError(
                "a stream takes int16, float32 or float64 samples, not uint8: convert 8-bit "
                "samples u to int16 as (u - 128) * 256"
            )
        if channels != self._channels:
            raise ValueError(
                f"the stream has {self._channels} channel(s), the chunk {channels}: shape "
                f"{held.shape}"
            )
        self._layout = (len(held.shape) == 1, held.dtype, held.tensor)
        status, frames, made = handle.process(np.ascontiguousarray(data, dtype=np.int16))
        _check(status, "process()")
        return self._give(frames, made)

    def finish(self) -> Any:
        """Ends the input and returns the rest of the output, in the last chunk's kind, dtype
        and layout (int16 when none came), the last frames reading silence past the input's
        end, so that the output has as many frames as the input. Again: an empty array."""
        from . import _check

        handle = self._open_handle()
        self._finished = True
        status, frames, made = handle.finish()
        _check(status, "finish()")
        return self._give(frames, made)

    def set_semitones(self, semitones: int) -> None:
        """Changes the key from the next segment start on (the first frame not yet returned
        whose index is a multiple of the segment length): there the crossfade goes from the
        old reading to the new one, without a click. The latency stays as it is.

        Raises:
            PlovaSettingError: a key above max_semitones (or max_ratio) of the stream."""
        from . import _check, _semitones

        key = _semitones(semitones)
        _check(self._open_handle().set_key(key), f"set_semitones({key})")

    def set_ratio(self, ratio: float) -> None:
        """set_semitones() for a pitch ratio."""
        from . import _check, _ratio

        pitch = _ratio(ratio)
        _check(self._open_handle().set_ratio(pitch), f"set_ratio({pitch!r})")

    def close(self) -> None:
        """Frees the stream; closing again does nothing."""
        if self._handle is not None:
            self._handle.close()
            self._handle = None

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "finished" if self._finished else "open"
        return (
            f"plova.Stream({self._channels} channel(s), {self._rate} Hz, latency "
            f"{self._latency} frames, {state})"
        )


def stream_chunks(
    chunks: Iterable[Any],
    semitones: Optional[int] = None,
    sample_rate: Optional[int] = None,
    channels: Optional[int] = None,
    **settings: Any,
) -> Iterator[Any]:
    """Shifts an iterable of chunks as a Stream does, yielding the frames as they are ready.

    Every non-empty array that Stream.process() and finish() return is yielded, so the
    arrays concatenated are plova.shift()'s result for the chunks concatenated. `channels`
    defaults to the first chunk's; the other settings are Stream's (ratio=, max_semitones=,
    ...). The stream is closed when the generator ends or is closed.

        for part in plova.stream_chunks(blocks, -3, sample_rate=48000):
            sink.write(part)
    """
    iterator = iter(chunks)
    first = next(iterator, None)
    if first is None:
        return
    if channels is None:
        shape = tuple(first.shape)
        channels = 1 if len(shape) == 1 else shape[1]
    with Stream(semitones, sample_rate, channels, **settings) as stream:
        chunk = first
        while chunk is not None:
            out = stream.process(chunk)
            if len(out):
                yield out
            chunk = next(iterator, None)
        out = stream.finish()
        if len(out):
            yield out

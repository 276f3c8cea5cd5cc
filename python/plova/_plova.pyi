# Types of plova._plova, the compiled part of the package. Use the functions of the plova
# package itself, which check their arguments and raise the exceptions.
from typing import Any, List, Optional, Tuple

import numpy as np

__version__: str
SEGMENT_MS: int
CROSSFADE_MS: int
STATUS_OK: int
STATUS_FILE_ERROR: int
STATUS_WRITE_ERROR: int
STATUS_STOPPED: int
STATUS_NO_MEMORY: int
STATUS_BAD_FORMAT: int
STATUS_BAD_SETTING: int
STATUS_STREAM_ENDED: int
STREAM_MAX_LATENCY: int

class StreamHandle:
    def __init__(self) -> None: ...
    def open(
        self,
        sample_rate: int,
        channels: int,
        pitch_ratio: float,
        max_pitch_ratio: float,
        segment_ms: int,
        crossfade_ms: int,
        channel_mode: int,
    ) -> int: ...
    def latency(self) -> int: ...
    def process(self, chunk: np.ndarray) -> Tuple[int, np.ndarray, int]: ...
    def finish(self) -> Tuple[int, np.ndarray, int]: ...
    def set_ratio(self, pitch_ratio: float) -> int: ...
    def set_key(self, semitones: int) -> int: ...
    def close(self) -> None: ...

def ratio(semitones: int) -> float: ...
def status_message(status: int) -> str: ...
def shift(
    samples: np.ndarray,
    out: np.ndarray,
    channel_count: int,
    sample_rate: int,
    pitch_ratio: float,
    threads: int,
) -> int: ...
def shift_batch(
    samples: List[np.ndarray],
    outs: List[np.ndarray],
    channel_counts: List[int],
    sample_rates: List[int],
    pitch_ratios: List[float],
    threads: int,
) -> List[int]: ...
def shift_file(
    src: bytes, dst: bytes, pitch_ratio: float, threads: int, stop: Optional[Any] = ...
) -> int: ...
def may_name_input(src: bytes, dst: bytes) -> bool: ...
def to_int16(samples: np.ndarray, out: np.ndarray) -> int: ...
def to_float(pcm: np.ndarray, out: np.ndarray) -> None: ...
def complete_output(src: bytes) -> Tuple[int, bytes, int, float]: ...

"""shift_audio_file: 8- and 16-bit PCM WAV with the command's bytes; every other format through
soundfile, shifted through 16 bits and written in the input's container and subtype."""

import errno
import os

import numpy as np
import pytest

import plova
from conftest import run_plova, signal, write_long_wav, write_wav

soundfile = pytest.importorskip(
    "soundfile", reason="soundfile is not installed (Debian's python3-soundfile): only WAV "
    "files that plova reads itself could be converted")

RATE = 16000


def tone(frames, channels, hertz=440.0, level=0.5):
    t = np.arange(frames)[:, None] / RATE
    return level * np.sin(2 * np.pi * hertz * t * np.arange(1, channels + 1))


def lossless_signal(frames, channels):
    """A tone, a stretch beyond full scale (clipped), and values that fall on exact halves of
    a 16-bit step (rounded up), where a 24-bit or float file can hold them."""
    x = tone(frames, channels) + 0.01 * np.random.default_rng(2).standard_normal(
        (frames, channels))
    x[frames // 4 : frames // 3] *= 2.5
    halves = (np.arange(-40, 40) + 0.5) / 32768
    x[-len(halves):] = halves[:, None]
    return np.clip(x, -1.5, 1.5)


# (format, subtype, extension, channels): the output must be the shift of the input's samples
# brought to 16 bits (8-bit ones shifted at 8 bits), exactly.
LOSSLESS = [
    ("WAV", "PCM_24", ".wav", 2),
    ("WAV", "PCM_32", ".wav", 1),
    ("WAV", "FLOAT", ".wav", 2),
    ("WAV", "DOUBLE", ".wav", 1),
    ("FLAC", "PCM_16", ".flac", 2),
    ("FLAC", "PCM_24", ".FLAC", 1),
    ("FLAC", "PCM_S8", ".flac", 2),
    ("AIFF", "PCM_16", ".aiff", 2),
    ("AIFF", "PCM_24", ".aif", 1),
    ("AIFF", "PCM_S8", ".aif", 1),
]


@pytest.mark.parametrize("fmt,subtype,extension,channels", LOSSLESS)
def test_lossless_formats_keep_container_and_subtype_and_shift_through_16_bits(
        tmp_path, fmt, subtype, extension, channels):
    src, dst = tmp_path / f"in{extension}", tmp_path / f"out{extension}"
    soundfile.write(src, lossless_signal(9000, channels), RATE, format=fmt, subtype=subtype)
    x = soundfile.read(src, dtype="float64", always_2d=True)[0]  # what the file holds
    report = plova.shift_audio_file(src, dst, 5)
    info, got = soundfile.info(dst), soundfile.read(dst, dtype="float64", always_2d=True)[0]
    assert (info.format, info.subtype, info.samplerate, info.channels, info.frames) == (
        fmt, subtype, RATE, channels, 9000)
    assert report == (5, plova.ratio(5), fmt, subtype, RATE, channels, 9000, False)
    if subtype == "PCM_S8":
        expected = plova.shift((x * 128 + 128).astype(np.uint8), 5, sample_rate=RATE)
        assert np.array_equal(got * 128 + 128, expected)
    else:
        expected = plova.shift(plova.to_int16(x), 5, sample_rate=RATE)
        assert np.array_equal(got * 32768, expected)


@pytest.mark.parametrize("fmt,subtype,extension", [("OGG", "VORBIS", ".ogg"),
                                                   ("OGG", "OPUS", ".opus"),
                                                   ("MP3", "MPEG_LAYER_III", ".mp3")])
def test_lossy_formats_come_back_in_their_format_an_octave_up(tmp_path, fmt, subtype,
                                                              extension):
    src, dst = tmp_path / f"in{extension}", tmp_path / f"out{extension}"
    try:
        soundfile.write(src, tone(RATE, 2), RATE, format=fmt, subtype=subtype)
    except (RuntimeError, TypeError, ValueError) as e:
        pytest.skip(f"this libsndfile does not write {fmt} {subtype}: {e}")
    before = soundfile.info(src)
    report = plova.shift_audio_file(src, dst, 12)
    info = soundfile.info(dst)
    assert (info.format, info.subtype, info.samplerate, info.channels) == (
        fmt, subtype, before.samplerate, 2)
    assert report.frames == before.frames and abs(info.frames - before.frames) <= 1152
    # The tone's strongest frequency doubles.
    left = soundfile.read(dst, always_2d=True)[0][:, 0]
    peak = np.argmax(np.abs(np.fft.rfft(left))) * before.samplerate / len(left)
    assert abs(peak - 880) < 10


@pytest.mark.parametrize("dtype,channels", [(np.uint8, 1), (np.int16, 2)])
def test_wav_files_that_plova_reads_get_the_commands_bytes(plova_exe, tmp_path, dtype,
                                                            channels):
    src = write_wav(tmp_path / "in.wav", signal(7000, channels, dtype, 3), 22050)
    assert run_plova(plova_exe, src, tmp_path / "cli.wav", -3)[0] == 0
    report = plova.shift_audio_file(src, tmp_path / "py.wav", -3, threads=2)
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    subtype = "PCM_U8" if dtype == np.uint8 else "PCM_16"
    assert report == (-3, plova.ratio(-3), "WAV", subtype, 22050, channels, 7000, True)
    plova.shift_audio_file(src, tmp_path / "ratio.wav", ratio=plova.ratio(-3))
    assert (tmp_path / "ratio.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_what_shift_audio_file_refuses(tmp_path):
    flac = tmp_path / "in.flac"
    soundfile.write(flac, tone(800, 2), RATE, subtype="PCM_24")
    soundfile.write(tmp_path / "3ch.flac", tone(800, 3), RATE)
    (tmp_path / "text.flac").write_text("not audio, but long enough to be looked at" * 9)
    nan = tone(800, 1)
    nan[100] = np.nan
    soundfile.write(tmp_path / "nan.wav", nan, RATE, subtype="FLOAT")
    wav16 = write_wav(tmp_path / "in.wav", signal(800, 1, np.int16, 1), RATE)
    out = tmp_path / "out.flac"
    cases = [
        # (what, src, dst, exception, errno, words)
        ("a missing input", tmp_path / "missing.flac", out, FileNotFoundError, errno.ENOENT,
         ["the input", "missing.flac"]),
        ("a missing output folder", flac, tmp_path / "no" / "out.flac", FileNotFoundError,
         errno.ENOENT, ["the output"]),
        ("the output is the input", flac, flac, plova.PlovaFileError, None,
         ["is the input file"]),
        ("not audio", tmp_path / "text.flac", out, plova.PlovaFormatError, None,
         ["text.flac"]),
        ("three channels", tmp_path / "3ch.flac", out, plova.PlovaFormatError, None,
         ["3 channels"]),
        ("NaN among float samples", tmp_path / "nan.wav", tmp_path / "out.wav",
         plova.PlovaFormatError, None, ["NaN"]),
        ("FLAC into .wav", flac, tmp_path / "out.wav", ValueError, None,
         ["another container", "FLAC"]),
        ("WAV into .mp3", wav16, tmp_path / "out.mp3", ValueError, None,
         ["another container", "WAV"]),
    ]
    for what, src, dst, error, number, words in cases:
        with pytest.raises(error) as raised:
            plova.shift_audio_file(src, dst, 2)
        e = raised.value
        for word in words:
            assert word in str(e), what
        if isinstance(e, plova.PlovaError):
            assert (e.errno, e.filename, e.filename2) == (number, src, dst), what
    assert not out.exists() and not (tmp_path / "out.wav").exists()


def test_a_short_write_through_soundfile_is_status_2(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system to make writes come up short")
    flac = tmp_path / "in.flac"
    soundfile.write(flac, tone(800, 1), RATE, subtype="PCM_24")
    with pytest.raises(plova.PlovaWriteError) as raised:
        plova.shift_audio_file(flac, "/dev/full", 2)
    assert raised.value.status == 2 and raised.value.filename2 == "/dev/full"


def test_a_stop_flag_stops_every_route(tmp_path):
    """A stop flag that is up stops a conversion through soundfile, and reaches shift_file's
    (here on a WAV file that would take seconds): PlovaError with status 3."""
    import threading

    stop = threading.Event()
    stop.set()
    flac = tmp_path / "in.flac"
    soundfile.write(flac, tone(800, 1), RATE, subtype="PCM_24")
    wav = write_long_wav(tmp_path / "in.wav", signal(100_000, 1, np.uint8, 4), 8000, 40_000_000)
    for src, dst in ((flac, tmp_path / "out.flac"), (wav, tmp_path / "out.wav")):
        with pytest.raises(plova.PlovaError) as raised:
            plova.shift_audio_file(src, dst, 100, stop=stop)
        assert raised.value.status == 3, src

"""The LV2 plugin in real hosts (Debian's lilv-utils and ffmpeg): lv2info shows its ports and
the latency designation; lv2apply and ffmpeg's lv2 filter give the plova command's samples once
the reported latency is taken off the front and the input padded with as much silence; a key
changed mid-file gives no click; the latency table of docs/lv2.md is the plugin's.

The bundle is the main build's (build/lv2/plova.lv2, or the folder PLOVA_LV2_PATH names), and
the hosts see it alone (LV2_PATH). The latency is read from the plugin's latency port by a host
of a few lines here (ctypes), as a host that compensates latency reads it."""

import ctypes
import os
import re
import shutil
import subprocess
import struct
from pathlib import Path

import numpy as np
import pytest

from conftest import ROOT, run_plova, signal, write_wav

URIS = {1: "urn:plova:mono", 2: "urn:plova:stereo"}


@pytest.fixture(scope="module")
def lv2_path():
    """The folder that holds the bundle plova.lv2."""
    path = Path(os.environ.get("PLOVA_LV2_PATH") or ROOT / "build" / "lv2")
    if not (path / "plova.lv2" / "plova.so").is_file():
        pytest.skip(f"the LV2 plugin is not built at {path}/plova.lv2: build it (Linux, lv2-dev), "
                    "or set PLOVA_LV2_PATH")
    return path


def host(tool):
    """Skips the test where the host program is missing."""
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not on PATH (make test installs lilv-utils and ffmpeg)")
    return tool


def run_host(args, lv2_path):
    done = subprocess.run(args, capture_output=True, env={**os.environ, "LV2_PATH": str(lv2_path)})
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode()


class Descriptor(ctypes.Structure):
    """LV2_Descriptor (lv2/core/lv2.h)."""

    _fields_ = [
        ("URI", ctypes.c_char_p),
        ("instantiate", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_double,
                                         ctypes.c_char_p, ctypes.c_void_p)),
        ("connect_port", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32,
                                          ctypes.c_void_p)),
        ("activate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("run", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32)),
        ("deactivate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("cleanup", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("extension_data", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p)),
    ]


def plugin_latency(lv2_path, channels, rate):
    """The latency port's value after a run of no frames, at `rate`."""
    bundle = lv2_path / "plova.lv2"
    library = ctypes.CDLL(str(bundle / "plova.so"))
    library.lv2_descriptor.restype = ctypes.POINTER(Descriptor)
    descriptor = library.lv2_descriptor(channels - 1)
    d = descriptor.contents
    assert d.URI.decode() == URIS[channels]
    features = (ctypes.c_void_p * 1)(None)
    handle = d.instantiate(ctypes.cast(descriptor, ctypes.c_void_p), rate,
                           f"{bundle}/".encode(), features)
    assert handle
    latency = ctypes.c_float(-1)
    d.connect_port(handle, 2 * channels + 1, ctypes.byref(latency))
    d.activate(handle)
    d.run(handle, 0)
    d.deactivate(handle)
    d.cleanup(handle)
    return int(latency.value)


def read_wav(path):
    """The samples of a 16-bit or 32-bit float PCM WAV file, (frames, channels)."""
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at, fmt = 12, None
    while at + 8 <= len(data):
        tag, size = data[at : at + 4], struct.unpack("<I", data[at + 4 : at + 8])[0]
        body = data[at + 8 : at + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the format is its sub-format's
                fmt = struct.unpack("<H", body[24:26]) + fmt[1:]
        elif tag == b"data":
            kind, channels, _, _, _, bits = fmt
            dtype = {(1, 16): "<i2", (3, 32): "<f4"}[(kind, bits)]
            return np.frombuffer(body, dtype).reshape(-1, channels)
        at += 8 + size + (size & 1)
    raise AssertionError(f"no data chunk in {path}")


def ffmpeg_filter(channels, key, latency):
    """ffmpeg's filter graph that docs/lv2.md gives: the input padded with `latency` frames of
    silence, shifted, and the latency taken off the front. Inside the graph each ':' of the URI
    is escaped twice, for the graph and then for the option."""
    uri = URIS[channels].replace(":", "\\\\:")
    return f"apad=pad_len={latency},lv2=p={uri}:c=key={key},atrim=start_sample={latency}"


def libsndfile_16_bit(samples):
    """What lv2apply writes into a 16-bit file for the 16-bit samples k that it hands the plugin
    as k / 32768 and gets back: libsndfile scales floats by 32767 in single precision and rounds
    to nearest, ties to even (its reads divide by 32768, its writes multiply by 32767)."""
    scaled = (samples.astype(np.float32) / np.float32(32768)) * np.float32(32767)
    return np.rint(scaled).astype(np.int16)


@pytest.mark.parametrize("channels", [1, 2])
def test_lv2info_shows_the_ports_and_the_latency(lv2_path, channels):
    text = run_host([host("lv2info"), URIS[channels]], lv2_path)
    blocks = re.split(r"\n\tPort (\d+):\n", text)
    ports = {int(index): body for index, body in zip(blocks[1::2], blocks[2::2])}
    audio = ["in", "out"] if channels == 1 else ["in_l", "in_r", "out_l", "out_r"]
    assert [re.search(r"Symbol:\s+(\S+)", ports[i]).group(1) for i in sorted(ports)] == audio + [
        "key", "latency"]
    for i in range(2 * channels):
        direction = "InputPort" if i < channels else "OutputPort"
        assert "lv2core#AudioPort" in ports[i] and f"lv2core#{direction}" in ports[i]
    key, latency = ports[2 * channels], ports[2 * channels + 1]
    assert "lv2core#InputPort" in key and "lv2core#ControlPort" in key
    for field, value in [("Minimum", -24), ("Maximum", 24), ("Default", 0)]:
        assert float(re.search(field + r":\s+(\S+)", key).group(1)) == value
    assert "lv2core#integer" in key
    assert "lv2core#OutputPort" in latency and "lv2core#ControlPort" in latency
    assert re.search(r"Designation:\s+http://lv2plug.in/ns/lv2core#latency", latency)
    assert "lv2core#reportsLatency" in latency
    assert re.search(rf"Has latency:\s+yes, reported by port {2 * channels + 1}\n", text)


# Each host over mono and stereo, 8 to 96 kHz, and the keys 0, +-1, +7, -12 and +24.
HOST_CASES = [
    ("ffmpeg", 1, 8000, 0),
    ("ffmpeg", 2, 44100, 7),
    ("ffmpeg", 2, 96000, -12),
    ("ffmpeg", 1, 22050, 24),
    ("ffmpeg", 2, 48000, -1),
    ("ffmpeg", 1, 16000, 1),
    ("lv2apply", 2, 44100, 1),
    ("lv2apply", 1, 96000, 7),
    ("lv2apply", 2, 8000, -12),
    ("lv2apply", 1, 48000, 24),
    ("lv2apply", 2, 22050, 0),
    ("lv2apply", 1, 11025, -1),
]


@pytest.mark.parametrize("tool,channels,rate,key", HOST_CASES)
def test_hosts_give_the_command_lines_samples(lv2_path, plova_exe, tmp_path, tool, channels,
                                              rate, key):
    host(tool)
    samples = signal(rate, channels, np.int16, seed=rate + key).reshape(rate, channels)
    source = write_wav(tmp_path / "in.wav", samples, rate)
    status, _ = run_plova(plova_exe, source, tmp_path / "cli.wav", key)
    assert status == 0
    expected = read_wav(tmp_path / "cli.wav")
    latency = plugin_latency(lv2_path, channels, rate)
    out = tmp_path / "out.wav"
    if tool == "ffmpeg":
        # ffmpeg hands the plugin k / 32768 exactly, and float output keeps its floats.
        run_host(["ffmpeg", "-nostdin", "-v", "error", "-i", str(source), "-af",
                  ffmpeg_filter(channels, key, latency), "-c:a", "pcm_f32le", str(out)], lv2_path)
        got = read_wav(out)
        assert got.shape == expected.shape
        np.testing.assert_array_equal(got * 32768, expected)
    else:
        # lv2apply keeps the latency in front: the input is padded with as much silence, and
        # the output's first `latency` frames are silent.
        padded = np.concatenate([samples, np.zeros((latency, channels), np.int16)])
        write_wav(tmp_path / "padded.wav", padded, rate)
        run_host(["lv2apply", "-i", str(tmp_path / "padded.wav"), "-o", str(out), "-c", "key",
                  str(key), URIS[channels]], lv2_path)
        got = read_wav(out)
        assert got.shape == padded.shape
        assert not got[:latency].any()
        np.testing.assert_array_equal(got[latency:], libsndfile_16_bit(expected))


def largest_step(samples):
    return int(np.abs(np.diff(samples.astype(np.int32), axis=0)).max())


def test_a_key_changed_mid_file_gives_no_click(lv2_path, plova_exe, tmp_path):
    host("ffmpeg")
    rate, change_at = 44100, 1.0
    t = np.arange(3 * rate) / rate
    tone = np.round(16000 * np.sin(2 * np.pi * 440 * t)).astype(np.int16)
    source = write_wav(tmp_path / "in.wav", np.stack([tone, tone], axis=1), rate)
    constant = {}
    for key in (0, 12):
        assert run_plova(plova_exe, source, tmp_path / f"cli{key}.wav", key)[0] == 0
        constant[key] = read_wav(tmp_path / f"cli{key}.wav")
    latency = plugin_latency(lv2_path, 2, rate)
    # ffmpeg sends the command before the first block that reaches the time: the key changes
    # there, and the output takes it at the next segment start of the frames pulled so far.
    graph = f"asendcmd=c='{change_at} lv2 key 12'," + ffmpeg_filter(2, 0, latency)
    out = tmp_path / "out.wav"
    run_host(["ffmpeg", "-nostdin", "-v", "error", "-i", str(source), "-af", graph, "-c:a",
              "pcm_s16le", str(out)], lv2_path)
    got = read_wav(out)
    # Up to the command (less a block of ffmpeg's, at most 4,096 frames), the output is the
    # conversion at key 0; a second after it, that at key 12 (an octave up: twice the steps).
    before = int(change_at * rate) - latency - 4096
    np.testing.assert_array_equal(got[:before], constant[0][:before])
    after = int(change_at * rate) + rate
    assert largest_step(got[after:]) > 1.5 * largest_step(constant[0])
    # No step beyond what the signal holds at either key: a crossfade's blend of the two.
    assert largest_step(got) <= 1.02 * max(largest_step(c) for c in constant.values())


def test_the_docs_latency_table_is_the_plugins(lv2_path):
    text = (ROOT / "docs" / "lv2.md").read_text(encoding="utf-8")
    section = text[text.index("## The latency") :]
    rows = re.findall(r"^\| ([\d,]+) Hz \| ([\d,]+) \|", section, re.MULTILINE)
    assert len(rows) >= 8
    for rate, latency in rows:
        rate, latency = int(rate.replace(",", "")), int(latency.replace(",", ""))
        assert plugin_latency(lv2_path, 2, rate) == latency, rate
        assert plugin_latency(lv2_path, 1, rate) == latency, rate

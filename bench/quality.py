#!/usr/bin/python3
"""`make quality`: how plova sounds next to `sox pitch` and `soundstretch`, in numbers.

Makes a fixed set of 44.1 kHz 16-bit mono signals (pure tones on and off the 10 Hz grid that
plova's 100 ms segments put the output's partials on, a chord, a click train, a tone near the
top of the band and a sentence spoken by espeak-ng), shifts each by +1, +7, -5 and +12
semitones with plova and with the peers that are installed, measures every output and writes
bench/quality.md with the tables and bench/quality.png with a picture of the differences.

Usage: bench/quality.py --plova PATH [--md bench/quality.md] [--png bench/quality.png]
Needs Debian's python3-numpy, python3-scipy and python3-matplotlib; sox and espeak-ng for the
spoken sentence.
"""

import argparse
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from scipy import signal as sps
from scipy.io import wavfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

FS = 44100
SEGMENT = 4410  # plova's segment: 100 ms
SEGMENT_HZ = FS / SEGMENT  # 10 Hz
SHIFTS = (1, 7, -5, 12)
SECONDS = 5
# Steady part that the spectral and envelope measures look at: 0.5 s to 4.5 s, a whole number
# of segments, clear of the start-up and the end.
STEADY = slice(5 * SEGMENT, 45 * SEGMENT)
TOL_HZ = 3.0  # a partial counts as "at" the expected frequency within 3 Hz or 3 cents
TOL_CENTS = 3.0
ALIAS_BAND_HZ = 25.0  # alias energy is summed within 25 Hz of a mirror frequency
CLICK_PERIOD = 0.43  # not a multiple of 100 ms, so the clicks fall on every part of a segment
CLICK_FIRST = 0.2
CLICK_COUNT = 11
CLICK_LEN = 441  # 10 ms
SPEECH_BAND_HZ = 11025.0  # espeak-ng speaks at 22.05 kHz: nothing above 11.025 kHz
SENTENCE = ("Every morning the baker opens the shop at six, "
            "and the smell of fresh bread fills the quiet street.")

CHORD = ((261.6256, 0.22), (329.6276, 0.22), (391.9954, 0.22))  # C4 E4 G4
SIGNALS = (
    dict(key="a4", kind="tone", partials=((440.0, 0.5),),
         title="A4, 440 Hz: a multiple of 10 Hz"),
    dict(key="c4", kind="tone", partials=((261.6256, 0.5),),
         title="Middle C, 261.63 Hz: not a multiple of 10 Hz"),
    dict(key="a2", kind="tone", partials=((110.0, 0.5),),
         title="A2, 110 Hz: a low tone"),
    dict(key="chord", kind="tone", partials=CHORD,
         title="C major chord, C4 E4 G4"),
    dict(key="high", kind="tone", partials=((15000.0, 0.5),),
         title="15 kHz tone, near the top of the band"),
    dict(key="clicks", kind="clicks", partials=(),
         title="Click train: 10 ms bursts of 1 kHz every 430 ms"),
    dict(key="speech", kind="speech", partials=(),
         title="Spoken sentence (espeak-ng, resampled to 44.1 kHz)"),
)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Signals

def write_wav(path, x):
    wavfile.write(path, FS, np.round(np.clip(x, -1, 1) * 32767).astype(np.int16))


def read_wav(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, x = wavfile.read(path)
    if rate != FS:
        raise SystemExit(f"{path}: rate {rate}, expected {FS}")
    if x.ndim > 1:
        x = x[:, 0]
    return x.astype(np.float64) / 32768.0


def click_centres():
    """Sample index of each click's centre in the input."""
    return [int(round((CLICK_FIRST + CLICK_PERIOD * k) * FS)) + CLICK_LEN // 2
            for k in range(CLICK_COUNT)]


def make_signal(sig, work):
    path = os.path.join(work, sig["key"] + ".wav")
    n = SECONDS * FS
    t = np.arange(n) / FS
    if sig["kind"] == "tone":
        x = sum(a * np.sin(2 * np.pi * f * t) for f, a in sig["partials"])
        write_wav(path, x)
    elif sig["kind"] == "clicks":
        x = np.zeros(n)
        burst = 0.7 * np.hanning(CLICK_LEN) * np.sin(2 * np.pi * 1000 * np.arange(CLICK_LEN) / FS)
        for c in click_centres():
            s = c - CLICK_LEN // 2
            x[s:s + CLICK_LEN] += burst
        write_wav(path, x)
    else:
        raw = os.path.join(work, "speech22.wav")
        subprocess.run(["espeak-ng", "-w", raw, SENTENCE], check=True)
        subprocess.run(["sox", "-R", "-D", raw, "-r", str(FS), "-b", "16", path,
                        "gain", "-n", "-3"], check=True)
    return path


# ---------------------------------------------------------------------------------------------
# Tools

def tools(plova):
    out = [("plova", lambda i, o, s: [plova, i, o, str(s)])]
    if shutil.which("sox"):
        out.append(("sox pitch", lambda i, o, s: ["sox", i, o, "pitch", str(100 * s)]))
    if shutil.which("soundstretch"):
        out.append(("soundstretch", lambda i, o, s: ["soundstretch", i, o, f"-pitch={s}"]))
    return out


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------
# Measures

def fold(f):
    """Frequency at which a component at f appears after sampling at FS."""
    f = np.mod(f, FS)
    return FS - f if f > FS / 2 else f


def tol(f):
    return max(TOL_HZ, f * (2 ** (TOL_CENTS / 1200) - 1))


def power_spectrum(x):
    """Power spectrum of the steady part, Blackman-Harris window (sidelobes below -92 dB)."""
    seg = x[STEADY]
    win = sps.windows.blackmanharris(len(seg))
    p = np.abs(np.fft.rfft(seg * win)) ** 2
    return np.fft.rfftfreq(len(seg), 1 / FS), p


def expected_partials(sig, ratio):
    return [f * ratio for f, _ in sig["partials"] if f * ratio < FS / 2]


def peak_frequency(x, lo, hi):
    """Frequency of the strongest spectral peak between lo and hi (Hann window, 4x zero
    padding, parabolic interpolation of the log magnitude)."""
    seg = x[STEADY]
    nfft = 4 * len(seg)
    mag = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    freqs = np.fft.rfftfreq(nfft, 1 / FS)
    band = np.nonzero((freqs >= lo) & (freqs <= hi))[0]
    k = band[np.argmax(mag[band])]
    a, b, c = np.log(mag[k - 1:k + 2] + 1e-300)
    delta = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0.0
    return (k + delta) * FS / nfft


def pitch_error(x, sig, ratio):
    """Cents from the expected frequency to the strongest peak within a semitone of it; for a
    chord, the note that is furthest off."""
    worst = None
    for f in expected_partials(sig, ratio):
        got = peak_frequency(x, f * 2 ** (-1 / 12), f * 2 ** (1 / 12))
        cents = 1200 * np.log2(got / f)
        if worst is None or abs(cents) > abs(worst):
            worst = cents
    return worst


def am_depth(x):
    """Depth of a 10 Hz sine in the amplitude envelope (|analytic signal|) of the steady part:
    twice the envelope's 10 Hz Fourier coefficient over its mean."""
    env = np.abs(sps.hilbert(x))[STEADY]
    t = np.arange(len(env)) / FS
    return 2 * abs(np.sum(env * np.exp(-2j * np.pi * SEGMENT_HZ * t))) / np.sum(env)


def off_partial_db(x, ref_power, sig, ratio):
    """Energy further than the tolerance from every expected partial, dB against the input."""
    freqs, p = power_spectrum(x)
    near = np.zeros(len(freqs), bool)
    for f in expected_partials(sig, ratio):
        near |= np.abs(freqs - f) <= tol(f)
    return db(p[~near].sum() / ref_power)


def mirror_frequencies(sig, ratio):
    """Where the missing anti-alias filter puts energy: a partial shifted past the Nyquist
    frequency folds back, and the interpolator's first images (FS - f and FS + f in the input)
    land at ratio times their frequency, folded."""
    mirrors = []
    for f, _ in sig["partials"]:
        if f * ratio > FS / 2:
            mirrors.append(fold(f * ratio))
        mirrors += [fold(ratio * (FS - f)), fold(ratio * (FS + f))]
    expected = expected_partials(sig, ratio)
    return [m for m in mirrors
            if all(abs(m - e) > ALIAS_BAND_HZ + tol(e) for e in expected)]


def alias_db(x, ref_power, sig, ratio):
    freqs, p = power_spectrum(x)
    if sig["kind"] == "speech":
        top = ratio * SPEECH_BAND_HZ + ALIAS_BAND_HZ
        if top >= FS / 2:
            return None
        return db(p[freqs > top].sum() / ref_power)
    mirrors = mirror_frequencies(sig, ratio)
    if not mirrors:
        return None
    near = np.zeros(len(freqs), bool)
    for m in mirrors:
        near |= np.abs(freqs - m) <= ALIAS_BAND_HZ
    return db(p[near].sum() / ref_power)


def end_level_db(x):
    """RMS of the last 100 ms against the RMS of the steady part."""
    return db(np.mean(x[-SEGMENT:] ** 2) / np.mean(x[STEADY] ** 2))


def db(ratio):
    return 10 * np.log10(max(ratio, 1e-30))


def smoothed_envelope(x):
    env = np.abs(sps.hilbert(x))
    k = np.hanning(89)  # 2 ms
    return np.convolve(env, k / k.sum(), "same")


def click_measures(x, x_in):
    """Per input click: the copies of it in the output within -100 ms .. +200 ms (envelope
    peaks at least 5 ms apart that reach -20 dB of the input click's peak), the level of the
    strongest copy and its time against the input click."""
    env = smoothed_envelope(x)
    ref = smoothed_envelope(x_in).max()
    copies, levels, offsets = [], [], []
    for c in click_centres():
        a, b = c - int(0.1 * FS), min(len(env), c + int(0.2 * FS))
        seg = env[a:b]
        peaks, _ = sps.find_peaks(seg, height=0.1 * ref, prominence=0.05 * ref,
                                  distance=int(0.005 * FS))
        copies.append(len(peaks))
        k = int(np.argmax(seg))
        levels.append(20 * np.log10(max(seg[k] / ref, 1e-15)))
        offsets.append((a + k - c) / FS * 1000 if len(peaks) else None)
    return copies, levels, offsets


def yin_f0(x, fmin=50.0, fmax=1000.0, hop=441, width=1323, threshold=0.15):
    """f0 per 10 ms frame by YIN (cumulative mean normalized difference); NaN when unvoiced."""
    min_lag, max_lag = int(FS / fmax), int(FS / fmin) + 1
    nfft = 1 << int(np.ceil(np.log2(width + max_lag)))
    level = np.sqrt(np.mean(x ** 2))
    out = []
    for start in range(0, len(x) - width - max_lag, hop):
        frame = x[start:start + width + max_lag]
        head = frame[:width]
        if np.sqrt(np.mean(head ** 2)) < 0.1 * level:
            out.append(np.nan)
            continue
        corr = np.fft.irfft(np.conj(np.fft.rfft(head, nfft)) * np.fft.rfft(frame, nfft))
        sq = np.concatenate(([0.0], np.cumsum(frame ** 2)))
        lags = np.arange(max_lag + 1)
        energy = sq[lags + width] - sq[lags]
        d = sq[width] + energy - 2 * corr[:max_lag + 1]
        d[0] = 0.0
        cmnd = np.ones_like(d)
        cs = np.cumsum(d[1:])
        cmnd[1:] = d[1:] * np.arange(1, max_lag + 1) / np.maximum(cs, 1e-20)
        below = np.nonzero(cmnd[min_lag:max_lag] < threshold)[0]
        if not len(below):
            out.append(np.nan)
            continue
        tau = min_lag + below[0]
        while tau + 1 < max_lag and cmnd[tau + 1] < cmnd[tau]:
            tau += 1
        a, b, c = cmnd[tau - 1:tau + 2]
        delta = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0.0
        out.append(FS / (tau + delta))
    return np.array(out)


def speech_pitch(x, x_in, ratio):
    """The spoken sentence's f0 contour moves by tens of cents in 20 ms, so a tool that plays a
    sound a little early or late would show a pitch error on a frame-by-frame comparison. The
    output's contour is therefore first aligned with ratio times the input's: of the time
    offsets from -150 to +150 ms in 10 ms steps, the one with the smallest median absolute
    difference over the frames voiced in both. Returns the median signed difference in cents
    at that offset, the offset in ms (negative: the output comes early) and the output's voiced
    frames as a share of the input's."""
    f_in, f_out = yin_f0(x_in), yin_f0(x)
    n = min(len(f_in), len(f_out))
    f_in, f_out = f_in[:n], f_out[:n]
    voiced = np.sum(~np.isnan(f_out)) / max(1, np.sum(~np.isnan(f_in)))
    best = None
    for lag in range(-15, 16):  # frames of 10 ms; output frame i against input frame i + lag
        a = f_in[max(0, lag):n + min(0, lag)]
        b = f_out[max(0, -lag):n + min(0, -lag)]
        both = ~np.isnan(a) & ~np.isnan(b)
        if both.sum() < 20:
            continue
        cents = 1200 * np.log2(b[both] / (ratio * a[both]))
        spread = np.median(np.abs(cents))
        if best is None or spread < best[0]:
            best = (spread, float(np.median(cents)), -10.0 * lag + 0.0)
    if best is None:
        return None, None, voiced
    return best[1], best[2], voiced


def measure(sig, x, x_in, ratio):
    _, p_in = power_spectrum(x_in)
    ref_power = p_in.sum()
    m = dict(frames=len(x))
    audible = sig["kind"] != "tone" or expected_partials(sig, ratio)
    if sig["kind"] == "tone":
        m["pitch"] = pitch_error(x, sig, ratio) if audible else None
        m["am"] = am_depth(x) if audible else None
        m["off"] = off_partial_db(x, ref_power, sig, ratio)
        m["alias"] = alias_db(x, ref_power, sig, ratio)
        m["end"] = end_level_db(x) if audible else None
    elif sig["kind"] == "clicks":
        m["copies"], m["levels"], m["offsets"] = click_measures(x, x_in)
    else:
        m["pitch"], m["offset"], m["voiced"] = speech_pitch(x, x_in, ratio)
        m["alias"] = alias_db(x, ref_power, sig, ratio)
    return m


# ---------------------------------------------------------------------------------------------
# Report

def fmt_cents(v):
    return "–" if v is None else f"{round(v, 1) + 0.0:+.1f}"


def fmt_pct(v):
    if v is None:
        return "–"
    v *= 100
    if v < 0.01:
        return "<0.01"
    return f"{v:.0f}" if v >= 10 else f"{v:.1f}" if v >= 1 else f"{v:.2f}"


def fmt_db(v, floor=-90):
    if v is None:
        return "–"
    return f"<{floor}" if v < floor else f"{round(v)}"


def fmt_shift(s):
    return "0 (input)" if s == 0 else f"{s:+d}"


def click_cells(m):
    copies = m["copies"]
    cell = f"{np.mean(copies):.1f} ({min(copies)}–{max(copies)})"
    lost = sum(1 for c in copies if c == 0)
    quietest = min(m["levels"])
    offs = [o for o in m["offsets"] if o is not None]
    off_cell = f"{min(offs):+.0f} to {max(offs):+.0f}" if offs else "–"
    return [cell, str(lost), fmt_db(quietest), off_cell]


def table(sig, rows):
    if sig["kind"] == "tone":
        head = ["shift", "tool", "pitch error (cents)", "AM depth at 10 Hz (%)",
                "off-partial energy (dB)", "alias energy (dB)", "last 100 ms (dB)"]
        body = [[fmt_shift(s), tool, fmt_cents(m["pitch"]), fmt_pct(m["am"]),
                 fmt_db(m["off"]), fmt_db(m["alias"]), fmt_db(m["end"])]
                for s, tool, m in rows]
    elif sig["kind"] == "clicks":
        head = ["shift", "tool", "copies per click: mean (range)", "clicks lost",
                "quietest click (dB)", "strongest copy's time (ms)"]
        body = [[fmt_shift(s), tool] + click_cells(m) for s, tool, m in rows]
    else:
        head = ["shift", "tool", "pitch error (cents)", "time offset (ms)",
                "voiced frames (% of input's)", "alias energy (dB)"]
        body = [[fmt_shift(s), tool, fmt_cents(m["pitch"]),
                 "–" if m["offset"] is None else f"{m['offset']:+.0f}",
                 f"{100 * m['voiced']:.0f}", fmt_db(m["alias"])]
                for s, tool, m in rows]
    align = ["---", "---"] + ["---:"] * (len(head) - 2)
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in body]
    return "\n".join(lines)


GRID = """\
Every 100 ms plova's two read positions start over, one segment further into the input, so the
output of a tone at f is one 100 ms pattern over and over, each time advanced by the tone's
phase over 100 ms. Its partials therefore lie on a grid, at f + k × 10 Hz (k whole). The
wanted frequency, the shift ratio × f, lies on that grid only when (ratio - 1) × f is a
multiple of 10 Hz (A4 = 440 Hz raised 12, for example); otherwise the tone's energy splits over
the grid lines around it, which beat at 10 Hz, and the strongest can be 5 Hz or more off (half
a semitone for 110 Hz raised 7).\
"""

EXPLAIN = """\
## The measures

Each tone, the chord and the click train lasts 5 s; the spectral and envelope measures look at
the steady part from 0.5 s to 4.5 s (40 of plova's 100 ms segments). Every signal is also
measured unshifted (the `input` rows), which shows each measure's floor. `–`: does not apply
(for the 15 kHz tone at +7 and +12 the shifted tone lies above 22.05 kHz, so the right output
is silence).

- **Pitch error (cents)**: the frequency of the strongest spectral peak within a semitone of
  the expected one (input frequency × 2^(shift/12)), in cents from it; for the chord, the note
  that is furthest off. 100 cents is a semitone; under 5 is inaudible, 20 or more is plainly
  out of tune.
- **AM depth at 10 Hz (%)**: the strength of a 10 Hz sine (the segment rate) in the output's
  amplitude envelope, the magnitude of the analytic signal: twice the envelope's 10 Hz Fourier
  coefficient over its mean. A steady tone should give 0; a few percent is inaudible, tens of
  percent is a clear flutter.
- **Off-partial energy (dB)**: the energy of the output further than 3 Hz (or 3 cents, if that
  is wider) from every expected partial, in dB against the input's energy. 0 dB means as much
  as the whole input, that is nothing where it belongs; -40 dB or lower is good.
- **Alias energy (dB)**: the energy within 25 Hz of the frequencies that a shifter without an
  anti-alias filter fills: a partial shifted past 22.05 kHz folds back below it, and the
  interpolator's images of each partial f (at 44.1 kHz - f and 44.1 kHz + f) move by the shift
  ratio and fold back too. For speech, whose input has nothing above 11.025 kHz, the energy
  above the shift ratio × 11.025 kHz. dB against the input's energy; below -60 dB is good. `–`
  where there is no such frequency (at +12 the images land on the wanted partials) or band.
- **Last 100 ms (dB)**: the level of the output's last 100 ms against its steady part. 0 is
  right; a large negative value means the end fades out.
- **Clicks**: for each of the 11 clicks, the output's amplitude envelope (2 ms smoothing)
  from 100 ms before to 200 ms after it. *Copies* counts its peaks, at least 5 ms apart, that
  reach -20 dB of the input click's peak: 1 is right, 2 or more is an echo, 0 a lost click.
  *Quietest click* is the level of the weakest click's strongest copy against the input (0 dB
  is right). *Time* is where each click's strongest copy lies against the input click
  (negative: early), smallest to largest.
- **Speech**: f0 every 10 ms by YIN, in the input and the output. The sentence's melody moves
  by tens of cents in 20 ms, so the output's f0 track is first aligned with the shift ratio ×
  the input's: of the offsets from -150 to +150 ms in 10 ms steps, the one with the smallest
  median absolute difference. *Pitch error* is the median difference at that offset, *time
  offset* the offset itself (negative: the output comes early). *Voiced frames* counts the
  frames in which YIN finds a clear period in the output, against the input's: copies of the
  voice laid over each other blur the period and bring it down. The 10 Hz AM depth is left out
  here because speech has an envelope of its own.
"""


def report(args, results, lengths, repeat, versions, skipped):
    parts = ["# How plova sounds, measured", "",
             "Written by `make quality` (bench/quality.py); do not edit by hand.", "",
             f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC"]
    parts += [f"- {name}: {ver}" for name, ver in versions]
    parts += ["- signals: 44.1 kHz 16-bit mono, made with numpy (the sentence with espeak-ng, "
              "resampled by sox); the commands are `plova IN OUT N`, `sox IN OUT pitch "
              "N00` and `soundstretch IN OUT -pitch=N`, with their default settings", ""]
    if skipped:
        parts += [f"Not measured: {s}." for s in skipped] + [""]
    parts += [GRID, "", "![plova beside sox pitch and soundstretch](quality.png)", "", EXPLAIN]
    for sig in SIGNALS:
        if sig["key"] not in results:
            continue
        parts += [f"## {sig['title']}", "", table(sig, results[sig["key"]]), ""]
    parts += ["## Length and repeatability", "",
              "Frames in the output minus frames in the input (A4 tone, 220,500 frames), and "
              "whether a second run on the spoken sentence at +7 gives the same bytes.", ""]
    head = ["tool"] + [f"length {s:+d}" for s in SHIFTS] + ["same bytes twice"]
    parts += ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for tool in lengths:
        cells = [f"{lengths[tool][s]:+d}" for s in SHIFTS]
        parts.append(f"| {tool} | " + " | ".join(cells) + f" | {repeat.get(tool, '–')} |")
    parts.append("")
    with open(args.md, "w", encoding="utf-8") as fh:
        fh.write("\n".join(parts))


# ---------------------------------------------------------------------------------------------
# Picture

def picture(path, outputs, inputs, tool_names):
    """Rows: the A4 tone raised 1 (envelope, spectrum), a click raised 7, the 15 kHz tone
    raised 12; one column per tool."""
    ncols = len(tool_names)
    fig, axes = plt.subplots(4, ncols, figsize=(4.2 * ncols, 11), squeeze=False)
    colours = {"plova": "tab:red", "sox pitch": "tab:blue", "soundstretch": "tab:green"}
    expected = 440 * 2 ** (1 / 12)
    x_click = inputs["clicks"]
    c = click_centres()[2]
    for j, tool in enumerate(tool_names):
        col = colours.get(tool, "k")
        y = outputs[("a4", 1, tool)]
        t0 = 2 * FS
        seg = y[t0:t0 + FS // 2]
        ax = axes[0][j]
        ax.plot(np.arange(len(seg)) / FS * 1000, seg, color=col, lw=0.3)
        ax.plot(np.arange(len(seg)) / FS * 1000, np.abs(sps.hilbert(y))[t0:t0 + FS // 2],
                color="k", lw=1)
        ax.set_ylim(-0.6, 0.6)
        ax.set_title(f"{tool}: 440 Hz raised 1 (black: envelope)", fontsize=10)
        ax.set_xlabel("ms")

        ax = axes[1][j]
        freqs, mag = power_spectrum(y)
        mag = np.sqrt(mag)
        band = (freqs > 430) & (freqs < 500)
        ax.plot(freqs[band], 20 * np.log10(mag[band] / mag.max() + 1e-12), color=col, lw=1)
        ax.axvline(expected, color="k", ls="--", lw=0.8)
        ax.text(expected + 1, -8, "466.16 Hz\nexpected", fontsize=8)
        ax.set_ylim(-80, 5)
        ax.set_title(f"{tool}: 440 Hz raised 1, spectrum", fontsize=10)
        ax.set_xlabel("Hz")
        ax.set_ylabel("dB")

        ax = axes[2][j]
        y = outputs[("clicks", 7, tool)]
        a, b = c - int(0.12 * FS), c + int(0.06 * FS)
        tt = (np.arange(a, b) - c) / FS * 1000
        ax.plot(tt, x_click[a:b], color="0.7", lw=0.5, label="input click")
        ax.plot(tt, y[a:b], color=col, lw=0.5, label="output")
        ax.set_ylim(-0.8, 0.8)
        ax.set_title(f"{tool}: a 10 ms click raised 7", fontsize=10)
        ax.set_xlabel("ms from the input click")
        ax.legend(loc="lower left", fontsize=7)

        ax = axes[3][j]
        y = outputs[("high", 12, tool)]
        freqs, p = power_spectrum(y)
        ref = power_spectrum(inputs["high"])[1].max()
        ax.plot(freqs / 1000, 10 * np.log10(p / ref + 1e-24), color=col, lw=0.6)
        ax.set_ylim(-120, 5)
        ax.set_xlim(0, 22.05)
        ax.set_title(f"{tool}: 15 kHz raised 12, should vanish", fontsize=10)
        ax.set_xlabel("kHz")
        ax.set_ylabel("dB against the input")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


# ---------------------------------------------------------------------------------------------

def version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True)
    except OSError:
        return "unknown"
    found = re.search(r"\bv?(\d+(?:\.\d+)+)", out.stdout + out.stderr)
    return found.group(1) if found else "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plova", required=True)
    ap.add_argument("--md", default="bench/quality.md")
    ap.add_argument("--png", default="bench/quality.png")
    args = ap.parse_args()
    plova = os.path.abspath(args.plova)

    tool_list = tools(plova)
    tool_names = [name for name, _ in tool_list]
    skipped = [f"{name} (not installed)" for name in ("sox pitch", "soundstretch")
               if name not in tool_names]
    rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    versions = [("plova", f"{rev}")]
    if "sox pitch" in tool_names:
        versions.append(("sox", version(["sox", "--version"])))
    if "soundstretch" in tool_names:
        versions.append(("soundstretch", version(["soundstretch"])))
    if shutil.which("espeak-ng"):
        versions.append(("espeak-ng", version(["espeak-ng", "--version"])))

    signals = [s for s in SIGNALS
               if s["kind"] != "speech" or (shutil.which("espeak-ng") and shutil.which("sox"))]
    if len(signals) < len(SIGNALS):
        skipped.append("the spoken sentence (needs espeak-ng and sox)")

    results, outputs, inputs = {}, {}, {}
    lengths = {name: {} for name in tool_names}
    repeat = {}
    with tempfile.TemporaryDirectory(prefix="plova-quality.") as work:
        for sig in signals:
            src = make_signal(sig, work)
            x_in = read_wav(src)
            inputs[sig["key"]] = x_in
            log(f"{sig['key']}: {len(tool_names)} tools x {len(SHIFTS)} shifts")
            rows = [(0, "input", measure(sig, x_in, x_in, 1.0))]
            for s in SHIFTS:
                ratio = 2 ** (s / 12)
                for name, cmd in tool_list:
                    dst = os.path.join(work, f"{sig['key']}_{s}_{name.split()[0]}.wav")
                    run(cmd(src, dst, s))
                    y = read_wav(dst)
                    outputs[(sig["key"], s, name)] = y
                    rows.append((s, name, measure(sig, y, x_in, ratio)))
                    if sig["key"] == "a4":
                        lengths[name][s] = len(y) - len(x_in)
                    if sig["kind"] == "speech" and s == 7:
                        again = dst + ".again.wav"
                        run(cmd(src, again, s))
                        same = digest(dst) == digest(again)
                        repeat[name] = "yes" if same else "no"
            results[sig["key"]] = rows
        picture(args.png, outputs, inputs, tool_names)
    report(args, results, lengths, repeat, versions, skipped)
    log(f"wrote {args.md} and {args.png}")


def digest(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# The Python package against the C++ conversion it calls and against torchaudio, a batch of
# clips on all cores against one, and its bytes against the command's (bench/python_bench.py);
# then 200 spoken clips augmented by plova.torch.PitchShift against torchaudio, float against
# int16 (bench/speech_bench.py). Replaces the "Python" and "Python: speech augmentation"
# sections of the results file (or appends them).
#   bench/python_bench.sh PYTHON STAGE PLOVA MAKE_EXAMPLE
# PYTHON has the package installed (make python), STAGE is the core's install that its module
# was built against (the C++ timing links the same library), PLOVA and MAKE_EXAMPLE come from a
# Release build. Settings: BENCH_PYTHON_RUNS (runs of each plova timing, default 15), BENCH_RESULTS
# (default bench/results.md), BENCH_TORCHAUDIO=1 to install python3-torchaudio (about 560 MB,
# torch with it) when missing; without it torchaudio is compared only where it is installed,
# and the speech loop runs only where torch is.
set -euo pipefail

cd "$(dirname "$0")/.."
. bench/results_section.sh
py=$1
stage=$(cd "$2" && pwd)
plova=$3
make_example=$4
RUNS=${BENCH_PYTHON_RUNS:-15}
RESULTS=${BENCH_RESULTS:-bench/results.md}

[ "${BENCH_TORCHAUDIO:-0}" = 1 ] && sh mk/need_packages.sh python3-torchaudio
# The speech clips: spoken by espeak-ng, resampled by ffmpeg, read by soundfile.
sh mk/need_packages.sh espeak-ng ffmpeg python3-soundfile

work=$(mktemp -d /tmp/plova-python-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --log-level=WARNING -S bench/memory -B "$work/memory" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/memory" >/dev/null
"$make_example" "$work/in60.wav" 60

echo "timing plova.shift, the C++ conversion and the peers: a few minutes" >&2
section=$("$py" bench/python_bench.py --plova "$plova" --memory-bench "$work/memory/memory_bench" \
          --input "$work/in60.wav" --runs "$RUNS")

replace_section "$RESULTS" "$section"

echo "the speech loop: plova's float and int16 loops, and torchaudio once per key (minutes)" >&2
section=$("$py" bench/speech_bench.py --work "$work/speech")
replace_section "$RESULTS" "$section"

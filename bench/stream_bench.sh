#!/usr/bin/env bash
# The stream against shift_pitch_memory on one core: 60 s of the example music, 44.1 kHz
# 16-bit stereo, at +7 and -12, converted whole in memory and streamed in chunks of 4,096, 512
# and 64 frames (bench/stream_bench.cpp, pinned to one core with taskset), with the targets.
# Replaces the "Stream" section of bench/results.md (or appends it).
#   bench/stream_bench.sh STREAM_BENCH
# STREAM_BENCH comes from a Release build with the benchmarks. Settings: BENCH_STREAM_RUNS
# (rounds, the least CPU time of each counts; default 15), BENCH_RESULTS (default
# bench/results.md).
set -euo pipefail

cd "$(dirname "$0")/.."
. bench/results_section.sh
stream_bench=$1
RUNS=${BENCH_STREAM_RUNS:-15}
RESULTS=${BENCH_RESULTS:-bench/results.md}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "timing the stream against the conversion in memory: $RUNS rounds" >&2
table=$(taskset -c 0 "$stream_bench" "$RUNS" 60)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

section=$(cat <<SECTION
## Stream

The stream (\`shift/shift_stream.h\`) against \`shift_pitch_memory\` on the same audio, both on
one core (taskset -c 0): 60 s of the example music, 44.1 kHz 16-bit stereo, converted whole in
memory and streamed in chunks of 4,096, 512 and 64 frames, each push followed by a pull of
every frame ready into the output, as an audio callback would; the stream's time includes its
open. CPU time, the least of $RUNS alternating rounds (load average before: $load_start,
after: $load_end). plova $(git rev-parse --short HEAD 2>/dev/null || echo unknown),
$(c++ --version | head -n 1).

$table
SECTION
)
replace_section "$RESULTS" "$section"

#!/usr/bin/env bash
# The LV2 plugin against Debian's rubberband-lv2, both through ffmpeg's lv2 filter on the same
# file at the same key (60 s of the example music, 44.1 kHz 16-bit stereo, +7), beside ffmpeg
# with no plugin (the same decoding and conversions to planar floats and back); then the
# plugin's run() in blocks of 64 frames on one core (bench/lv2_bench.cpp). CPU time (user and
# system) of each ffmpeg, the least of its rounds. Replaces the "LV2 plugin" section of
# bench/results.md (or appends it).
#   bench/lv2_bench.sh BUILD
# BUILD is a Release build with the benchmarks (bench/lv2_bench, examples/make_example and the
# bundle in lv2/). Settings: BENCH_LV2_RUNS (rounds of ffmpeg with plova and without a plugin,
# default 7; rubberband runs 3), BENCH_RESULTS (default bench/results.md).
set -euo pipefail

cd "$(dirname "$0")/.."
. bench/results_section.sh
build=$(cd "$1" && pwd)
RUNS=${BENCH_LV2_RUNS:-7}
RUBBERBAND_RUNS=3
RESULTS=${BENCH_RESULTS:-bench/results.md}
# The target: plova's CPU time through ffmpeg over rubberband-lv2's.
TARGET_RATIO=0.02

sh mk/need_packages.sh ffmpeg rubberband-lv2 time
work=$(mktemp -d /tmp/plova-lv2-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/examples/make_example" "$work/in.wav" 60 >/dev/null
# The two plugins' bundles alone in one folder, for every run: lilv reads every bundle of
# LV2_PATH at the start (the LV2 core bundle among them, in /usr/lib/lv2), which is no part of
# either plugin's cost.
mkdir "$work/lv2"
ln -s "$build/lv2/plova.lv2" /usr/lib/lv2/rubberband.lv2 "$work/lv2/"
export LV2_PATH=$work/lv2

# The least CPU time of N runs of one ffmpeg filter graph, in seconds.
least_cpu() {
    local runs=$1 graph=$2 best="" t
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -f "%U %S" -o "$work/time" \
            ffmpeg -nostdin -v error -i "$work/in.wav" -af "$graph" -f null - ||
            { echo "lv2_bench: ffmpeg failed: $(cat "$work/time")" >&2; exit 1; }
        t=$(awk '{ printf "%.3f", $1 + $2 }' "$work/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "timing ffmpeg with plova, with rubberband-lv2 and without a plugin" >&2
none=$(least_cpu "$RUNS" "aformat=sample_fmts=fltp")
plova=$(least_cpu "$RUNS" 'lv2=p=urn\\:plova\\:stereo:c=key=7')
rubberband=$(least_cpu "$RUBBERBAND_RUNS" \
    'lv2=p=http\\://breakfastquay.com/rdf/lv2-rubberband#stereo:c=semitones=7')
echo "timing the plugin's run() in blocks of 64 frames" >&2
run_table=$(taskset -c 0 "$build/bench/lv2_bench" "$build/lv2/plova.lv2/plova.so" 5 60)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

table=$(awk -v none="$none" -v p="$plova" -v r="$rubberband" -v bound="$TARGET_RATIO" 'BEGIN {
    print "| ffmpeg -af | CPU time (s) | less ffmpeg alone (s) | x real time |"
    print "|---|---:|---:|---:|"
    printf "| aformat=sample_fmts=fltp (no plugin) | %.3f | | %.0f |\n", none, 60 / none
    printf "| lv2=p=urn\\\\:plova\\\\:stereo:c=key=7 | %.3f | %.3f | %.0f |\n", p, p - none, 60 / p
    printf "| lv2=p=...lv2-rubberband#stereo:c=semitones=7 | %.3f | %.3f | %.0f |\n", r, r - none,
           60 / r
    printf "\n- plova / rubberband-lv2 through ffmpeg, CPU time of the whole ffmpeg: %.3f (target at most %s) %s; ffmpeg alone takes %.3f of rubberband'\''s time\n",
           p / r, bound, p / r <= bound ? "met" : "MISSED", none / r
    printf "- the same less ffmpeg alone (the plugins'\'' own time): %.4f (target at most %s) %s\n",
           (p - none) / (r - none), bound, (p - none) / (r - none) <= bound ? "met" : "MISSED"
}')

section=$(cat <<SECTION
## LV2 plugin

The plugin (\`lv2/\`, the stereo one) against Debian's rubberband-lv2 ("Rubber Band Stereo Pitch
Shifter", its R2 engine), both through ffmpeg's lv2 filter on 60 s of the example music,
44.1 kHz 16-bit stereo, at +7, output to ffmpeg's null muxer; beside it ffmpeg with no plugin,
whose decoding, conversions to planar floats and back and start-up are in every line; the
lines with a plugin add lilv's reading of the two bundles (LV2_PATH holds them alone). CPU time, user and system, the least of $RUNS
rounds ($RUBBERBAND_RUNS for rubberband). Load average before: $load_start, after: $load_end.
plova $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(c++ --version | head -n 1),
$(ffmpeg -version | head -n 1 | cut -d' ' -f1-3).

$table

The plugin's \`run()\` as a host's audio callback calls it: the module loaded with dlopen,
60 s of the same music in blocks of 64 frames at 44.1 kHz, on one core (taskset -c 0), the
least CPU time of 5 rounds (the host's copies into and out of the port buffers included).

$run_table
SECTION
)
replace_section "$RESULTS" "$section"

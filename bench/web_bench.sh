#!/usr/bin/env bash
# The WebAssembly build against native plova: 10 minutes of 44.1 kHz 16-bit stereo at +7,
# converted by `node build-web/plova.js` (WebAssembly SIMD; on the cores that node reports, and
# pinned to one) and by native plova pinned to one core (taskset -c 0), in alternating rounds;
# node's fixed cost (start-up, the module, the pthread, exit) on a 1-second file, pinned too;
# and the size of the site, gzipped, and of the single-file page. Replaces the
# "WebAssembly" section of bench/results.md (or appends it).
#   bench/web_bench.sh NATIVE_PLOVA MAKE_EXAMPLE
# Settings: BENCH_RUNS (measured rounds, default 5), BENCH_RESULTS (default bench/results.md),
# WEB_DIR (default build-web, as `make web` leaves it).
set -euo pipefail

cd "$(dirname "$0")/.."
. bench/results_section.sh
native=$1
make_example=$2
RUNS=${BENCH_RUNS:-5}
RESULTS=${BENCH_RESULTS:-bench/results.md}
WEB=${WEB_DIR:-build-web}
SITE_TARGET_KB=250 # the whole site, gzipped
SPEED_TARGET=3     # wasm under node against native on one core

work=$(mktemp -d /tmp/plova-web-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$make_example" "$work/in600.wav" 600
"$make_example" "$work/in1.wav" 1
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Wall and CPU seconds (user and system, all threads) of one run of INPUT, writing a new file.
# CPU time shows through a busy machine better than wall time does.
#   seconds INPUT COMMAND...
seconds() {
    local input=$1
    shift
    rm -f "$work/out.wav"
    sync
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" "$work/$input" "$work/out.wav" 7 >/dev/null
    awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

names=("native plova, one core (taskset -c 0)" "node $WEB/plova.js" "node $WEB/plova.js, one core (taskset -c 0)"
    "node $WEB/plova.js, one core, a 1-second file (its fixed cost)")
commands=("taskset -c 0 $native" "node $WEB/plova.js" "taskset -c 0 node $WEB/plova.js" "taskset -c 0 node $WEB/plova.js")
inputs=(in600.wav in600.wav in600.wav in1.wav)
for i in "${!commands[@]}"; do : >"$work/wall$i"; : >"$work/cpu$i"; done
echo "warm-up round, then $RUNS rounds" >&2
for round in $(seq 0 "$RUNS"); do
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086
        read -r wall cpu < <(seconds "${inputs[$i]}" ${commands[$i]})
        [ "$round" -eq 0 ] && continue
        echo "$wall" >>"$work/wall$i"
        echo "$cpu" >>"$work/cpu$i"
    done
done
# shellcheck disable=SC2086
${commands[0]} "$work/in600.wav" "$work/native.wav" 7 >/dev/null
node "$WEB/plova.js" "$work/in600.wav" "$work/wasm.wav" 7 >/dev/null
same=$(cmp -s "$work/native.wav" "$work/wasm.wav" && echo identical || echo DIFFERENT)

base=$(median <"$work/wall0")
base_cpu=$(median <"$work/cpu0")
table="| command | median wall time (s) | time / native's | median CPU time (s) | CPU time / native's |
|---|---:|---:|---:|---:|"
for i in "${!commands[@]}"; do
    m=$(median <"$work/wall$i")
    c=$(median <"$work/cpu$i")
    table+=$'\n'"| ${names[$i]} | $(printf '%.3f' "$m") | $(printf '%.2f' "$(echo "$m / $base" | bc -l)")"
    table+=" | $(printf '%.2f' "$c") | $(printf '%.2f' "$(echo "$c / $base_cpu" | bc -l)") |"
done
# The target compares one core with one core: node's command line shares a conversion among
# all the cores it sees.
ratio=$(echo "$(median <"$work/wall2") / $base" | bc -l)
ratio_cpu=$(echo "$(median <"$work/cpu2") / $base_cpu" | bc -l)
# The conversion's own share: the one-core run less node's fixed cost.
work_ratio=$(echo "($(median <"$work/wall2") - $(median <"$work/wall3")) / $base" | bc -l)
work_ratio_cpu=$(echo "($(median <"$work/cpu2") - $(median <"$work/cpu3")) / $base_cpu" | bc -l)

# The site: every file gzipped at the highest level, as a server would send it.
sizes="| file | bytes | gzipped |
|---|---:|---:|"
total=0
total_gz=0
for f in "$WEB"/site/*; do
    b=$(stat -c %s "$f")
    g=$(gzip -9c "$f" | wc -c)
    total=$((total + b))
    total_gz=$((total_gz + g))
    sizes+=$'\n'"| $(basename "$f") | $b | $g |"
done
sizes+=$'\n'"| all | $total | $total_gz |"
site_kb=$(echo "$total_gz / 1024" | bc -l)
single=$(stat -c %s "$WEB/plova.html")

verdict() { if [ "$(echo "$1 <= $2" | bc -l)" -eq 1 ]; then echo met; else echo "NOT met"; fi; }
section="## WebAssembly

The command line built with emscripten (\`make web\`) and run by node $(node --version), on
the cores that node reports and on one, against native plova on one core; 10-minute 44.1 kHz
16-bit stereo file at +7, medians
of $RUNS alternating rounds after one warm-up round, each run writing a new file (load
average before: $load_start, after: $(cut -d' ' -f1-3 /proc/loadavg)). Output of the two: $same.

$table

The site (\`build-web/site\`), of which a page loads one module: with SIMD and threads where
the page is cross-origin isolated, with SIMD where it is not, and the portable one where the
browser has no WebAssembly SIMD:

$sizes

The single-file page (\`build-web/plova.html\`, the two single-threaded modules inside as
base64): $single bytes, $(printf '%.0f' "$(echo "$single / 1024" | bc -l)") KiB.

- wasm under node / native, each on one core, at +7: $(printf '%.2f' "$ratio") in wall time (target at most $SPEED_TARGET) $(verdict "$ratio" "$SPEED_TARGET"); $(printf '%.2f' "$ratio_cpu") in CPU time
- the same without node's fixed cost (the 1-second file's time taken off): $(printf '%.2f' "$work_ratio") in wall time, $(printf '%.2f' "$work_ratio_cpu") in CPU time
- the whole site gzipped: $(printf '%.0f' "$site_kb") KiB (target at most $SITE_TARGET_KB KiB) $(verdict "$site_kb" "$SITE_TARGET_KB")"

replace_section "$RESULTS" "$section"

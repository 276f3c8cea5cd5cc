#!/usr/bin/env bash
# `make bench`: plova against the key shifters and copy floors of this machine, side by side.
#
# Builds Release (with the microbenchmarks), makes 60-second and 10-minute 44.1 kHz 16-bit
# stereo music-like files with the project's own generator and a 1-hour file as a sparse file,
# times every command with hyperfine in alternating rounds (one warm-up round, then
# BENCH_RUNS measured rounds), measures peak memory with /usr/bin/time, prints one table per
# file and writes everything to results.md in the build directory (`make bench-refresh` copies
# it to bench/results.md). Missing Debian packages are installed.
#
# Settings: BENCH_RUNS (measured rounds, default 5), BENCH_CORES_RUNS (rounds of all cores
# against one core, default 15), BENCH_FLOOR_RUNS (rounds of plova against the I/O floor,
# default 15), BENCH_BUILD_DIR (default build-bench),
# BENCH_RESULTS (default results.md in the build directory), BENCH_SKIP_MICRO=1 to leave out the
# microbenchmarks, BENCH_SKIP_PYTHON=1 the Python section, BENCH_SKIP_BATCH=1 the plova-batch
# section, BENCH_SKIP_STREAM=1 the stream's section, BENCH_SKIP_LV2=1 the LV2 plugin's.
set -euo pipefail

cd "$(dirname "$0")/.."
RUNS=${BENCH_RUNS:-5}
CORES_RUNS=${BENCH_CORES_RUNS:-15}
FLOOR_RUNS=${BENCH_FLOOR_RUNS:-15}
BUILD=${BENCH_BUILD_DIR:-build-bench}
RESULTS=${BENCH_RESULTS:-$BUILD/results.md}
RATE=44100

packages=(cmake g++ make libbenchmark-dev libhwy-dev hyperfine sox soundstretch rubberband-cli time
          linux-perf)
sh mk/need_packages.sh "${packages[@]}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPLOVA_BUILD_BENCH=ON \
      -DPLOVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null
PLOVA=$(cd "$BUILD" && pwd)/plova
FLOOR=$(cd "$BUILD" && pwd)/bench/io_floor

WORK=$(mktemp -d /tmp/plova-bench.XXXXXX)
RAM=$(mktemp -d /dev/shm/plova-bench.XXXXXX)
trap 'rm -rf "$WORK" "$RAM"' EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

echo "making the inputs in $WORK"
"$BUILD/examples/make_example" "$WORK/in60.wav" 60
"$BUILD/examples/make_example" "$WORK/in600.wav" 600

# The 1-hour file: a canonical header for 3,600 s of 16-bit stereo, then the file is extended
# with truncate, so its data are holes that read as silence.
le16() {
    # shellcheck disable=SC2059
    printf "$(printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)))"
}
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
hour_bytes=$((3600 * RATE * 4))
{
    printf 'RIFF'; le32 $((36 + hour_bytes)); printf 'WAVEfmt '; le32 16; le16 1; le16 2
    le32 $RATE; le32 $((RATE * 4)); le16 4; le16 16; printf 'data'; le32 $hour_bytes
} >"$WORK/in3600.wav"
truncate -s $((44 + hour_bytes)) "$WORK/in3600.wav"

# The commands for one input: NAME|REFERENCE|PREPARE|COMMAND, where REFERENCE names the plova
# line whose time the command is compared with. Each run writes a new file: PREPARE removes the
# previous round's output first. Emptying an existing 106 MB output takes this machine's ext4
# (mounted with `discard`) some 40 ms of waiting at the open and a forced flush at the close,
# time spent on the old file and not on the conversion; bench_cores measures that case apart.
commands_for() {
    local in=$1 out=$WORK/out
    while IFS='|' read -r name ref file cmd; do
        echo "$name|$ref|sh -c 'rm -f $out-$file && sync'|${cmd//OUT/$out-$file}"
    done <<LIST
plova +7|plova +7|p7.wav|$PLOVA $in OUT 7
plova -12|plova -12|m12.wav|$PLOVA $in OUT -12
plova +7 (one core)|plova +7|p7one.wav|taskset -c 0 $PLOVA $in OUT 7
plova -12 (one core)|plova -12|m12one.wav|taskset -c 0 $PLOVA $in OUT -12
sox pitch 700|plova +7|sp7.wav|sox $in OUT pitch 700
sox pitch -1200|plova -12|sm12.wav|sox $in OUT pitch -1200
soundstretch -pitch=7|plova +7|st7.wav|soundstretch $in OUT -pitch=7
soundstretch -pitch=-12|plova -12|stm12.wav|soundstretch $in OUT -pitch=-12
soundstretch -pitch=7 -quick|plova +7|sq7.wav|soundstretch $in OUT -pitch=7 -quick
soundstretch -pitch=-12 -quick|plova -12|sqm12.wav|soundstretch $in OUT -pitch=-12 -quick
LIST
    if [ "$2" = with-rubberband ]; then
        echo "rubberband -p 7|plova +7|sh -c 'rm -f $out-rb7.wav && sync'|rubberband -p 7 $in $out-rb7.wav"
    fi
    echo "cp (floor)|plova +7|sh -c 'rm -f $out-cp.wav && sync'|cp $in $out-cp.wav"
    echo "sox copy (floor)|plova +7|sh -c 'rm -f $out-sc.wav && sync'|sox $in $out-sc.wav"
}

# Times the commands of one input in alternating rounds and prints a Markdown table.
bench_file() {
    local in=$1 seconds=$2 extra=$3 csv=$WORK/times.csv
    local -a names refs preps cmds args=() prepare=()
    while IFS='|' read -r name ref prep cmd; do
        names+=("$name"); refs+=("$ref"); preps+=("$prep"); cmds+=("$cmd")
    done < <(commands_for "$in" "$extra")
    for ((round = 0; round <= RUNS; round++)); do
        for i in "${!names[@]}"; do
            args+=(-n "${names[i]}" "${cmds[i]}")
            prepare+=(--prepare "${preps[i]}")
        done
    done
    echo "timing $(basename "$in"): ${#names[@]} commands, 1 warm-up and $RUNS measured rounds" >&2
    hyperfine -N --runs 1 --style none "${prepare[@]}" --export-csv "$csv" "${args[@]}" >/dev/null

    # Peak memory: one more run of each command under /usr/bin/time.
    local -a rss
    for i in "${!names[@]}"; do
        # shellcheck disable=SC2086
        /usr/bin/time -f %M -o "$WORK/rss" ${cmds[i]} >/dev/null 2>&1
        rss[i]=$(tail -n 1 "$WORK/rss")
    done
    rm -f "$WORK"/out-*.wav

    # Rows after the header; the first round is the warm-up. Median of the measured rounds.
    local n=${#names[@]}
    tail -n +2 "$csv" | tail -n +$((n + 1)) | cut -d, -f1,2 >"$WORK/measured.csv"
    {
        echo "| command | median wall time (s) | x real time | time / plova's (same shift) | peak RSS (MiB) |"
        echo "|---|---:|---:|---:|---:|"
        for i in "${!names[@]}"; do
            printf '%s|%s|%s\n' "${names[i]}" "${refs[i]}" "${rss[i]}"
        done
    } | awk -F'|' -v seconds="$seconds" -v measured="$WORK/measured.csv" -v summary="$WORK/summary" '
        BEGIN {
            while ((getline line < measured) > 0) {
                split(line, f, ",")
                times[f[1]] = times[f[1]] " " f[2]
            }
        }
        function median(list,    v, k, n, i, j, t) {
            n = split(list, v, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        NR <= 2 { print; next }
        { rows[++count] = $0 }
        END {
            for (i = 1; i <= count; i++) {
                split(rows[i], f, "|")
                med[f[1]] = median(times[f[1]])
            }
            for (i = 1; i <= count; i++) {
                split(rows[i], f, "|")
                printf "| %s | %.3f | %.0f | %.2f | %.2f |\n", f[1], med[f[1]],
                       seconds / med[f[1]], med[f[1]] / med[f[2]], f[3] / 1024
                printf "%s|%s|%.2f\n", f[1], med[f[1]], f[3] / 1024 > summary
            }
        }'
}

# plova +7 on the 10-minute file on all cores and on one, writing a new file and overwriting
# the last one, in BENCH_CORES_RUNS alternating rounds (default 15): the two times are close enough
# for the noise of this shared machine to matter, so they get more rounds than the table.
bench_cores() {
    local in=$1 out=$WORK/out csv=$WORK/cores.csv round
    local -a args=()
    for ((round = 0; round <= $CORES_RUNS; round++)); do
        args+=(--prepare "sh -c 'rm -f $out-c2.wav && sync'" -n "new file on all cores"
               "$PLOVA $in $out-c2.wav 7")
        args+=(--prepare "sh -c 'rm -f $out-c1.wav && sync'" -n "new file on one core"
               "taskset -c 0 $PLOVA $in $out-c1.wav 7")
        args+=(--prepare sync -n "overwriting on all cores" "$PLOVA $in $out-o2.wav 7")
        args+=(--prepare sync -n "overwriting on one core" "taskset -c 0 $PLOVA $in $out-o1.wav 7")
    done
    echo "timing plova +7 on all cores and on one: $CORES_RUNS rounds" >&2
    hyperfine -N --runs 1 --style none --export-csv "$csv" "${args[@]}" >/dev/null
    rm -f "$out"-c?.wav "$out"-o?.wav
    # Rows after the header; the first round (4 rows) is the warm-up.
    tail -n +6 "$csv" | awk -F, '
        { v[$1] = v[$1] " " $2 }
        function median(list,    a, n, i, j, t) {
            n = split(list, a, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            print "| output | all cores (s) | one core (s) | all / one |"
            print "|---|---:|---:|---:|"
            for (k = 1; k <= 2; k++) {
                w = k == 1 ? "new file" : "overwriting"
                a = median(v[w " on all cores"]); o = median(v[w " on one core"])
                printf "| %s | %.3f | %.3f | %.2f |\n", w, a, o, a / o
                printf "%s|%.4f\n", w, a / o > "'"$WORK/cores"'"
            }
        }'
}

# plova against the I/O floor (bench/io_floor: read() and write() of 409,600-byte blocks and
# nothing else) on the 10-minute file, alternating in FLOOR_RUNS rounds after a warm-up round,
# with the outputs in directory $2 (each run writes a new file). Prints one line per command:
# name|median seconds.
bench_floor() {
    local in=$1 dir=$2 csv=$WORK/floor.csv round name cmd
    local -a args=()
    for ((round = 0; round <= FLOOR_RUNS; round++)); do
        while IFS='|' read -r name cmd; do
            args+=(--prepare "sh -c 'rm -f $dir/floor-out.wav && sync'" -n "$name"
                   "${cmd//OUT/$dir/floor-out.wav}")
        done <<LIST
I/O floor|$FLOOR $in OUT
plova +7 on all cores|$PLOVA $in OUT 7
plova +7 on one core|taskset -c 0 $PLOVA $in OUT 7
plova -12 on all cores|$PLOVA $in OUT -12
plova -12 on one core|taskset -c 0 $PLOVA $in OUT -12
LIST
    done
    hyperfine -N --runs 1 --style none --export-csv "$csv" "${args[@]}" >/dev/null
    rm -f "$dir/floor-out.wav"
    # Rows after the header; the first round (5 rows) is the warm-up.
    tail -n +7 "$csv" | awk -F, '
        { if (!($1 in v)) order[++n] = $1; v[$1] = v[$1] " " $2 }
        function median(list,    a, m, i, j, t) {
            m = split(list, a, " ")
            for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
                if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
            return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
        }
        END { for (i = 1; i <= n; i++) printf "%s|%.4f\n", order[i], median(v[order[i]]) }'
}

# A line of the targets list: plova's time over a peer's, against a bound.
target_line() {
    awk -F'|' -v a="$1" -v b="$2" -v bound="$3" -v label="$4" '
        { t[$1] = $2 }
        END {
            r = t[a] / t[b]
            if (bound == "-") printf "- %s: %.2f\n", label, r
            else printf "- %s: %.2f (target at most %s) %s\n", label, r, bound,
                        r <= bound ? "met" : "MISSED"
        }' "$WORK/summary"
}

echo "timing plova against the I/O floor: $FLOOR_RUNS rounds on a RAM file system, then on disk" >&2
bench_floor "$WORK/in600.wav" "$RAM" >"$WORK/floor-ram"
bench_floor "$WORK/in600.wav" "$WORK" >"$WORK/floor-disk"
floor_table=$(awk -F'|' '
    FNR == 1 { file++ }
    { t[file, $1] = $2; if (file == 1) order[++n] = $1 }
    END {
        print "| command | RAM file system (s) | / I/O floor | new file on disk (s) | / I/O floor |"
        print "|---|---:|---:|---:|---:|"
        for (i = 1; i <= n; i++) {
            c = order[i]
            printf "| %s | %.3f | %.2f | %.3f | %.2f |\n", c, t[1, c], t[1, c] / t[1, order[1]],
                   t[2, c], t[2, c] / t[2, order[1]]
        }
    }' "$WORK/floor-ram" "$WORK/floor-disk")
floor_targets=$(awk -F'|' '
    { t[$1] = $2 }
    END {
        f = t["I/O floor"]
        for (k = 1; k <= 2; k++) {
            s = k == 1 ? "+7" : "-12"
            one = t["plova " s " on one core"] / f; all = t["plova " s " on all cores"] / f
            printf "- plova %s / I/O floor on a RAM file system: %.2f on one core (target at most 3.2) %s, %.2f on all cores (target at most 2.0) %s\n",
                   s, one, one <= 3.2 ? "met" : "MISSED", all, all <= 2.0 ? "met" : "MISSED"
        }
    }' "$WORK/floor-ram")

table60=$(bench_file "$WORK/in60.wav" 60 with-rubberband)
cp "$WORK/summary" "$WORK/summary60"
table600=$(bench_file "$WORK/in600.wav" 600 without-rubberband)
cores=$(bench_cores "$WORK/in600.wav")
cores_line=$(awk -F'|' '
    { r[$1] = $2 }
    END {
        printf "- plova on all cores / plova on one core at +7: %.2f writing a new file (target", r["new file"]
        printf " at most 0.6) %s; %.2f overwriting the last output\n",
               r["new file"] <= 0.6 ? "met" : "MISSED", r["overwriting"]
    }' "$WORK/cores")

# The same bytes on all cores as on one.
same=identical
for shift in 7 -12; do
    "$PLOVA" "$WORK/in600.wav" "$WORK/all.wav" "$shift" >/dev/null
    taskset -c 0 "$PLOVA" "$WORK/in600.wav" "$WORK/one.wav" "$shift" >/dev/null
    cmp -s "$WORK/all.wav" "$WORK/one.wav" || same="DIFFERENT (key shift $shift)"
done
rm -f "$WORK/all.wav" "$WORK/one.wav"

echo "peak memory of plova on the 1-hour file" >&2
/usr/bin/time -f "%M %e" -o "$WORK/hour" "$PLOVA" "$WORK/in3600.wav" "$WORK/out3600.wav" 7 >/dev/null
read -r hour_rss hour_wall <"$WORK/hour"
/usr/bin/time -f "%M %e" -o "$WORK/hour1" taskset -c 0 "$PLOVA" "$WORK/in3600.wav" \
    "$WORK/out3600.wav" 7 >/dev/null
read -r hour_rss_one hour_wall_one <"$WORK/hour1"
rm -f "$WORK/out3600.wav"
minute_rss=$(awk -F'|' '$1 == "plova +7" { print $3 }' "$WORK/summary60")
ten_rss=$(awk -F'|' '$1 == "plova +7" { print $3 }' "$WORK/summary")
ten_rss_one=$(awk -F'|' '$1 == "plova +7 (one core)" { print $3 }' "$WORK/summary")

targets=$(
    echo "$floor_targets"
    target_line "plova +7 (one core)" "soundstretch -pitch=7 -quick" 0.5 \
        "plova on one core / soundstretch -quick at +7"
    target_line "plova -12 (one core)" "soundstretch -pitch=-12 -quick" 0.5 \
        "plova on one core / soundstretch -quick at -12"
    echo "$cores_line"
    target_line "plova -12" "plova -12 (one core)" - "plova on all cores / plova on one core at -12"
    target_line "plova +7" "soundstretch -pitch=7" 0.9 "plova / soundstretch at +7"
    target_line "plova -12" "soundstretch -pitch=-12" 0.9 "plova / soundstretch at -12"
    target_line "plova +7" "sox pitch 700" 0.3 "plova / sox pitch at +7"
    target_line "plova +7" "sox copy (floor)" 8 "plova +7 / sox copy"
    target_line "plova -12" "sox copy (floor)" 8 "plova -12 / sox copy"
)
memory=$(awk -v m="$minute_rss" -v t="$ten_rss" -v t1="$ten_rss_one" -v h="$hour_rss" \
             -v h1="$hour_rss_one" 'BEGIN {
    h /= 1024; h1 /= 1024
    printf "- plova peak RSS on all cores: %.2f MiB on the 1-minute file, %.2f MiB on the", m, t
    printf " 10-minute file, %.2f MiB on the 1-hour file (target at most 6 MiB) %s\n", h,
           (t <= 6 && h <= 6) ? "met" : "MISSED"
    printf "- plova peak RSS on one core: %.2f MiB on the 10-minute file, %.2f MiB on the", t1, h1
    printf " 1-hour file (target: about 3.3 MiB, flat in the length) %s\n",
           (t1 <= 3.6 && h1 <= 3.6) ? "met" : "MISSED"
}')

echo "how the frames were computed" >&2
paths=$("$BUILD/bench/path_stats" "$WORK/in600.wav" "$WORK/paths.wav" 7 -12 1 -5 12 24 0)
rm -f "$WORK/paths.wav"

micro=""
if [ "${BENCH_SKIP_MICRO:-0}" != 1 ]; then
    echo "microbenchmarks" >&2
    micro=$("$BUILD/bench/plova_bench" --benchmark_min_time=0.2 2>/dev/null |
            grep -E '^(BM_|Benchmark|-)' || true)
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
report=$(cat <<EOF
# plova benchmark

- date: $(date -u '+%Y-%m-%d %H:%M UTC')
- CPU: $cpu, $(nproc) logical cores; load average before the run: $load_start, after: $(cut -d' ' -f1-3 /proc/loadavg)
- plova: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(c++ --version | head -n 1)
- inputs: 44.1 kHz 16-bit stereo from examples/make_example; medians of $RUNS alternating
  rounds after one warm-up round (hyperfine, one run per command and round); peak RSS from
  /usr/bin/time in one further run; "x real time" is the audio's length over the wall time
- every run writes a new file (the output of the round before is removed, and the disks
  synced, before the clock starts), except the "overwriting" line below, whose open empties
  the output of the round before

## 60-second file

$table60

## 10-minute file

$table600

## All cores and one core (10-minute file, +7)

Medians of $CORES_RUNS alternating rounds after one warm-up round.

$cores

## plova against the I/O floor (10-minute file)

The I/O floor is bench/io_floor: read() and write() of 409,600-byte blocks, nothing else, into
a new file. Medians of $FLOOR_RUNS alternating rounds after one warm-up round, with the outputs
on a RAM file system (/dev/shm) and then as new files on disk.

$floor_table

## Targets (10-minute file)

$targets
$memory
- output on all cores against one core, 10-minute file at +7 and -12: $same
- 1-hour file (sparse, so silence): $hour_wall s on all cores, $hour_wall_one s on one core

## How the frames were computed (10-minute file)

The fast path computes in doubles and vouches for a frame's bits with its error bound; the
frames it cannot vouch for are recomputed exactly, and the frames whose reads need a window
load go through the reference path one by one.

$paths
EOF
)
if [ -n "$micro" ]; then
    report+=$'\n\n## Microbenchmarks (per call; shift_pitch: 10 s of stereo)\n\nbusy:0 and the instruction sets convert the example music; busy:1 the tests\' busy signal,\nwhose constant runs send more than half of its frames through the exact recomputation.\n\n```\n'"$micro"$'\n```'
fi
printf '%s\n' "$report" | tee "$RESULTS"
echo "wrote $RESULTS" >&2

# The Python package against the C++ conversion it calls (and against torchaudio where it is
# installed: `make bench-python` installs it), in a section of its own (bench/python_bench.sh);
# BENCH_SKIP_PYTHON=1 leaves it out.
if [ "${BENCH_SKIP_PYTHON:-0}" != 1 ]; then
    make python JOBS="$(nproc)" >&2
    BENCH_RESULTS="$RESULTS" bash bench/python_bench.sh build/python-venv/bin/python \
        "$(echo build/python/temp.*/stage)" "$PLOVA" "$BUILD/examples/make_example"
fi

# plova-batch on 2,000 five-second clips, in a section of its own (bench/batch_bench.sh);
# BENCH_SKIP_BATCH=1 leaves it out.
if [ "${BENCH_SKIP_BATCH:-0}" != 1 ]; then
    make python JOBS="$(nproc)" >&2
    BENCH_RESULTS="$RESULTS" bash bench/batch_bench.sh build/python-venv/bin/python "$PLOVA" \
        "$BUILD/examples/make_example"
fi

# The stream against the conversion in memory, in a section of its own
# (bench/stream_bench.sh); BENCH_SKIP_STREAM=1 leaves it out.
if [ "${BENCH_SKIP_STREAM:-0}" != 1 ]; then
    BENCH_RESULTS="$RESULTS" bash bench/stream_bench.sh "$BUILD/bench/stream_bench"
fi

# The LV2 plugin against rubberband-lv2 through ffmpeg, and its run() in blocks of 64 frames,
# in a section of its own (bench/lv2_bench.sh); BENCH_SKIP_LV2=1 leaves it out.
if [ "${BENCH_SKIP_LV2:-0}" != 1 ]; then
    BENCH_RESULTS="$RESULTS" bash bench/lv2_bench.sh "$BUILD"
fi

# The WebAssembly build against this plova on one core, in a section of its own
# (bench/web_bench.sh); BENCH_SKIP_WEB=1 leaves it out.
if [ "${BENCH_SKIP_WEB:-0}" != 1 ]; then
    make web JOBS="$(nproc)" >&2
    BENCH_RESULTS="$RESULTS" bash bench/web_bench.sh "$PLOVA" "$BUILD/examples/make_example"
fi

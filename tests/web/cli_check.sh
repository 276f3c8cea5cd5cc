#!/usr/bin/env bash
# The command line under node against the native one: for every case both run with the same
# arguments, and the standard output, the standard error, the exit status and the output file
# must be the same byte for byte; then stop signals under node.
#   tests/web/cli_check.sh NATIVE_PLOVA NODE_PLOVA_JS MAKE_EXAMPLE SEED_DIR
# SEED_DIR holds WAV files to convert: the fuzzers' header seeds, which are well-formed files
# in every format, the header variants of real encoders and the hostile inputs.
set -uo pipefail

native=$1
node_js=$2
make_example=$3
seeds=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# Runs one program into $work/$1.{out,err,status,wav}; the remaining arguments follow the
# input path, and "OUT" stands for the output path.
run() {
    local tag=$1 prog=$2
    shift 2
    local args=()
    for a in "$@"; do args+=("${a/#OUT/$work/$tag.wav}"); done
    rm -f "$work/$tag.wav"
    if [ "$prog" = native ]; then
        "$native" "${args[@]}" >"$work/$tag.out" 2>"$work/$tag.err"
    else
        node "$node_js" "${args[@]}" >"$work/$tag.out" 2>"$work/$tag.err"
    fi
    echo $? >"$work/$tag.status"
}

# One case: both programs with the same arguments.
same() {
    local what=$1
    shift
    run n native "$@"
    run w node "$@"
    local diff=""
    for part in out err status; do
        cmp -s "$work/n.$part" "$work/w.$part" || diff="$diff $part"
    done
    if [ -e "$work/n.wav" ] || [ -e "$work/w.wav" ]; then
        cmp -s "$work/n.wav" "$work/w.wav" || diff="$diff output-file"
    fi
    if [ -z "$diff" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED  $what: differs in$diff (native status $(cat "$work/n.status"), node $(cat "$work/w.status"))"
    fi
}

# Every format the example generator makes, at ordinary and extreme shifts and with key texts
# read the way atoi reads them.
for format in "1 8" "2 8" "1 16" "2 16"; do
    read -r channels bits <<<"$format"
    in="$work/example_${channels}ch_${bits}bit.wav"
    "$make_example" "$in" 3 "$channels" "$bits"
    for key in 7 -12 0 1 24 -24 1000 -1000 2147483647 "+7" "3.9" " 	-5xyz" "abc" ""; do
        same "$channels ch $bits-bit at '$key'" "$in" OUT "$key"
    done
done

# Every seed file: accepted ones convert, refused ones end with the same status.
count=0
for f in "$seeds"/*; do
    for key in 7 -12; do
        same "$(basename "$f") at $key" "$f" OUT "$key"
    done
    count=$((count + 1))
done
echo "converted $count seed files at +7 and -12"

# The usage text, a fourth argument, and paths that cannot be used.
in="$work/example_2ch_16bit.wav"
same "no arguments"
same "one argument" "$in"
same "two arguments" "$in" OUT
same "a fourth argument" "$in" OUT 5 -7
same "missing input" "$work/missing.wav" OUT 3
same "output in a missing folder" "$in" "$work/no/such/dir/out.wav" 3
same "output names the input" "$in" "$in" 3
same "input is a folder" "$work" OUT 3

# Stop signals: the command line under node stops converting, closes the output with a header
# that matches the whole frames it holds and dies by the signal, as the native one does. The
# input is 10 minutes of silence (sparse), far more than is converted before the signal, under
# the example's header with its data size changed.
le32() { printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)); }
long_bytes=$((600 * 44100 * 4))
long="$work/long.wav"
{ head -c 40 "$work/example_2ch_16bit.wav"; printf "$(le32 $long_bytes)"; } >"$long"
truncate -s $((44 + long_bytes)) "$long"
u32_at() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
for sig in INT TERM HUP; do
    out="$work/stopped.wav"
    rm -f "$out"
    node "$node_js" "$long" "$out" 7 >/dev/null 2>&1 &
    pid=$!
    # A safety bound against a run that never ends, not a measure of its speed.
    (sleep 300 && kill -KILL $pid) 2>/dev/null &
    watchdog=$!
    while kill -0 $pid 2>/dev/null && [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -le 44 ]; do
        sleep 0.05
    done
    kill -"$sig" $pid
    { wait $pid; } 2>/dev/null # without the shell's note of a job ended by a signal
    status=$?
    kill $watchdog 2>/dev/null
    wait $watchdog 2>/dev/null
    size=$(stat -c %s "$out")
    want=$((128 + $(kill -l "$sig")))
    if [ "$status" -eq "$want" ] && [ "$size" -gt 44 ] && [ $(((size - 44) % 4)) -eq 0 ] &&
        [ "$(u32_at "$out" 40)" -eq $((size - 44)) ] && [ "$(u32_at "$out" 4)" -eq $((size - 8)) ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED  SIG$sig under node: status $status (want $want), $size bytes, header data size $(u32_at "$out" 40)"
    fi
done

echo "node command line: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# plova-batch on 2,000 five-second clips: one local worker against two, against xargs -P 2 over
# the command line, and the scheduler's share of the run (bench/batch_bench.py). Replaces the
# "Many files (plova-batch)" section of the results file (or appends it).
#   bench/batch_bench.sh PYTHON PLOVA MAKE_EXAMPLE
# PYTHON has the package installed (make python); PLOVA and MAKE_EXAMPLE come from a Release
# build. Settings: BENCH_BATCH_CLIPS (default 2000), BENCH_BATCH_ROUNDS (default 3),
# BENCH_RESULTS (default bench/results.md). The clips and outputs take about 3.6 GB in /tmp.
set -euo pipefail

cd "$(dirname "$0")/.."
. bench/results_section.sh
py=$1
plova=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
make_example=$3
RESULTS=${BENCH_RESULTS:-bench/results.md}

work=$(mktemp -d /tmp/plova-batch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$make_example" "$work/in60.wav" 60

echo "timing plova-batch, its plain loop and xargs -P 2: a few minutes" >&2
section=$("$py" bench/batch_bench.py --plova "$plova" --input "$work/in60.wav" --work "$work" \
          --clips "${BENCH_BATCH_CLIPS:-2000}" --rounds "${BENCH_BATCH_ROUNDS:-3}")

replace_section "$RESULTS" "$section"

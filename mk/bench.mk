# Benchmarks.
#   make bench   plova against sox, soundstretch and rubberband, and the copy floors cp and
#                sox, on 1-minute and 10-minute files; peak memory on a 1-hour file; the
#                microbenchmarks in bench/. Prints the tables and writes bench/results.md.
#                Installs hyperfine, sox, soundstretch, rubberband-cli, time and linux-perf
#                when missing. Best run on an idle machine.

.PHONY: bench

bench: deps
	bash bench/run_bench.sh
